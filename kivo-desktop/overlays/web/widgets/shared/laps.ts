// Live lap timing: which laps are timed from the line, out laps and in laps,
// from the lap time and the car's pit-stall bit.

export const CAR_IN_PIT_STALL = 2;

export class LiveLaps {
  private last = NaN;
  private outLap = false;
  private inStall = false;
  /** Results of the last step. */
  timed = false;
  newLap = false;
  inLap = false;

  reset(): void {
    this.last = NaN;
    this.outLap = false;
    this.inStall = false;
    this.timed = false;
    this.newLap = false;
    this.inLap = false;
  }

  step(lapTime: number, carState: number): this {
    const stall = typeof carState === "number" && !Number.isNaN(carState) && (carState & CAR_IN_PIT_STALL) !== 0;
    const hasTime = typeof lapTime === "number" && !Number.isNaN(lapTime);
    this.newLap = false;
    if (hasTime) {
      this.newLap = Number.isNaN(this.last) || lapTime < this.last;
      this.last = lapTime;
      if (this.newLap) this.outLap = stall;
    }
    if (stall) this.outLap = true;
    this.inLap = this.newLap && stall && !this.inStall;
    this.inStall = stall;
    this.timed = hasTime && !this.outLap;
    return this;
  }
}
