import { useState } from "react";
import { upload, type Entry, type UploadStatus } from "../api";
import { ActivityList, type Filter, type Row } from "../components/activity";
import { Chip, Notice, Switch, Tabs, type ChipTone } from "../components/ui";
import { clockTime, isProblem } from "../format";
import { uploadTab, type UploadTab } from "../router";
import { changeSetting, settings, uploadLog, uploadStatus } from "../stores/app";
import { useStore } from "../stores/store";
import { showError } from "../stores/toasts";

const uploadKinds = new Set(["laps", "lapfile", "file"]);

export const uploadFilters: Filter[] = [
  { id: "all", label: "All", pass: () => true, empty: "Nothing yet. What the upload does shows here as it happens." },
  {
    id: "uploads",
    label: "Uploads",
    pass: (e) => uploadKinds.has(e.kind),
    empty: "Nothing uploaded since Marvane opened.",
  },
  { id: "problems", label: "Problems", pass: isProblem, empty: "No problems since Marvane opened." },
];

const kindTypes: Record<string, string> = {
  recorded: "Recorded",
  laps: "Laps",
  lapfile: "Lapfile",
  file: "File",
  imported: "Added",
};

export function uploadRow(e: Entry): Row {
  return {
    type: kindTypes[e.kind] ?? (isProblem(e) ? "Problem" : "Info"),
    text: e.msg,
    highlight: uploadKinds.has(e.kind),
  };
}

const chips: Record<string, { label: string; tone: ChipTone }> = {
  uploading: { label: "Uploading", tone: "lit" },
  upToDate: { label: "Up to date", tone: "lit" },
  retrying: { label: "Waiting to retry", tone: "warn" },
  signedOut: { label: "Waiting for a sign-in", tone: "warn" },
};

export function waitingText(waiting: number, on: boolean): string {
  const lead = "Uploads the laps you drive to your Kivo account, where you can see them in the Tracelens.";
  if (waiting === 0 && !on) return `${lead} Nothing is uploaded until you turn it on.`;
  const count = waiting === 1 ? "1 stint" : `${waiting} stints`;
  return `${lead} ${count} waiting${on ? " to upload" : ": turn uploads on to send them"}.`;
}

// Why uploads wait, in the user's words; empty when they don't.
export function troubleText(status: UploadStatus): string {
  if (status.state === "signedOut") return "You're signed out: uploads start again once you sign in.";
  if (status.state !== "retrying") return "";
  if (status.until > 0) return `Kivo asked for uploads to wait until ${clockTime(status.until)}.`;
  if (status.reason) return `Couldn't upload: ${status.reason}. Trying again every few minutes.`;
  return "Couldn't upload: trying again every few minutes.";
}

function AddFile() {
  const [state, setState] = useState<"idle" | "adding" | "added" | "failed">("idle");
  const [why, setWhy] = useState("");
  const choose = async () => {
    const before = state;
    setState("adding");
    try {
      setState((await upload.addIracingTelemetryFile()) ? "added" : before);
    } catch (e) {
      const reason = e instanceof Error ? e.message : String(e);
      setWhy(reason);
      setState("failed");
      showError(`Couldn't add the telemetry file: ${reason}.`);
    }
  };
  return (
    <div className="setting-row">
      <div className="switch-text">
        <span className="setting-label">Add a telemetry file</span>
        <span className="hint">
          Adds the laps from an iRacing telemetry file (.ibt) you choose. They're uploaded while uploads are on.
        </span>
      </div>
      <div className="row-actions">
        {state === "added" && <span className="added">Added</span>}
        {state === "failed" && <span className="not-added">Not added: {why}</span>}
        <button type="button" className="button" onClick={choose} disabled={state === "adding"}>
          {state === "adding" ? "Adding…" : state === "added" ? "Add another" : "Choose a file"}
        </button>
      </div>
    </div>
  );
}

export function UploadView() {
  const tab = useStore(uploadTab);
  const status = useStore(uploadStatus);
  const s = useStore(settings);
  const log = useStore(uploadLog);
  const chip = chips[status.state] ?? { label: "Off", tone: "plain" as const };
  return (
    <div className="view-body">
      <header className="view-head">
        <h1>Telemetry Upload</h1>
        <Chip tone={chip.tone}>{chip.label}</Chip>
        <div className="head-actions">
          <Switch
            label="Upload"
            checked={s.uploadTelemetry}
            onChange={(on) => void changeSetting("uploadTelemetry", on)}
          />
        </div>
      </header>
      <p className="lead">{waitingText(status.waiting, s.uploadTelemetry)}</p>
      {troubleText(status) && <Notice tone="warning">{troubleText(status)}</Notice>}
      <Tabs<UploadTab>
        tabs={[
          { id: "activity", label: "Activity" },
          { id: "settings", label: "Settings" },
        ]}
        current={tab}
        onChange={(t) => uploadTab.set(t)}
      />
      <div className="tab-panel" role="tabpanel">
        {tab === "activity" ? (
          <ActivityList
            entries={log}
            filters={uploadFilters}
            columns={["Time", "Type", "What happened", "Car and track"]}
            row={uploadRow}
          />
        ) : (
          <div className="card flat">
            <Switch
              label="Upload setups"
              hint="The car's setup goes with each lap"
              checked={s.uploadSetups}
              onChange={(on) => void changeSetting("uploadSetups", on)}
            />
            <Switch
              label="Upload lapfiles"
              hint="iRacing's best-lap files (.blap and .olap) go with each stint"
              checked={s.uploadLapfiles}
              onChange={(on) => void changeSetting("uploadLapfiles", on)}
            />
            <AddFile />
          </div>
        )}
      </div>
    </div>
  );
}
