import { useEffect, useRef, useState } from "react";
import { overlayCalls } from "../api";
import { Chip, Notice, Switch } from "../components/ui";
import { overlayStatusLabel, shortDate, splitLabel } from "../format";
import type { OverlayState, Setting, Values, Widget } from "../overlaystate";
import { overlayAction, overlayState } from "../stores/overlays";
import { useStore } from "../stores/store";
import { chosenLap, hasLaps, ReferenceLapDialog } from "./referencelap";

export function statusTone(status: string) {
  return status === "running" ? "lit" : status === "unavailable" ? "error" : "plain";
}

const modeTexts: Record<string, { label: string; hint: string }> = {
  live: { label: "Show live", hint: "While you drive" },
  replay: { label: "Show in replays", hint: "While the sim plays a replay of your session" },
};

function percent(v: number) {
  return `${Math.round(v * 100)}%`;
}

// The reference line of the session card.
export function referenceLine(state: OverlayState, now = Date.now()): string {
  const c = state.comparison;
  const lap = chosenLap(c);
  if (lap) {
    const { name, time } = splitLabel(lap.label);
    const date = lap.source === "ownLap" && lap.drivenAt ? shortDate(lap.drivenAt, now) : "";
    return [name, time, date].filter(Boolean).join(" · ");
  }
  if (hasLaps(c)) return "None";
  if (c.datapacks.status === "noAccess") return c.datapacks.problem;
  return "None for this session";
}

function RangeRow(props: { setting: Setting; value: number; disabled: boolean; onCommit: (v: number) => void }) {
  const { setting: s } = props;
  const [v, setV] = useState(props.value);
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => setV(props.value), [props.value]);
  const commit = useRef(props.onCommit);
  commit.current = props.onCommit;
  useEffect(() => {
    const el = ref.current!;
    const done = () => commit.current(Number(el.value));
    el.addEventListener("change", done);
    return () => el.removeEventListener("change", done);
  }, []);
  const show = (x: number) => (s.format === "percent" ? percent(x) : String(Number(x.toFixed(4))));
  return (
    <div className="range">
      <span className="range-end">{show(s.min)}</span>
      <input
        ref={ref}
        type="range"
        aria-label={s.label}
        min={s.min}
        max={s.max}
        step={s.step > 0 ? s.step : "any"}
        value={v}
        disabled={props.disabled}
        onChange={(e) => setV(Number(e.target.value))}
      />
      <span className="range-end">{show(s.max)}</span>
      <output className="range-value">{show(v)}</output>
    </div>
  );
}

