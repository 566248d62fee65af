// Benchmark-only marks of each live frame on its way through the page: when
// it came and when the stage drew it, by the frame's session time (its
// identity from the sim on). Off unless the host asks for it ("trace=1" in
// the stage's address); then the marks go to the host in batches, in
// wall-clock nanoseconds, the clock the host's and the program's marks use.
import { hostRequest, inHost } from "./hostlink";

export type Mark = [hop: "got" | "drawn", sessionTime: number, ns: number];

const FLUSH_MS = 500;
const MAX_MARKS = 2000; // a batch's worth at far more than the sim's rate

export class FrameTrace {
  private marks: Mark[] = [];
  private undrawn: number[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly send: (marks: Mark[]) => void,
    private readonly now: () => number = wallClockNs,
  ) {}

  got(sessionTime: number): void {
    this.undrawn.push(sessionTime);
    if (this.undrawn.length > MAX_MARKS) this.undrawn.shift();
    this.add("got", sessionTime);
  }

  drawn(): void {
    for (const t of this.undrawn) this.add("drawn", t);
    this.undrawn = [];
  }

  private add(hop: Mark[0], sessionTime: number): void {
    if (this.marks.length >= MAX_MARKS) return;
    this.marks.push([hop, sessionTime, this.now()]);
    this.timer ??= setTimeout(() => this.flush(), FLUSH_MS);
  }

  private flush(): void {
    this.timer = null;
    const marks = this.marks;
    this.marks = [];
    if (marks.length) this.send(marks);
  }
}

function wallClockNs(): number {
  return Math.round((performance.timeOrigin + performance.now()) * 1e6);
}

let page: FrameTrace | null | undefined;

/** The page's trace, or null when the host did not ask for one. */
export function pageTrace(): FrameTrace | null {
  if (page !== undefined) return page;
  const asked = new URLSearchParams(globalThis.location?.search ?? "").get("trace") === "1";
  page =
    asked && inHost()
      ? new FrameTrace((marks) => void hostRequest({ type: "trace", marks }).catch(() => undefined))
      : null;
  return page;
}
