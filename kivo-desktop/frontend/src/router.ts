// Which view the app page shows, kept in the address through the history API.
import { Store } from "./stores/store";

export type View = "home" | "setup-sync" | "telemetry-upload" | "overlays" | "settings";

export const views: { view: View; label: string }[] = [
  { view: "home", label: "Home" },
  { view: "setup-sync", label: "Setup Sync" },
  { view: "telemetry-upload", label: "Telemetry Upload" },
  { view: "overlays", label: "Overlays" },
  { view: "settings", label: "Settings" },
];

export function viewForPath(path: string): View {
  if (path === "/logs") return "setup-sync";
  const found = views.find((v) => `/${v.view}` === path);
  return found ? found.view : "home";
}

export const currentView = new Store<View>("home");

export function startRouter(): void {
  currentView.set(viewForPath(window.location.pathname));
  window.addEventListener("popstate", () => currentView.set(viewForPath(window.location.pathname)));
}

export function navigate(view: View): void {
  if (view === currentView.get() && window.location.pathname === `/${view}`) return;
  window.history.pushState(null, "", `/${view}`);
  currentView.set(view);
}

// Tabs that stay chosen while the program runs.
export type SyncTab = "activity" | "cars" | "folders";
export type UploadTab = "activity" | "settings";
export const syncTab = new Store<SyncTab>("activity");
export const uploadTab = new Store<UploadTab>("activity");
