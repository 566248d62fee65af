import { Fragment, useState } from "react";
import { overlayCalls } from "../api";
import { Dialog, Notice } from "../components/ui";
import { longDate, mismatchText, simDateTime, splitLabel, weatherLabels, weatherValue } from "../format";
import type { Comparison, LapList, LapOption } from "../overlaystate";
import { overlayAction, overlayState } from "../stores/overlays";
import { useStore } from "../stores/store";

export function allLaps(c: Comparison): LapOption[] {
  return [...c.datapacks.laps, ...c.own.laps];
}

export function hasLaps(c: Comparison): boolean {
  return allLaps(c).length > 0;
}

export function chosenLap(c: Comparison): LapOption | undefined {
  return c.selected ? allLaps(c).find((l) => l.id === c.selected) : undefined;
}

const isOwn = (l: LapOption) => l.source === "ownLap";

function sourceTag(l: LapOption): string {
  if (isOwn(l)) return "Your lap";
  return l.week?.label ? `Tilv datapack · ${l.week.label}` : "Tilv datapack";
}

const choose = (id: string) =>
  overlayAction(() => overlayCalls.setComparisonLap(id), "Couldn't change the reference lap.");
const lookAgain = () => overlayAction(() => overlayCalls.refreshComparisonLaps(), "Couldn't look for reference laps.");

function TryAgain() {
  return (
    <button type="button" className="button" onClick={() => void lookAgain()}>
      Try again
    </button>
  );
}

function Facts(props: { rows: [string, string][] }) {
  return (
    <dl className="facts">
      {props.rows
        .filter(([, v]) => v)
        .map(([k, v]) => (
          <Fragment key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </Fragment>
        ))}
    </dl>
  );
}

function lapFacts(l: LapOption): [string, string][] {
  if (isOwn(l))
    return [
      ["Driven", longDate(l.drivenAt)],
      ["Lap", "Fastest of the session"],
    ];
  return [["Coach", l.coachName], l.seriesName ? ["Series", l.seriesName] : ["Datapack", l.datapackName]];
}

function CardBody(props: { c: Comparison; onDetails: () => void }) {
  const { c } = props;
  const lap = chosenLap(c);
  if (c.status === "unsupported") return <p>{c.problem || "Reference laps aren't available for this sim."}</p>;
  if (c.status === "error")
    return (
      <>
        <p>{c.problem || "Couldn't look for reference laps."}</p>
        <TryAgain />
      </>
    );
  if (lap) {
    const { name, time } = splitLabel(lap.label);
    return (
      <>
        <div className="lap-headline">
          <span className="lap-time">{time || name}</span>
          <span className="tag">{sourceTag(lap)}</span>
        </div>
        <Facts rows={lapFacts(lap)} />
        {c.loading && <p className="hint">Loading the lap…</p>}
        {!c.loading && c.loadProblem && <p className="field-error">{c.loadProblem}</p>}
        {lap.weather.matches ? (
          <button type="button" className="button" onClick={props.onDetails}>
            View full details
          </button>
        ) : (
          <Notice tone="warning">
            <span>Weather doesn't match this lap</span>
            <button type="button" className="text-button" onClick={props.onDetails}>
              Details
            </button>
          </Notice>
        )}
      </>
    );
  }
  if (c.status === "searching" || c.datapacks.status === "searching" || c.own.status === "searching")
    return <p>Looking for reference laps…</p>;
  if (hasLaps(c))
    return (
      <>
        <p>No reference lap chosen. The overlays won't compare your driving against a lap until you choose one.</p>
        <button type="button" className="button primary" onClick={props.onDetails}>
          Choose a lap
        </button>
      </>
    );
  if (c.datapacks.status === "noAccess") return <p>{c.datapacks.problem}</p>;
  if (c.datapacks.status === "error" || c.own.status === "error")
    return (
      <>
        <p>{c.datapacks.status === "error" ? "Couldn't look for datapack laps." : "Couldn't look for your laps."}</p>
        <TryAgain />
      </>
    );
  return <p>There are no reference laps for this car and track yet.</p>;
}

export function ReferenceLapCard() {
  const state = useStore(overlayState);
  const [open, setOpen] = useState(false);
  const session = state?.session ?? null;
  return (
    <section className="card lap-card" aria-labelledby="home-lap">
      <header className="card-head">
        <h2 id="home-lap">Reference lap</h2>
        <button
          type="button"
          className="button"
          disabled={!state || !hasLaps(state.comparison)}
          onClick={() => setOpen(true)}
        >
          Change
        </button>
      </header>
      {session && <p className="hint">{[session.trackName, session.carName].filter(Boolean).join(" · ")}</p>}
      {!state ? (
        <p>Loading…</p>
      ) : !session ? (
        <p>Join a session to see the reference lap for its car and track.</p>
      ) : (
        <CardBody c={state.comparison} onDetails={() => setOpen(true)} />
      )}
      {open && <ReferenceLapDialog onClose={() => setOpen(false)} />}
    </section>
  );
}

function GroupState(props: { list: LapList; searching: string; empty: string; refused: string }) {
  const { list } = props;
  if (list.status === "searching") return <p className="hint">{props.searching}</p>;
  if (list.status === "error")
    return (
      <div>
        <p className="hint">{list.problem}</p>
        <TryAgain />
      </div>
    );
  if (list.status === "noAccess") return <p className="hint">{list.problem || props.refused}</p>;
  if (list.laps.length === 0) return <p className="hint">{props.empty}</p>;
  return null;
}

