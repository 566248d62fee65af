// The overlay host's bridge: one query function on the page's window, one
// answer per query, or any number of answers for the persistent "stage" query.

interface QueryOptions {
  request: string;
  persistent?: boolean;
  onSuccess: (answer: string) => void;
  onFailure: (code: number, message: string) => void;
}

type QueryFunction = (options: QueryOptions) => number;

function query(): QueryFunction | null {
  const fn = (globalThis as { kivoQuery?: unknown }).kivoQuery;
  return typeof fn === "function" ? (fn as QueryFunction) : null;
}

/**
 * Tells the engine that the page draws nothing outside this rectangle, so it
 * may composite that part of the page alone. Engines without the hint ignore it.
 */
export function hostDrawnArea(x: number, y: number, width: number, height: number): void {
  const fn = (globalThis as { kivoDrawnArea?: unknown }).kivoDrawnArea;
  if (typeof fn === "function") fn(x, y, width, height);
}

export function inHost(): boolean {
  return query() !== null;
}

export function hostRequest(message: object): Promise<string> {
  const fn = query();
  if (!fn) return Promise.reject(new Error("not in the overlay host"));
  return new Promise((resolve, reject) => {
    fn({
      request: JSON.stringify(message),
      persistent: false,
      onSuccess: resolve,
      onFailure: (code, msg) => reject(new Error(`${msg} (${code})`)),
    });
  });
}

export function hostSubscribe(listener: (message: Record<string, unknown>) => void): void {
  const fn = query();
  if (!fn) return;
  fn({
    request: JSON.stringify({ type: "stage" }),
    persistent: true,
    onSuccess: (answer) => {
      let msg: unknown;
      try {
        msg = JSON.parse(answer);
      } catch {
        console.error("[stage] bad message from the host:", answer);
        return;
      }
      if (!msg || typeof msg !== "object") {
        console.error("[stage] bad message from the host:", answer);
        return;
      }
      listener(msg as Record<string, unknown>);
    },
    onFailure: (code, msg) => console.error(`[stage] host subscription failed: ${msg} (${code})`),
  });
}
