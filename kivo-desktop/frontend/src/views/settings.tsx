import { useState } from "react";
import { main } from "../api";
import { Avatar, Notice, Switch } from "../components/ui";
import { links, openOutside } from "../config";
import { navigate, syncTab, uploadTab } from "../router";
import { changeSetting, settings, user, version } from "../stores/app";
import { load, useStore } from "../stores/store";
import { showError, showFailure } from "../stores/toasts";

const lineLabels: Record<string, string> = { main: "Release", dev: "Dev" };
const lineHints: Record<string, string> = {
  main: "The releases everyone gets",
  dev: "Builds to test before they're released. Switch back at any time",
};
const lineLabel = (line: string) => lineLabels[line] ?? line;

export async function signOut(): Promise<void> {
  try {
    await main.logout();
    window.location.assign("/login");
  } catch {
    showError("Couldn't sign out.");
  }
}

function useUpdate() {
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    try {
      await main.update();
    } catch (e) {
      const reason = e instanceof Error ? e.message : "";
      showError(reason ? `Couldn't start the update: ${reason}.` : "Couldn't start the update. Please try again.");
    }
    setBusy(false);
  };
  return { busy, run };
}

function requiredText(auto: string): string {
  if (auto === "waiting") return "Marvane will update itself once the sim is closed.";
  if (auto === "triedToday")
    return "Marvane couldn't update itself today. It will try again tomorrow, or you can update now.";
  return "Update to the latest version.";
}

export function SettingsView() {
  const info = useStore(version);
  const u = useStore(user);
  const s = useStore(settings);
  const update = useUpdate();
  const [moving, setMoving] = useState(false);

  const chooseLine = async (line: string) => {
    if (moving || line === info.line) return;
    setMoving(true);
    try {
      version.set(await main.setUpdateLine(line));
    } catch (e) {
      showFailure(`Couldn't switch to ${lineLabel(line)} builds.`, e);
      await load("the version", version, main.getVersionInformation);
    }
    setMoving(false);
  };

  const state =
    info.updateStatus === 2
      ? "Update required"
      : info.older
        ? `${lineLabel(info.line)} build ${info.targetVersion}`
        : "Update available";

  return (
    <div className="view-body">
      <header className="view-head">
        <h1>Settings</h1>
      </header>
      {info.updateStatus === 2 && (
        <Notice tone="warning">
          <strong>This version of Marvane is no longer supported</strong>
          <span>{requiredText(info.autoUpdate)}</span>
          <button type="button" className="button primary" onClick={update.run} disabled={update.busy}>
            {update.busy ? "Updating…" : "Update now"}
          </button>
        </Notice>
      )}
      <section className="card" aria-labelledby="settings-account">
        <h2 id="settings-account">Account</h2>
        <div className="account-row">
          <Avatar name={u.displayName} photo={u.photoUrl} size="large" />
          <div>
            <div className="account-name">{u.displayName}</div>
            <div className="hint">Signed in with your Tilv Academy account</div>
          </div>
          <div className="row-actions">
            <button type="button" className="button" onClick={() => openOutside(links.myAccount)}>
              Manage on the website
            </button>
            <button type="button" className="button" onClick={signOut}>
              Sign out
            </button>
          </div>
        </div>
      </section>
      <section className="card" aria-labelledby="settings-program">
        <h2 id="settings-program">Marvane</h2>
        <div className="setting-row">
          <div className="switch-text">
            <span className="setting-label">Version</span>
            <span className="hint">{info.version}</span>
          </div>
          {info.updateStatus === 0 ? (
            <span className="hint">Up to date</span>
          ) : (
            <div className="row-actions">
              <span className="update-state">{state}</span>
              <button type="button" className="button primary" onClick={update.run} disabled={update.busy || moving}>
                {update.busy ? "Updating…" : info.older ? "Install" : "Update"}
              </button>
            </div>
          )}
        </div>
        {info.lines.length > 1 && (
          <div className="setting-row">
            <div className="switch-text">
              <span className="setting-label" id="builds-label">
                Builds
              </span>
              <span className="hint">{lineHints[info.line] ?? ""}</span>
            </div>
            <div className="segmented" role="radiogroup" aria-labelledby="builds-label">
              {info.lines.map((line) => (
                <button
                  key={line}
                  type="button"
                  role="radio"
                  aria-checked={line === info.line}
                  className={line === info.line ? "segment current" : "segment"}
                  onClick={() => void chooseLine(line)}
                >
                  {lineLabel(line)}
                </button>
              ))}
            </div>
          </div>
        )}
        <Switch
          label="Start at login"
          hint="Open Marvane when you sign in"
          checked={s.startAtLogin}
          onChange={(on) => void changeSetting("startAtLogin", on)}
        />
        <Switch
          label="Auto sync"
          hint="Download new files while Marvane is open"
          checked={s.autoSync}
          onChange={(on) => void changeSetting("autoSync", on)}
        />
        <div className="link-row">
          <button
            type="button"
            className="link"
            onClick={() => {
              syncTab.set("cars");
              navigate("setup-sync");
            }}
          >
            Choose cars and folders for Setup Sync
          </button>
          <button
            type="button"
            className="link"
            onClick={() => {
              uploadTab.set("settings");
              navigate("telemetry-upload");
            }}
          >
            Choose what Telemetry Upload sends
          </button>
        </div>
      </section>
      <section className="card" aria-labelledby="settings-help">
        <h2 id="settings-help">Help</h2>
        <ul className="help-links">
          {[
            { label: "Get help on Discord", hint: "Ask the team and other members", url: links.chatInvite },
            { label: "Tilv Academy website", hint: "Datapacks, guides and your account", url: links.website },
            { label: "Kivo web app", hint: "The Tracelens and your account", url: links.webAppHome },
          ].map((l) => (
            <li key={l.label}>
              <button type="button" className="help-link" onClick={() => openOutside(l.url)}>
                <span className="setting-label">{l.label}</span>
                <span className="hint">{l.hint}</span>
              </button>
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
