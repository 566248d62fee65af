import { Component, useEffect, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { Avatar, Logo, Toasts } from "./components/ui";
import { listenConnection, ProgramGone } from "./connection";
import "./fonts";
import { overlayStatusLabel, simName } from "./format";
import { currentView, navigate, startRouter, views, type View } from "./router";
import { settings, startAppStores, syncing, user, version } from "./stores/app";
import { overlayState, watchOverlayState } from "./stores/overlays";
import { useStore } from "./stores/store";
import "./styles.css";
import { HomeView } from "./views/home";
import { OverlaysView } from "./views/overlays";
import { SettingsView } from "./views/settings";
import { SetupSyncView } from "./views/setupsync";
import { UploadView } from "./views/upload";

const firstDrawWithin = 1000;

const icons: Record<View, string> = {
  home: "M4 11l8-7 8 7v9h-5v-6H9v6H4z",
  "setup-sync":
    "M12 4v3l4-4-4-4v3a8 8 0 00-7 12l1.5-1.5A6 6 0 0112 4zm7 2.5L17.5 8A6 6 0 0112 20v-3l-4 4 4 4v-3a8 8 0 007-12z",
  "telemetry-upload": "M12 3l6 6h-4v6h-4V9H6zm-7 15h14v3H5z",
  overlays: "M3 5h12v9H3zm6 5h12v9H9z",
  settings:
    "M12 8a4 4 0 110 8 4 4 0 010-8zm9 3h-2.1a7 7 0 00-1-2.4l1.5-1.5-1.5-1.5-1.5 1.5a7 7 0 00-2.4-1V3h-2v2.1a7 7 0 00-2.4 1L8.1 4.6 6.6 6.1l1.5 1.5a7 7 0 00-1 2.4H5v2h2.1a7 7 0 001 2.4l-1.5 1.5 1.5 1.5 1.5-1.5a7 7 0 002.4 1V21h2v-2.1a7 7 0 002.4-1l1.5 1.5 1.5-1.5-1.5-1.5a7 7 0 001-2.4H21z",
};

function Sidebar() {
  const view = useStore(currentView);
  const u = useStore(user);
  return (
    <nav className="sidebar" aria-label="Views">
      <div className="brand">
        <Logo />
        <span className="product">Marvane</span>
      </div>
      <ul className="nav">
        {views.map((v) => (
          <li key={v.view}>
            <a
              href={`/${v.view}`}
              className={v.view === view ? "nav-item current" : "nav-item"}
              aria-current={v.view === view ? "page" : undefined}
              onClick={(e) => {
                e.preventDefault();
                navigate(v.view);
              }}
            >
              <svg viewBox="-1 -1 26 26" aria-hidden="true">
                <path d={icons[v.view]} fill="currentColor" />
              </svg>
              {v.label}
            </a>
          </li>
        ))}
      </ul>
      <div className="account-card">
        <Avatar name={u.displayName} photo={u.photoUrl} />
        <span className="account-name">{u.displayName}</span>
        {!u.signInKept && (
          <span className="account-note">This sign-in won't be kept: you'll sign in again next time.</span>
        )}
      </div>
    </nav>
  );
}

function StatusBar() {
  const state = useStore(overlayState);
  const downloading = useStore(syncing);
  const auto = useStore(settings).autoSync;
  const info = useStore(version);
  const session = state?.session ?? null;
  const status = state?.status ?? "";
  const sync = downloading ? (auto ? "Syncing · auto" : "Syncing") : "Stopped";
  return (
    <footer className="statusbar">
      <span className="status-item">
        <span className="status-label">{session ? simName(session.sim) : "Sim"}</span>
        <span>{session ? `In session · ${session.trackName}` : "No session"}</span>
      </span>
      <button
        type="button"
        className={status === "running" ? "status-item lit" : "status-item"}
        onClick={() => navigate("overlays")}
      >
        <span className="status-label">Overlays</span>
        <span>{state ? overlayStatusLabel(status) : ""}</span>
      </button>
      <button
        type="button"
        className={downloading ? "status-item lit" : "status-item"}
        onClick={() => navigate("setup-sync")}
      >
        <span className="status-label">Setup Sync</span>
        <span>{sync}</span>
      </button>
      <span className="status-item version-item">v{info.version}</span>
    </footer>
  );
}

function CurrentView() {
  const view = useStore(currentView);
  switch (view) {
    case "home":
      return <HomeView />;
    case "setup-sync":
      return <SetupSyncView />;
    case "telemetry-upload":
      return <UploadView />;
    case "overlays":
      return <OverlaysView />;
    case "settings":
      return <SettingsView />;
  }
}

// A view that fails to draw shows a notice instead of a blank window.
class Guard extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(e: unknown) {
    console.error("A view failed to draw:", e instanceof Error ? e.message : e);
  }
  render() {
    return this.state.failed ? (
      <div className="notice notice-error" role="alert">
        Something went wrong showing this view.
      </div>
    ) : (
      this.props.children
    );
  }
}

export function AppShell() {
  useEffect(() => watchOverlayState(), []);
  const view = useStore(currentView);
  return (
    <div className="app">
      <Sidebar />
      <main className="view" id="view">
        <Guard key={view}>
          <CurrentView />
        </Guard>
      </main>
      <StatusBar />
      <Toasts />
      <ProgramGone />
    </div>
  );
}

export async function startApp(rootElement: HTMLElement): Promise<void> {
  startRouter();
  listenConnection();
  const loads = startAppStores();
  await Promise.race([loads, new Promise((r) => setTimeout(r, firstDrawWithin))]);
  createRoot(rootElement).render(<AppShell />);
}

const root = document.getElementById("root");
if (root) void startApp(root);
