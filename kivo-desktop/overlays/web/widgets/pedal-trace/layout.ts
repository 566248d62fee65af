// Where the pedal trace's parts go: card, traces, bars and steering, left to
// right, each part shown unless its setting is false.
import type { Box } from "../shared/tilv";
import { theme } from "./theme";

export interface Parts {
  card: boolean;
  traces: boolean;
  bars: boolean;
  steering: boolean;
  separate: boolean;
}

export interface PartBoxes {
  s: number;
  card: Box | null;
  traces: Box | null;
  bars: Box | null;
  steering: Box | null;
}

export function partsOf(settings: Record<string, unknown>): Parts {
  const p = {
    card: settings.showGearSpeed !== false,
    traces: settings.showTraces !== false,
    bars: settings.showBars !== false,
    steering: settings.showSteering !== false,
    separate: settings.separateTraces === true,
  };
  if (!p.card && !p.traces && !p.bars && !p.steering) p.traces = true;
  return p;
}

export function layoutParts(w: number, h: number, parts: Parts): PartBoxes {
  const s = h / theme.designHeight;
  const pad = theme.padding * s;
  const ih = Math.max(0, h - 2 * pad);
  const order: [keyof Omit<PartBoxes, "s">, number][] = [];
  if (parts.card) order.push(["card", theme.cardWidth * s]);
  if (parts.traces) order.push(["traces", 0]);
  if (parts.bars)
    order.push(["bars", parts.separate && parts.traces ? theme.barWidth * s : (2 * theme.barWidth + theme.barGap) * s]);
  if (parts.steering) order.push(["steering", ih]);
  const gaps = order
    .slice(1)
    .map(([id], i) => (id === "bars" && order[i][0] === "traces" ? theme.barsGap : theme.gap) * s);
  const fixed = order.reduce((sum, [, width]) => sum + width, 0) + gaps.reduce((a, b) => a + b, 0);
  const spare = w - 2 * pad - fixed;
  const out: PartBoxes = { s, card: null, traces: null, bars: null, steering: null };
  let x = pad + (parts.traces ? 0 : Math.max(0, spare) / 2);
  order.forEach(([id, width], i) => {
    const real = id === "traces" ? Math.max(0, spare) : width;
    out[id] = { x, y: pad, w: real, h: ih };
    x += real + (gaps[i] ?? 0);
  });
  return out;
}
