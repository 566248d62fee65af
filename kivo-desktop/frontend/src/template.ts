// Folder templates: text with placeholders, and the chips the editor shows.
export const placeholders = [
  { token: "{{.TrackName}}", label: "Track Name" },
  { token: "{{.CarName}}", label: "Car Name" },
  { token: "{{.TrackPath}}", label: "Track Path" },
  { token: "{{.CarPath}}", label: "Car Path" },
  { token: "{{.SeasonName}}", label: "Season" },
];

export type Segment = { text: string } | { token: string; label: string };

const pattern = /\{\{\.(TrackName|CarName|TrackPath|CarPath|SeasonName)\}\}/g;

export function segments(template: string): Segment[] {
  const out: Segment[] = [];
  let last = 0;
  for (const m of template.matchAll(pattern)) {
    if (m.index > last) out.push({ text: template.slice(last, m.index) });
    out.push({ token: m[0], label: placeholders.find((p) => p.token === m[0])!.label });
    last = m.index + m[0].length;
  }
  if (last < template.length) out.push({ text: template.slice(last) });
  return out;
}

// Placeholders written as ‹Label›.
export function pretty(template: string): string {
  return segments(template)
    .map((s) => ("token" in s ? `‹${s.label}›` : s.text))
    .join("");
}

export function oneLine(text: string): string {
  return text.replace(/\r\n|\r|\n/g, " ");
}