function LapEntry(props: { lap: LapOption; selected: boolean; picked: boolean; onPick: () => void }) {
  const l = props.lap;
  const { name, time } = splitLabel(l.label);
  const line = isOwn(l)
    ? [longDate(l.drivenAt), "Fastest lap of the session"]
    : [l.coachName, [l.seriesName || "Tilv datapack", l.week?.label].filter(Boolean).join(" · ")];
  return (
    <li>
      <button
        type="button"
        className={props.picked ? "lap-entry current" : "lap-entry"}
        aria-pressed={props.picked}
        onClick={props.onPick}
      >
        <span className="lap-name">{name}</span>
        <span className="hint">{line.filter(Boolean).join(" · ")}</span>
        <span className="lap-marks">
          <span className="mono">{time}</span>
          {!l.weather.matches && (
            <span
              className="mark warn"
              title="Weather doesn't match this lap"
              aria-label="Weather doesn't match this lap"
            >
              !
            </span>
          )}
          {props.selected && (
            <span className="mark ok" title="Chosen" aria-label="Chosen">
              ✓
            </span>
          )}
        </span>
      </button>
    </li>
  );
}

function LapDetail(props: { lap: LapOption; selected: boolean }) {
  const l = props.lap;
  const { name, time } = splitLabel(l.label);
  const week = l.week ? [l.week.label, l.week.seasonName].filter(Boolean).join(" · ") : "";
  const source = isOwn(l) ? "Your lap" : l.seriesName || "Tilv datapack";
  const rows: [string, string][] = [
    ["Lap time", time || name],
    ["Source", source],
    ...(isOwn(l)
      ? []
      : ([["Coach", l.coachName], l.seriesName ? ["Series", l.seriesName] : ["Datapack", l.datapackName]] as [
          string,
          string,
        ][])),
    ["Week", week],
    ["Driven", longDate(l.drivenAt)],
    ["In-sim time", l.simDate ? simDateTime(l.simDate) : ""],
  ];
  return (
    <div className="lap-detail">
      <h3>{name}</h3>
      <Facts rows={rows} />
      <h4>Conditions</h4>
      <p>{l.weather.matches ? "Matches this session" : mismatchText(l.weather)}</p>
      {l.weather.fields.length > 0 && (
        <table className="table weather-table">
          <thead>
            <tr>
              <th scope="col" />
              <th scope="col">This session</th>
              <th scope="col">The lap</th>
            </tr>
          </thead>
          <tbody>
            {l.weather.fields.map((f) => {
              const differs = f.session !== null && f.lap !== null && !f.same;
              return (
                <tr key={f.field} className={differs ? "differs" : undefined}>
                  <th scope="row">{weatherLabels[f.field] ?? f.field}</th>
                  <td>{weatherValue(f.field, f.session)}</td>
                  <td>{weatherValue(f.field, f.lap)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {props.selected ? (
        <p className="hint">The overlays use this lap</p>
      ) : (
        <button type="button" className="button primary" onClick={() => void choose(l.id)}>
          Use this lap
        </button>
      )}
    </div>
  );
}

export function ReferenceLapDialog(props: { onClose: () => void }) {
  const state = useStore(overlayState);
  const c = state?.comparison;
  const [picked, setPicked] = useState<string | null>(null);
  const session = state?.session ?? null;
  const subtitle = session ? [session.trackName, session.carName].filter(Boolean).join(" · ") : undefined;
  const pickedId = picked ?? c?.selected ?? "";
  const lap = c && pickedId ? allLaps(c).find((l) => l.id === pickedId) : undefined;
  return (
    <Dialog title="Reference lap" subtitle={subtitle} onClose={props.onClose}>
      {!session || !c ? (
        <p>Join a session to choose a reference lap for its car and track.</p>
      ) : (
        <div className="lap-dialog">
          <div className="lap-groups">
            <h3>Tilv datapacks</h3>
            <GroupState
              list={c.datapacks}
              searching="Looking for datapack laps…"
              empty="No datapack laps for this car and track yet."
              refused="Your account doesn't have access to this car's datapack laps."
            />
            <ul>
              {c.datapacks.laps.map((l) => (
                <LapEntry
                  key={l.id}
                  lap={l}
                  selected={l.id === c.selected}
                  picked={l.id === pickedId}
                  onPick={() => setPicked(l.id)}
                />
              ))}
            </ul>
            <h3>Your laps</h3>
            <GroupState
              list={c.own}
              searching="Looking for your laps…"
              empty="No uploaded laps at this car and track yet."
              refused="Your account doesn't have access to your own laps of this car."
            />
            <ul>
              {c.own.laps.map((l) => (
                <LapEntry
                  key={l.id}
                  lap={l}
                  selected={l.id === c.selected}
                  picked={l.id === pickedId}
                  onPick={() => setPicked(l.id)}
                />
              ))}
            </ul>
            <ul>
              <li>
                <button
                  type="button"
                  className={pickedId === "" ? "lap-entry current" : "lap-entry"}
                  aria-pressed={pickedId === ""}
                  onClick={() => setPicked("")}
                >
                  <span className="lap-name">None</span>
                  <span className="hint">Compare against nothing</span>
                  {c.selected === "" && (
                    <span className="lap-marks">
                      <span className="mark ok" aria-label="Chosen">
                        ✓
                      </span>
                    </span>
                  )}
                </button>
              </li>
            </ul>
          </div>
          <div className="lap-detail-pane">
            {lap ? (
              <LapDetail lap={lap} selected={lap.id === c.selected} />
            ) : (
              <div className="lap-detail">
                <h3>None</h3>
                <p>The overlays won't compare your driving against a lap.</p>
                {c.selected === "" ? (
                  <p className="hint">No reference lap</p>
                ) : (
                  <button type="button" className="button primary" onClick={() => void choose("")}>
                    Compare against nothing
                  </button>
                )}
              </div>
            )}
          </div>
        </div>
      )}
    </Dialog>
  );
}
