// connect: builds the page library's Kivo object on a data source.
import type { Backend } from "./backend";
import { Connection } from "./connection";
import { History, TimelineInfo } from "./history";
import { MockBackend, mockOptionsFrom } from "./mock";
import { Reference } from "./reference";
import { Constants, SessionInfo } from "./session";
import { Telemetry } from "./telemetry";
import { Track } from "./track";
import type { Preferences } from "./types";

export interface Kivo {
  readonly backend: Backend;
  readonly telemetry: Telemetry;
  readonly session: SessionInfo;
  readonly reference: Reference;
  readonly track: Track;
  readonly constants: Constants;
  readonly timeline: TimelineInfo;
  readonly history: History;
  readonly preferences: Preferences;
}

export interface ConnectOptions {
  mock?: boolean;
  port?: number | string;
  token?: string;
  /** The page address's query; the page's own by default. */
  query?: URLSearchParams;
}

export function connect(options: ConnectOptions = {}): Kivo {
  const query = options.query ?? new URLSearchParams(globalThis.location?.search ?? "");
  let backend: Backend;
  if (options.mock) {
    backend = new MockBackend(mockOptionsFrom(query));
  } else {
    const port = options.port ?? query.get("port") ?? "";
    const token = options.token ?? query.get("token") ?? "";
    backend = new Connection({ url: `ws://127.0.0.1:${port}/ws?token=${encodeURIComponent(token)}` });
  }
  return kivoOn(backend);
}

export function kivoOn(backend: Backend): Kivo {
  return {
    backend,
    telemetry: new Telemetry(backend),
    session: new SessionInfo(backend),
    reference: new Reference(backend),
    track: new Track(backend),
    constants: new Constants(backend),
    timeline: new TimelineInfo(backend),
    history: new History(backend),
    get preferences() {
      return backend.preferences;
    },
  };
}
