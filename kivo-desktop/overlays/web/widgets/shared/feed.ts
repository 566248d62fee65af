// Feeding a scrolling plot: live samples, and a replay that plays forward,
// rewinds or jumps.
import type { Plot } from "../../sdk/src/draw/drawlist";

/** A live sample at x: a repeated x (a paused sim) is skipped; a jump back or past the window clears the plot first. */
export function pushLive(plot: Plot, window: number, x: number, values: ArrayLike<number>): boolean {
  if (!plot.isEmpty) {
    const newest = plot.newestX();
    if (x === newest) return false;
    if (x < newest || x > newest + window) plot.clear();
  }
  plot.push(x, values);
  return true;
}

export type ReplayMove = "none" | "forward" | "jump";

/** The replay position's moves: forward by at most a second, or a jump (rewind, seek, entering the replay). */
export class ReplayCursor {
  position = NaN;

  move(to: number): ReplayMove {
    const step = to - this.position;
    this.position = to;
    if (step === 0) return "none";
    return step > 0 && step <= 1 ? "forward" : "jump";
  }

  forget(): void {
    this.position = NaN;
  }
}
