// Records what reaches a widget from the data server: the latest frame's
// values, the comparison lap and a read of the recordings, for the
// end-to-end test against the real desktop data server.
import type { WidgetContext } from "../../../sdk/src/index";

interface Probe {
  frames: number;
  speed: number;
  throttle: number;
  reference: { id: string; label: string; lapTime: number; source: string; speedAtHalf: number } | null;
  history: { times: number[]; speed: number[] } | null;
}
const probe = ((globalThis as Record<string, unknown>).kivoProbe ??= {
  frames: 0,
  speed: NaN,
  throttle: NaN,
  reference: null,
  history: null,
}) as Probe;

export function activate(ctx: WidgetContext): void {
  const sub = ctx.kivo.telemetry.subscribe(["speed", "throttle"]);
  sub.on("frame", () => {
    probe.frames++;
    probe.speed = sub.get("speed");
    probe.throttle = sub.get("throttle");
  });
  const noteReference = () => {
    const info = ctx.kivo.reference.current();
    probe.reference = info ? { ...info, speedAtHalf: ctx.kivo.reference.sample(0.5)?.speed ?? NaN } : null;
  };
  ctx.kivo.reference.on("change", noteReference);
  noteReference();
  // Asked again until the connection is up and the answer has samples.
  const readHistory = async () => {
    try {
      const samples = await ctx.kivo.history.read(["speed"], 1, 3);
      if (samples.times.length > 0) {
        probe.history = { times: Array.from(samples.times), speed: Array.from(samples.values.speed ?? []) };
        return;
      }
    } catch {
      // not connected yet
    }
    setTimeout(() => void readHistory(), 250);
  };
  void readHistory();
  ctx.onDraw(() => {});
}
