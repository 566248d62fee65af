// Which sections the strip shows, and how wide the columns are.

/** Vertical: the car's section on top, then the ones before it (below 0: last lap's). */
export function verticalIndices(car: number, n: number, slots: number): number[] {
  const out: number[] = [];
  for (let i = 0; i < Math.min(slots, n); i++) out.push(car - i);
  return out;
}

/** Horizontal: the whole lap when it fits, else a window ending one past the car's section. */
export function horizontalIndices(car: number, n: number, slots: number): number[] {
  const out: number[] = [];
  if (n <= slots) {
    for (let i = 0; i < n; i++) out.push(i);
    return out;
  }
  for (let i = 0; i < slots; i++) out.push(car + 2 - slots + i);
  return out;
}

/** Widths proportional to the lengths, filling the area less the gaps, none below the minimum. */
export function columnWidths(lengths: number[], area: number, gap: number, min: number): number[] {
  const n = lengths.length;
  const room = area - gap * Math.max(0, n - 1);
  const fixed = new Array<boolean>(n).fill(false);
  let widths = lengths.map(() => min);
  for (let pass = 0; pass <= n; pass++) {
    const free = room - min * fixed.filter(Boolean).length;
    const total = lengths.reduce((sum, l, i) => sum + (fixed[i] ? 0 : Math.max(0, l)), 0);
    widths = lengths.map((l, i) =>
      fixed[i] ? min : total > 0 ? (free * Math.max(0, l)) / total : free / Math.max(1, n),
    );
    let again = false;
    widths.forEach((w, i) => {
      if (!fixed[i] && w < min) {
        fixed[i] = true;
        again = true;
      }
    });
    if (!again) break;
  }
  return widths.map((w, i) => (fixed[i] ? min : w));
}
