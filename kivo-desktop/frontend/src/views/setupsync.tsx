import { useEffect, useId, useRef, useState } from "react";
import { setupSync, type Entry, type Folder } from "../api";
import { ActivityList, type Filter, type Row } from "../components/activity";
import { TemplateField, type TemplateFieldHandle } from "../components/template-field";
import { Chip, Switch, Tabs } from "../components/ui";
import { links, openOutside } from "../config";
import { baseName, downloadType, isProblem } from "../format";
import { syncTab, type SyncTab } from "../router";
import { changeSetting, settings, syncLog, syncing } from "../stores/app";
import {
  carList,
  following,
  kinds,
  loadCars,
  setCarKind,
  toggleKindForAll,
  useCarsOnce,
  type Kind,
} from "../stores/cars";
import { useStore } from "../stores/store";
import { showError, toast } from "../stores/toasts";
import { placeholders, pretty } from "../template";
import { toggleSync } from "./home";

export const syncFilters: Filter[] = [
  { id: "all", label: "All", pass: () => true, empty: "Nothing yet. What Setup Sync does shows here as it happens." },
  {
    id: "downloads",
    label: "Downloads",
    pass: (e) => e.kind === "download",
    empty: "Nothing downloaded since Marvane opened.",
  },
  { id: "problems", label: "Problems", pass: isProblem, empty: "No problems since Marvane opened." },
];

export function syncRow(e: Entry): Row {
  if (e.kind !== "download") return { type: isProblem(e) ? "Problem" : "Info", text: e.msg };
  const path = e.attrs.filePath ?? "";
  return {
    type: downloadType(path),
    text: path ? baseName(path) : e.msg,
    detail: [
      { label: "Car", value: e.attrs.car || "Unknown" },
      { label: "Track", value: e.attrs.track || "Unknown" },
      { label: "Saved to", value: path },
    ],
  };
}

