// The live session and the car constants.
import type { Backend } from "./backend";
import { Emitter } from "./emitter";
import type { Session } from "./types";

export class SessionInfo extends Emitter<{ change: Session | null }> {
  constructor(private readonly backend: Backend) {
    super();
    backend.events.on("session", (s) => this.emit("change", s));
  }

  current(): Session | null {
    return this.backend.session;
  }
}

export class Constants {
  constructor(private readonly backend: Backend) {}

  /** Every asked name with its number when the server has a finite one, else null. */
  async get(names: string[]): Promise<Record<string, number | null>> {
    const values = await this.backend.constants(names);
    const out: Record<string, number | null> = {};
    for (const name of names) {
      const v = values[name];
      out[name] = typeof v === "number" && Number.isFinite(v) ? v : null;
    }
    return out;
  }
}
