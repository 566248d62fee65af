// Pure formatting of the values the views show.
import type { Entry } from "./api";

export const simNames: Record<string, string> = { iracing: "iRacing", rf2: "rF2 / LMU", rennsport: "Rennsport" };

export function simName(id: string): string {
  return simNames[id] ?? id;
}

export const overlayStatusLabels: Record<string, string> = {
  off: "Off",
  waiting: "Waiting for a session",
  starting: "Starting",
  running: "Running",
  unavailable: "Unavailable",
};

export function overlayStatusLabel(status: string): string {
  return overlayStatusLabels[status] ?? status;
}

// Capital first letters of the first two words.
export function initials(name: string): string {
  return name
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((w) => w[0]!.toLocaleUpperCase())
    .join("");
}

const two = (n: number) => String(n).padStart(2, "0");

// Local time of day as HH:MM:SS.
export function clockTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function thousands(n: number): string {
  return new Intl.NumberFormat("en-GB").format(n);
}

export function isProblem(e: Entry): boolean {
  return e.level === "ERROR" || e.level === "WARN";
}

export function baseName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

export function downloadType(filePath: string): string {
  const lower = filePath.toLowerCase();
  if (lower.endsWith(".sto")) return "Setup";
  if (lower.endsWith(".blap") || lower.endsWith(".olap")) return "Lapfile";
  if (lower.endsWith(".rpy")) return "Replay";
  return "File";
}

export function carAndTrack(e: Entry): string {
  return [e.attrs.car, e.attrs.track].filter((x) => x).join(" · ");
}

// "Name · 1:23.456" → name and time; a label without the separator is all name.
export function splitLabel(label: string): { name: string; time: string } {
  const at = label.lastIndexOf(" · ");
  if (at < 0) return { name: label, time: "" };
  return { name: label.slice(0, at), time: label.slice(at + 3) };
}

const utc = "UTC";

// "12 March 2026"
export function longDate(unixSeconds: number): string {
  if (!unixSeconds) return "Not recorded";
  return new Intl.DateTimeFormat("en-GB", { day: "numeric", month: "long", year: "numeric", timeZone: utc }).format(
    unixSeconds * 1000,
  );
}

// "12 Mar", with the year when it isn't the current one.
export function shortDate(unixSeconds: number, now = Date.now()): string {
  const d = new Date(unixSeconds * 1000);
  const sameYear = d.getUTCFullYear() === new Date(now).getUTCFullYear();
  return new Intl.DateTimeFormat("en-GB", {
    day: "numeric",
    month: "short",
    ...(sameYear ? {} : { year: "numeric" }),
    timeZone: utc,
  }).format(d);
}

// "12 Mar 2026, 14:05" in UTC.
export function simDateTime(unixSeconds: number): string {
  const parts = new Intl.DateTimeFormat("en-GB", {
    day: "numeric",
    month: "short",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
    timeZone: utc,
  }).formatToParts(unixSeconds * 1000);
  const p = (t: string) => parts.find((x) => x.type === t)?.value ?? "";
  return `${p("day")} ${p("month")} ${p("year")}, ${p("hour")}:${p("minute")}`;
}

export const weatherLabels: Record<string, string> = {
  weatherType: "Weather",
  simDate: "Time of day",
  skies: "Skies",
  airTemp: "Air temperature",
  relativeHumidity: "Humidity",
  windVel: "Wind speed",
  windDir: "Wind direction",
  fogLevel: "Fog",
  rubber: "Starting rubber",
  dynamicTrack: "Dynamic track",
  trackCleanup: "Track cleanup",
};

const codes: Record<string, string[]> = {
  weatherType: [
    "Static",
    "Specified, static sky",
    "Specified, dynamic sky",
    "Generated, static sky",
    "Generated, dynamic sky",
    "Realistic",
    "Constant",
    "Dynamic",
  ],
  skies: ["Clear", "Partly cloudy", "Mostly cloudy", "Overcast", "Dynamic"],
  rubber: [
    "Clean",
    "Slight usage",
    "Low usage",
    "Moderately low usage",
    "Moderate usage",
    "Moderately high usage",
    "High usage",
    "Maximum usage",
    "Carried over",
  ],
  dynamicTrack: ["Off", "On"],
  trackCleanup: ["Off", "On"],
};

const compass = ["N", "NE", "E", "SE", "S", "SW", "W", "NW"];

export function windDirection(radians: number): string {
  const degrees = ((((radians * 180) / Math.PI) % 360) + 360) % 360;
  const nearest = Math.round(degrees / 45);
  if (Math.abs(degrees - nearest * 45) <= 0.5) return compass[nearest % 8]!;
  return `${Math.round(degrees) % 360}°`;
}

export function weatherValue(field: string, value: number | null): string {
  if (value === null) return "Not recorded";
  const list = codes[field];
  if (list) return list[value - 1] ?? `Unknown (${value})`;
  switch (field) {
    case "simDate":
      return simDateTime(value);
    case "airTemp":
      return `${value.toFixed(1)} °C`;
    case "relativeHumidity":
    case "fogLevel":
      return `${Math.round(value * 100)} %`;
    case "windVel":
      return `${(value * 3.6).toFixed(1)} km/h`;
    case "windDir":
      return windDirection(value);
    default:
      return String(value);
  }
}

function joinAnd(items: string[]): string {
  if (items.length <= 1) return items.join("");
  return `${items.slice(0, -1).join(", ")} and ${items[items.length - 1]}`;
}

export interface MismatchInput {
  reasons: string[];
  fields: { field: string; session: number | null; lap: number | null; same: boolean }[];
}

// The first reason, in words.
export function mismatchText(check: MismatchInput): string {
  const first = check.reasons[0];
  switch (first) {
    case "unrealistic":
      return "Generated or realistic weather: a comparison won't be like for like.";
    case "notStatic":
      return "The weather isn't static, so it changes through the session.";
    case "differs": {
      const differing = check.fields
        .filter((f) => f.field !== "weatherType" && f.session !== null && f.lap !== null && !f.same)
        .map((f) => (weatherLabels[f.field] ?? f.field).toLowerCase());
      return differing.length ? `Different ${joinAnd(differing)}.` : "The weather is set up differently.";
    }
    case "notRecorded":
      return "Some of the weather wasn't recorded, so it can't be compared.";
    default:
      return "";
  }
}
