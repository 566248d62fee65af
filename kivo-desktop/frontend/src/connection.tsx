// Whether the program is still there. A window served to a browser hears
// from its page runtime when the program's connection ends; the page then
// says so instead of leaving buttons that can no longer do anything.
import { Events } from "./runtime/ids";
import { on } from "./runtime/runtime";
import { Store, useStore } from "./stores/store";

export type Connection = "connected" | "closed" | "refused";

export const connection = new Store<Connection>("connected");

export function listenConnection(): () => void {
  return on(Events.disconnected, (why) => connection.set(why === "refused" ? "refused" : "closed"));
}

export function ProgramGone() {
  const state = useStore(connection);
  if (state === "connected") return null;
  const closed = state === "closed";
  return (
    <div className="backdrop">
      <div className="dialog program-gone" role="alertdialog" aria-modal="true" aria-labelledby="program-gone">
        <div className="dialog-body">
          <h2 id="program-gone">{closed ? "Marvane has closed" : "This page isn't connected to Marvane"}</h2>
          <p>
            {closed
              ? "The connection to Marvane ended, so this page can't do anything more. Start Marvane again and open the address it shows."
              : "Open the main window's address that Marvane showed when it started: this page doesn't have its key."}
          </p>
        </div>
      </div>
    </div>
  );
}
