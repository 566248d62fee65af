// The desktop program's manifest rules, as a check of the shipped manifests:
// what its reader would drop or reset comes back as a warning.

export interface ReadManifest {
  id: string;
  warnings: string[];
  fallbackPart: string;
  partsBase: number;
  modes: string[];
}

const WIDGET_ID = /^[a-z0-9][a-z0-9-]{0,63}$/;
const SETTING_ID = /^[A-Za-z0-9_-]{1,64}$/;
const MODES = ["live", "replay"];
const SHARED = new Set(["speedUnits"]);

type Json = Record<string, unknown>;

const q = (s: unknown) => JSON.stringify(String(s));
const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isInt = (v: unknown) => v === undefined || (isNum(v) && Number.isInteger(v));

function checkSetting(s: Json): string | null {
  const id = s.id;
  if (typeof id !== "string" || !SETTING_ID.test(id)) return `bad setting id ${q(id)}`;
  switch (s.type) {
    case "range":
      if (!(isNum(s.min) && isNum(s.max) && s.min < s.max && (s.step === undefined || (isNum(s.step) && s.step >= 0))))
        return `setting ${id}: bad range`;
      if (!isNum(s.default) || s.default < s.min || s.default > s.max)
        return `setting ${id}: default outside the range`;
      break;
    case "choice": {
      const options = Array.isArray(s.options) ? (s.options as Json[]) : [];
      if (typeof s.default !== "string" || options.length === 0) return `setting ${id}: no options or default`;
      if (!options.every((o) => o && typeof o.value === "string" && typeof o.label === "string"))
        return `setting ${id}: no options or default`;
      if (!options.some((o) => o.value === s.default)) return `setting ${id}: default is not an option`;
      break;
    }
    case "toggle":
      if (typeof s.default !== "boolean") return `setting ${id}: default is not a boolean`;
      break;
    default:
      return `setting ${id}: unknown type ${q(s.type)}`;
  }
  if (s.part !== undefined) {
    if (s.type !== "toggle") return `setting ${id}: only a toggle can show a part`;
    const p = s.part as Json;
    const min = p.minWidth ?? 0;
    if (!(isNum(p.width) && p.width > 0 && isNum(min) && min >= 0 && p.width >= min))
      return `setting ${id}: bad part width`;
  }
  return null;
}

/** Reads a manifest as the program does; a bad id or unreadable JSON throws. */
export function readManifest(text: string): ReadManifest {
  const m = JSON.parse(text) as Json;
  if (!m || typeof m !== "object" || Array.isArray(m)) throw new Error("a manifest is one JSON object");
  if (typeof m.id !== "string" || !WIDGET_ID.test(m.id)) throw new Error(`bad widget id ${q(m.id)}`);
  const warnings: string[] = [];
  const texts = ["name", "version", "entry", "description", "referenceLap"];
  for (const k of texts) if (m[k] !== undefined && typeof m[k] !== "string") warnings.push(`${k} is not a text`);
  const ref = m.referenceLap ?? "";
  if (!["", "better", "needed"].includes(String(ref))) warnings.push(`unknown referenceLap ${q(ref)}`);
  const size = (m.size ?? {}) as Json;
  for (const k of ["width", "height", "minWidth", "minHeight", "maxHeight"])
    if (!isInt(size[k])) warnings.push(`size.${k} is not an integer`);
  if (size.minAspectRatio !== undefined && !isNum(size.minAspectRatio))
    warnings.push("size.minAspectRatio is not a number");
  const pos = (m.position ?? {}) as Json;
  if (pos.anchor !== undefined && !["left", "center", "right"].includes(String(pos.anchor)))
    warnings.push(`unknown anchor ${q(pos.anchor)}`);
  for (const k of ["offsetX", "offsetY"]) if (!isInt(pos[k])) warnings.push(`position.${k} is not an integer`);
  const listed = Array.isArray(m.modes) ? (m.modes as unknown[]) : [];
  for (const mode of listed) if (!MODES.includes(String(mode))) warnings.push(`unknown mode ${q(mode)}`);
  const modes = MODES.filter((mode) => listed.includes(mode));
  if (m.startsOff !== undefined && typeof m.startsOff !== "boolean") warnings.push("startsOff is not a boolean");
  if (m.channels !== undefined && !(Array.isArray(m.channels) && m.channels.every((c) => typeof c === "string")))
    warnings.push("channels is not a list of texts");
  const kept: Json[] = [];
  for (const s of (Array.isArray(m.settings) ? m.settings : []) as Json[]) {
    const err = checkSetting(s);
    if (err) warnings.push(err);
    else if (kept.some((k) => k.id === s.id)) warnings.push(`setting ${s.id} declared twice`);
    else if (SHARED.has(String(s.id))) warnings.push(`setting ${s.id} is shared by every overlay`);
    else kept.push(s);
  }
  for (const s of kept) {
    if (s.needs === undefined) continue;
    const other = kept.find((k) => k.id === s.needs);
    if (!other || other.type !== "toggle" || other === s)
      warnings.push(`setting ${s.id} needs ${q(s.needs)}, which isn't another of its toggles`);
  }
  const parts = kept.filter((s) => s.part !== undefined);
  let fallbackPart = "";
  for (const s of parts) {
    if ((s.part as Json).fallback !== true) continue;
    if (fallbackPart) warnings.push(`setting ${s.id}: ${fallbackPart} is already the fallback part`);
    else fallbackPart = String(s.id);
  }
  if (!fallbackPart && parts.length) fallbackPart = String(parts[0].id);
  let partsBase = Number(size.width ?? 0) - parts.reduce((sum, s) => sum + Number((s.part as Json).width), 0);
  if (partsBase < 0) {
    partsBase = 0;
    warnings.push("its parts are wider than the widget");
  }
  return { id: m.id, warnings, fallbackPart, partsBase, modes: modes.length ? modes : [...MODES] };
}
