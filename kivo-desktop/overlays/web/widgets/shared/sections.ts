// Sections of the lap: their counted names and the time gained or lost
// through each against the comparison lap, live and from a recorded lap.
import type { TrackSection } from "../../sdk/src/types";
import { LiveLaps } from "./laps";

export type TimeAt = (d: number) => number | null;

export function countedNames(sections: readonly TrackSection[]): string[] {
  let corners = 0;
  let straights = 0;
  return sections.map((s) => (s.type === "corner" ? `T${++corners}` : `S${++straights}`));
}

function finite(v: number | null | undefined): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** Time lost (+) or gained (−) through a section; none without both times. */
export function sectionDelta(
  section: TrackSection,
  entered: number | null,
  left: number | null,
  cmpAt: TimeAt,
): number | null {
  if (!finite(entered) || !finite(left)) return null;
  const a = cmpAt(section.start);
  const b = cmpAt(section.end);
  if (a === null || b === null) return null;
  return left - entered - (b - a);
}

export interface TimedLap {
  readonly isTimedFromLine: boolean;
  timeAt(d: number): number | null;
}

export function recordedDeltas(
  lap: TimedLap,
  sections: readonly TrackSection[],
  cmpAt: TimeAt,
): (number | null)[] | null {
  if (!lap.isTimedFromLine) return null;
  return sections.map((s) => sectionDelta(s, lap.timeAt(s.start), lap.timeAt(s.end), cmpAt));
}

export interface FinishedLap {
  deltas: (number | null)[];
  /** The lap's time, NaN when it was not timed from the line. */
  length: number;
  inLap: boolean;
}

/** A lap's section deltas as it is driven, each set as the car leaves the section. */
export class LiveSections {
  sections: readonly TrackSection[] = [];
  readonly laps = new LiveLaps();
  tracking = false;
  deltas: (number | null)[] = [];
  next = 0;
  enteredAt = 0;
  /** The lap finished at the last step, or null. */
  finished: FinishedLap | null = null;
  private hasPrev = false;
  private prevT = NaN;
  private prevLapTime = NaN;
  private prevDistance = NaN;

  constructor(private readonly cmpAt: TimeAt) {}

  setSections(sections: readonly TrackSection[]): void {
    this.sections = sections;
    this.reset();
  }

  reset(): void {
    this.laps.reset();
    this.hasPrev = false;
    this.finished = null;
    this.startLap(false);
  }

  /** A lap first seen part-way round (the page opened, the overlay shown, a reconnect) starts in the section the car is in, its entry time unknown. */
  private startLap(timed: boolean, distance = NaN): void {
    this.tracking = timed;
    this.deltas = this.sections.map(() => null);
    this.next = 0;
    this.enteredAt = 0;
    for (let i = 1; i < this.sections.length && this.sections[i].start <= distance; i++) {
      this.next = i;
      this.enteredAt = NaN;
    }
  }

  /** One frame; true when a delta or the lap changed. */
  step(t: number, lapTime: number, distance: number, carState: number): boolean {
    const { timed, newLap, inLap } = this.laps.step(lapTime, carState);
    this.finished = null;
    let changed = false;
    if (newLap) {
      this.finished = this.finish(t, lapTime, inLap);
      this.startLap(timed, distance);
      changed = true;
    } else if (this.tracking && this.hasPrev && Number.isFinite(distance) && Number.isFinite(lapTime)) {
      changed = this.passEnds(lapTime, distance);
    }
    if (!timed) this.tracking = false;
    this.hasPrev = true;
    this.prevT = t;
    this.prevLapTime = lapTime;
    this.prevDistance = distance;
    return changed;
  }

  private finish(t: number, lapTime: number, inLap: boolean): FinishedLap {
    const n = this.sections.length;
    if (!this.tracking || !this.hasPrev || !Number.isFinite(this.prevLapTime)) {
      return { deltas: this.sections.map(() => null), length: NaN, inLap };
    }
    const length = this.prevLapTime + (t - this.prevT) - lapTime;
    for (let i = this.next; i < n; i++) {
      this.deltas[i] =
        i < n - 1 || inLap || !Number.isFinite(this.enteredAt)
          ? null
          : sectionDelta(this.sections[i], this.enteredAt, length, this.cmpAt);
    }
    return { deltas: this.deltas, length, inLap };
  }

  private passEnds(lapTime: number, distance: number): boolean {
    const from = this.prevDistance;
    const stepped = distance - from;
    if (!(stepped > 0 && stepped < 0.5)) return false;
    let changed = false;
    for (let i = this.next; i < this.sections.length - 1; i++) {
      const end = this.sections[i].end;
      if (!(from < end && end <= distance)) continue;
      const at = this.prevLapTime + ((end - from) / stepped) * (lapTime - this.prevLapTime);
      this.deltas[i] = sectionDelta(this.sections[i], this.enteredAt, at, this.cmpAt);
      this.enteredAt = at;
      this.next = i + 1;
      changed = true;
    }
    return changed;
  }

  /** The delta so far in the section the car is in. */
  partial(lapTime: number, distance: number): number | null {
    const s = this.sections[this.next];
    if (!this.tracking || !s || !Number.isFinite(distance) || distance < s.start || !Number.isFinite(lapTime))
      return null;
    const a = this.cmpAt(s.start);
    const b = this.cmpAt(distance);
    if (a === null || b === null) return null;
    return lapTime - this.enteredAt - (b - a);
  }
}