function SettingRow(props: { setting: Setting; settings: Setting[]; values: Values; onChange: (v: unknown) => void }) {
  const { setting: s, values } = props;
  const on = (id: string) => values[id] === true;
  let hint = "";
  if (s.part && on(s.id) && props.settings.filter((x) => x.part && on(x.id)).length === 1)
    hint = "At least one part has to stay on";
  const needed = s.needs ? props.settings.find((x) => x.id === s.needs) : undefined;
  if (!hint && needed && !on(needed.id)) hint = `Needs “${needed.label}” on`;
  const disabled = hint !== "";
  const value = values[s.id];
  if (s.type === "toggle")
    return (
      <Switch label={s.label} hint={hint} checked={value === true} disabled={disabled} onChange={props.onChange} />
    );
  return (
    <div className="setting-row">
      <div className="switch-text">
        <span className="setting-label">{s.label}</span>
        {hint && <span className="hint">{hint}</span>}
      </div>
      {s.type === "range" ? (
        <RangeRow
          setting={s}
          value={typeof value === "number" ? value : s.min}
          disabled={disabled}
          onCommit={props.onChange}
        />
      ) : (
        <div className="segmented" role="radiogroup" aria-label={s.label}>
          {s.options.map((o) => (
            <button
              key={o.value}
              type="button"
              role="radio"
              aria-checked={value === o.value}
              disabled={disabled}
              className={value === o.value ? "segment current" : "segment"}
              onClick={() => props.onChange(o.value)}
            >
              {o.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function WidgetDetail(props: { widget: Widget }) {
  const w = props.widget;
  const note =
    w.referenceLap === "needed" ? "Needs a reference lap" : w.referenceLap ? "Best with a reference lap" : "";
  const onlyReplay = w.modes.length === 1 && w.modes[0]!.mode === "replay";
  return (
    <div className="detail-pane">
      <h2>{w.name}</h2>
      <p>{w.description}</p>
      {note && <p className="hint">{note}</p>}
      {w.modes.map((m) => {
        const t = modeTexts[m.mode] ?? { label: m.mode, hint: "" };
        return (
          <div key={m.mode}>
            <Switch
              label={t.label}
              hint={t.hint}
              checked={m.shown}
              onChange={(on) =>
                void overlayAction(() => overlayCalls.setShown(w.instance, m.mode, on), `Couldn't change ${w.name}.`)
              }
            />
            {onlyReplay && <p className="hint">This widget works on recorded laps only</p>}
          </div>
        );
      })}
      {w.settings.map((s) => (
        <SettingRow
          key={s.id}
          setting={s}
          settings={w.settings}
          values={w.values}
          onChange={(v) =>
            void overlayAction(() => overlayCalls.setSetting(w.instance, s.id, v), `Couldn't change ${s.label}.`)
          }
        />
      ))}
      <button
        type="button"
        className="button"
        onClick={() => void overlayAction(() => overlayCalls.reset(w.instance), `Couldn't reset ${w.name}.`)}
      >
        Reset position, size and settings
      </button>
    </div>
  );
}

function GeneralDetail(props: { state: OverlayState }) {
  const { settings, values } = props.state.shared;
  return (
    <div className="detail-pane">
      <h2>General</h2>
      <p>Settings for every overlay</p>
      {settings.map((s) => (
        <SettingRow
          key={s.id}
          setting={s}
          settings={settings}
          values={values}
          onChange={(v) => void overlayAction(() => overlayCalls.setShared(s.id, v), `Couldn't change ${s.label}.`)}
        />
      ))}
    </div>
  );
}

function SessionCard(props: { state: OverlayState; onChange: () => void }) {
  const { state } = props;
  const session = state.session;
  return (
    <section className="card session-card" aria-label="Session">
      <Chip tone={statusTone(state.status)}>{overlayStatusLabel(state.status)}</Chip>
      <div className="session-line">
        {session ? (
          <>
            <span className="status-label">In session</span>
            <span>
              {session.trackName || "Unknown track"}
              {session.carName ? ` · ${session.carName}` : ""}
            </span>
          </>
        ) : (
          <span>No sim session</span>
        )}
      </div>
      <div className="session-line">
        <span className="status-label">Reference lap</span>
        <span>{referenceLine(state)}</span>
      </div>
      <button type="button" className="button" disabled={!hasLaps(state.comparison)} onClick={props.onChange}>
        Change
      </button>
    </section>
  );
}

export function OverlaysView() {
  const state = useStore(overlayState);
  const [chosen, setChosen] = useState<string>("");
  const [dialog, setDialog] = useState(false);

  useEffect(
    () => () => {
      if (overlayState.get()?.editMode)
        void overlayAction(() => overlayCalls.setEditMode(false), "Couldn't change placing the overlays.");
    },
    [],
  );

  if (!state)
    return (
      <div className="view-body">
        <header className="view-head">
          <h1>Overlays</h1>
        </header>
        <p className="empty">Loading the overlays…</p>
      </div>
    );

  const widget =
    chosen === "general" ? undefined : (state.widgets.find((w) => w.instance === chosen) ?? state.widgets[0]);
  const showGeneral = chosen === "general" || !widget;
  const on = state.widgets.filter((w) => w.modes.some((m) => m.shown)).length;
  const placeable = state.enabled && state.status !== "unavailable";
  return (
    <div className="view-body">
      <header className="view-head">
        <h1>Overlays</h1>
        <div className="head-actions">
          <Switch
            label="Overlays on"
            checked={state.enabled}
            onChange={(v) =>
              void overlayAction(() => overlayCalls.setEnabled(v), `Couldn't turn the overlays ${v ? "on" : "off"}.`)
            }
          />
          <button
            type="button"
            className="button primary"
            disabled={!placeable}
            onClick={() =>
              void overlayAction(
                () => overlayCalls.setEditMode(!state.editMode),
                "Couldn't change placing the overlays.",
              )
            }
          >
            {state.editMode ? "Done placing" : "Place overlays"}
          </button>
        </div>
      </header>
      <SessionCard state={state} onChange={() => setDialog(true)} />
      {state.problem && (
        <Notice tone="error">
          <strong>The overlays can't run</strong>
          <span>{state.problem}</span>
        </Notice>
      )}
      {state.editMode && (
        <Notice tone="info">
          Drag the overlays to move them and drag their edges to resize them. Press Done placing when you've finished.
        </Notice>
      )}
      <div className="overlay-split">
        <nav className="widget-list" aria-label="Overlays">
          <button
            type="button"
            className={showGeneral ? "widget-item current" : "widget-item"}
            aria-current={showGeneral ? "true" : undefined}
            onClick={() => setChosen("general")}
          >
            <span>General</span>
            <span className="hint">All overlays</span>
          </button>
          <h3>
            Widgets <span className="hint">{`${on} of ${state.widgets.length} on`}</span>
          </h3>
          {state.widgets.map((w) => (
            <button
              key={w.instance}
              type="button"
              className={widget === w && !showGeneral ? "widget-item current" : "widget-item"}
              aria-current={widget === w && !showGeneral ? "true" : undefined}
              onClick={() => setChosen(w.instance)}
            >
              <span>{w.name}</span>
              <span className="dots">
                {w.modes.map((m) => (
                  <span
                    key={m.mode}
                    className={m.shown ? "dot on" : "dot"}
                    title={`${m.mode === "live" ? "Live" : "Replay"}: ${m.shown ? "shown" : "hidden"}`}
                    aria-label={`${m.mode === "live" ? "Live" : "Replay"} ${m.shown ? "shown" : "hidden"}`}
                  />
                ))}
              </span>
            </button>
          ))}
        </nav>
        {showGeneral ? <GeneralDetail state={state} /> : <WidgetDetail widget={widget} />}
      </div>
      <p className="note">
        Place overlays shows them with or without a sim running. They show over the sim in borderless or windowed mode,
        not exclusive fullscreen.
      </p>
      {dialog && <ReferenceLapDialog onClose={() => setDialog(false)} />}
    </div>
  );
}
