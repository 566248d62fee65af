// Answers of bound methods and event payloads come from outside the page:
// each is checked against the shape the page needs before any view sees it.
export class ShapeError extends Error {
  constructor(what: string) {
    super(`unexpected answer: ${what}`);
    this.name = "ShapeError";
  }
}

export type Obj = Record<string, unknown>;

export function obj(v: unknown, what: string): Obj {
  if (typeof v !== "object" || v === null || Array.isArray(v)) throw new ShapeError(`${what} isn't an object`);
  return v as Obj;
}

export function str(v: unknown, what: string): string {
  if (typeof v !== "string") throw new ShapeError(`${what} isn't text`);
  return v;
}

export function num(v: unknown, what: string): number {
  if (typeof v !== "number" || !Number.isFinite(v)) throw new ShapeError(`${what} isn't a number`);
  return v;
}

export function bool(v: unknown, what: string): boolean {
  if (typeof v !== "boolean") throw new ShapeError(`${what} isn't a boolean`);
  return v;
}

export function arr<T>(v: unknown, what: string, item: (x: unknown, what: string) => T): T[] {
  if (!Array.isArray(v)) throw new ShapeError(`${what} isn't a list`);
  return v.map((x, i) => item(x, `${what}[${i}]`));
}

// Absent and null read as the fallback; anything else must have the shape.
export function opt<T>(v: unknown, fallback: T, read: (x: unknown, what: string) => T, what: string): T {
  return v === undefined || v === null ? fallback : read(v, what);
}

export function optNum(v: unknown, what: string): number | null {
  return v === undefined || v === null ? null : num(v, what);
}

export function record<T>(v: unknown, what: string, item: (x: unknown, what: string) => T): Record<string, T> {
  const o = obj(v, what);
  const out: Record<string, T> = {};
  for (const [k, x] of Object.entries(o)) out[k] = item(x, `${what}.${k}`);
  return out;
}
