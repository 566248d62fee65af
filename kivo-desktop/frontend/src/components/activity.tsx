// An activity list: a "Show" filter, newest first, at most the newest 300.
import { Fragment, useId, useMemo, useState } from "react";
import type { Entry } from "../api";
import { carAndTrack, clockTime, isProblem, thousands } from "../format";

export const shownAtMost = 300;

export interface Filter {
  id: string;
  label: string;
  pass: (e: Entry) => boolean;
  empty: string;
}

export interface Row {
  type: string;
  text: string;
  highlight?: boolean;
  detail?: { label: string; value: string }[];
}

export function newestFirst(entries: Entry[], pass: (e: Entry) => boolean): { shown: Entry[]; matching: number } {
  const matching = entries.filter(pass);
  return { shown: matching.slice(-shownAtMost).reverse(), matching: matching.length };
}

export function ActivityList(props: {
  entries: Entry[];
  filters: Filter[];
  columns: string[];
  row: (e: Entry) => Row;
}) {
  const [filterId, setFilterId] = useState(props.filters[0]!.id);
  const [open, setOpen] = useState<string | null>(null);
  const selectId = useId();
  const filter = props.filters.find((f) => f.id === filterId) ?? props.filters[0]!;
  const { shown, matching } = useMemo(() => newestFirst(props.entries, filter.pass), [props.entries, filter]);
  return (
    <div className="activity">
      <div className="toolbar">
        <label htmlFor={selectId}>Show</label>
        <select id={selectId} value={filter.id} onChange={(e) => setFilterId(e.target.value)}>
          {props.filters.map((f) => (
            <option key={f.id} value={f.id}>
              {f.label}
            </option>
          ))}
        </select>
        <span className="toolbar-note">
          {matching > shownAtMost ? `Newest ${shownAtMost} of ${thousands(matching)}` : "Newest first"}
        </span>
      </div>
      {shown.length === 0 ? (
        <p className="empty">{filter.empty}</p>
      ) : (
        <table className="table activity-table">
          <thead>
            <tr>
              {props.columns.map((c) => (
                <th key={c} scope="col">
                  {c}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {shown.map((e, i) => {
              const r = props.row(e);
              const key = `${e.time}|${e.msg}|${e.attrs.filePath ?? ""}|${i}`;
              const id = `${e.time}|${e.msg}|${e.attrs.filePath ?? ""}`;
              const expanded = open === id && r.detail;
              const cls = [isProblem(e) ? "problem" : "", r.highlight ? "highlight" : ""].join(" ").trim();
              return (
                <Fragment key={key}>
                  <tr className={cls || undefined}>
                    <td className="mono">{clockTime(e.time)}</td>
                    <td>
                      <span className="type">{r.type}</span>
                    </td>
                    <td>
                      {r.detail ? (
                        <button
                          type="button"
                          className="row-toggle"
                          aria-expanded={!!expanded}
                          onClick={() => setOpen(expanded ? null : id)}
                        >
                          {r.text}
                        </button>
                      ) : (
                        r.text
                      )}
                    </td>
                    <td>{carAndTrack(e)}</td>
                  </tr>
                  {expanded && (
                    <tr className="detail-row">
                      <td colSpan={4}>
                        <dl className="detail">
                          {r.detail!.map((d) => (
                            <Fragment key={d.label}>
                              <dt>{d.label}</dt>
                              <dd>{d.value}</dd>
                            </Fragment>
                          ))}
                        </dl>
                      </td>
                    </tr>
                  )}
                </Fragment>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