function Cars() {
  useCarsOnce();
  const list = useStore(carList);
  const [query, setQuery] = useState("");
  const searchId = useId();
  if (list.status === "loading" || list.status === "idle") return <p className="empty">Loading the cars…</p>;
  if (list.status === "failed")
    return (
      <div className="empty">
        <p>Couldn't load the cars.</p>
        <button type="button" className="button" onClick={() => void loadCars()}>
          Try again
        </button>
      </div>
    );
  const cars = list.cars;
  if (cars.length === 0)
    return (
      <div className="empty">
        <p>There are no cars to choose from yet. Ask the team on Discord if you expected some.</p>
        <button type="button" className="button" onClick={() => openOutside(links.chatInvite)}>
          Discord
        </button>
      </div>
    );
  const q = query.trim().toLocaleLowerCase();
  const shown = q ? cars.filter((c) => c.name.toLocaleLowerCase().includes(q)) : cars;
  return (
    <div className="cars">
      <div className="toolbar">
        <label htmlFor={searchId} className="visually-hidden">
          Find a car
        </label>
        <input
          id={searchId}
          type="search"
          placeholder="Find a car"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <span className="toolbar-note">
          {cars.filter(following).length} of {cars.length} cars followed
        </span>
      </div>
      {shown.length === 0 ? (
        <p className="empty">No cars match “{query.trim()}”.</p>
      ) : (
        <table className="table car-table">
          <thead>
            <tr>
              <th scope="col">Car</th>
              {kinds.map((k) => (
                <th scope="col" key={k.kind}>
                  <KindHead kind={k.kind} label={k.label} />
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {shown.map((c) => (
              <tr key={c.carId} className={following(c) ? "followed" : undefined}>
                <th scope="row">{c.name}</th>
                {kinds.map((k) => (
                  <td key={k.kind}>
                    <input
                      type="checkbox"
                      aria-label={`${k.label} for ${c.name}`}
                      checked={c[k.kind]}
                      onChange={(e) => void setCarKind(c.carId, k.kind, e.target.checked)}
                    />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function KindHead(props: { kind: Kind; label: string }) {
  const cars = useStore(carList).cars;
  const on = cars.filter((c) => c[props.kind]).length;
  const ref = useRef<HTMLInputElement>(null);
  const mixed = on > 0 && on < cars.length;
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = mixed;
  }, [mixed]);
  return (
    <span className="kind-head">
      <input
        ref={ref}
        type="checkbox"
        aria-label={`${props.label} for every car`}
        aria-checked={mixed ? "mixed" : on === cars.length}
        checked={on === cars.length && cars.length > 0}
        onChange={() => void toggleKindForAll(props.kind)}
      />
      <span>{props.label}</span>
      <span className="hint">
        {on}/{cars.length}
      </span>
    </span>
  );
}

const folders: { folder: Folder; name: string; description: string; prefix: string }[] = [
  {
    folder: "Setup",
    name: "Setups",
    description: "Inside each car's setups folder",
    prefix: "iRacing/setups/‹car›/",
  },
  {
    folder: "Lapfile",
    name: "Lapfiles",
    description: "Inside each track's lapfiles folder",
    prefix: "iRacing/lapfiles/‹track›/",
  },
  { folder: "Replay", name: "Replays", description: "Inside the replay folder", prefix: "iRacing/replay/" },
];

const exampleDelay = 250;

type Example = { path: string; savesAs: string } | { error: string } | null;

function FolderField(props: {
  folder: (typeof folders)[number];
  handle: React.RefObject<TemplateFieldHandle | null>;
  onFocus: () => void;
}) {
  const { folder, name, description, prefix } = props.folder;
  const lower = name.toLowerCase();
  const [saved, setSaved] = useState<string | null>(null);
  const [value, setValue] = useState("");
  const [example, setExample] = useState<Example>(null);
  const [saving, setSaving] = useState(false);
  const hintId = useId();

  useEffect(() => {
    setupSync.getPath(folder).then(
      (t) => {
        setSaved(t);
        setValue(t);
      },
      () => showError(`Couldn't load the ${lower} folder.`),
    );
  }, [folder, lower]);

  useEffect(() => {
    if (saved === null) return;
    let current = true;
    const t = setTimeout(() => {
      setupSync.examplePath(folder, value).then(
        (ex) => {
          if (!current) return;
          const savesAs =
            ex.template === value
              ? ""
              : ex.template
                ? `Saves as ${pretty(ex.template)}, the part after ${prefix}`
                : `Saves files straight in ${prefix}`;
          setExample({ path: ex.path, savesAs });
        },
        (e: unknown) => current && setExample({ error: e instanceof Error ? e.message : String(e) }),
      );
    }, exampleDelay);
    return () => {
      current = false;
      clearTimeout(t);
    };
  }, [folder, value, saved, prefix]);

  const changed = saved !== null && value !== saved;
  const blocked = example !== null && "error" in example;
  const save = async () => {
    setSaving(true);
    try {
      const t = await setupSync.setPath(folder, value);
      setSaved(t);
      setValue(t);
      toast("success", `Saved the ${lower} folder.`);
    } catch (e) {
      showError(`Couldn't save the ${lower} folder: ${e instanceof Error ? e.message : String(e)}`);
    }
    setSaving(false);
  };

  return (
    <div className="folder">
      <div className="folder-head">
        <span className="setting-label">{name}</span>
        <span className="hint" id={hintId}>
          {description}
        </span>
      </div>
      <div className="folder-input">
        <span className="prefix">{prefix}</span>
        <TemplateField
          value={value}
          label={name}
          describedBy={hintId}
          onChange={setValue}
          onFocus={props.onFocus}
          handle={props.handle}
        />
      </div>
      <div className="folder-foot">
        <div className="example" aria-live="polite">
          {example && "error" in example && <span className="field-error">{example.error}</span>}
          {example && "path" in example && (
            <>
              <span>
                Example: <span className="mono">{example.path}</span>
              </span>
              {example.savesAs && <span className="hint">{example.savesAs}</span>}
            </>
          )}
        </div>
        <div className="row-actions">
          <button
            type="button"
            className="button"
            disabled={!changed}
            onClick={() => saved !== null && setValue(saved)}
          >
            Undo
          </button>
          <button type="button" className="button primary" disabled={!changed || blocked || saving} onClick={save}>
            {saving ? "Saving…" : "Save"}
          </button>
        </div>
      </div>
    </div>
  );
}

function Folders() {
  const handles = [
    useRef<TemplateFieldHandle>(null),
    useRef<TemplateFieldHandle>(null),
    useRef<TemplateFieldHandle>(null),
  ];
  const last = useRef(0);
  return (
    <div className="folders">
      <div className="tag-bar">
        <span className="hint">Insert into the selected folder</span>
        {placeholders.map((p) => (
          <button
            key={p.token}
            type="button"
            className="tag-button"
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => handles[last.current]!.current?.insert(p.token)}
          >
            {p.label}
          </button>
        ))}
      </div>
      {folders.map((f, i) => (
        <FolderField key={f.folder} folder={f} handle={handles[i]!} onFocus={() => (last.current = i)} />
      ))}
      <p className="note">Files already downloaded move to the new folder when you save.</p>
    </div>
  );
}

export function SetupSyncView() {
  const tab = useStore(syncTab);
  const downloading = useStore(syncing);
  const auto = useStore(settings).autoSync;
  const log = useStore(syncLog);
  const cars = useStore(carList);
  const carsLabel =
    cars.status === "loaded" ? `Cars ${cars.cars.filter(following).length} of ${cars.cars.length}` : "Cars";
  return (
    <div className="view-body">
      <header className="view-head">
        <h1>Setup Sync</h1>
        <Chip tone={downloading ? "lit" : "plain"}>{downloading ? "Syncing" : "Stopped"}</Chip>
        <div className="head-actions">
          <Switch label="Auto sync" checked={auto} onChange={(on) => void changeSetting("autoSync", on)} />
          <button type="button" className="button" onClick={() => toggleSync(downloading)}>
            {downloading ? "Stop" : "Start"}
          </button>
        </div>
      </header>
      <p className="lead">
        Downloads Tilv setups, lapfiles and replays for the cars you choose into your iRacing folders.
      </p>
      <Tabs<SyncTab>
        tabs={[
          { id: "activity", label: "Activity" },
          { id: "cars", label: carsLabel },
          { id: "folders", label: "Folders" },
        ]}
        current={tab}
        onChange={(t) => syncTab.set(t)}
      />
      <div className="tab-panel" role="tabpanel">
        {tab === "activity" && (
          <ActivityList
            entries={log}
            filters={syncFilters}
            columns={["Time", "Type", "File or message", "Car and track"]}
            row={syncRow}
          />
        )}
        {tab === "cars" && <Cars />}
        {tab === "folders" && <Folders />}
      </div>
    </div>
  );
}
