// The overlay service's state as the main window reads it.
import { arr, bool, num, obj, opt, optNum, record, str } from "./runtime/shape";

export interface SettingOption {
  value: string;
  label: string;
}

export interface Setting {
  id: string;
  type: string;
  label: string;
  min: number;
  max: number;
  step: number;
  format: string;
  options: SettingOption[];
  part: boolean;
  needs: string;
}

export type Values = Record<string, unknown>;

export interface Mode {
  mode: string;
  shown: boolean;
}

export interface Widget {
  instance: string;
  widget: string;
  name: string;
  description: string;
  referenceLap: string;
  modes: Mode[];
  settings: Setting[];
  values: Values;
}

export interface Session {
  sim: string;
  carName: string;
  trackName: string;
}

export interface WeatherField {
  field: string;
  session: number | null;
  lap: number | null;
  same: boolean;
}

export interface WeatherCheck {
  matches: boolean;
  reasons: string[];
  fields: WeatherField[];
}

export interface Week {
  label: string;
  seasonName: string;
}

export interface LapOption {
  id: string;
  label: string;
  source: string;
  coachName: string;
  seriesName: string;
  datapackName: string;
  week: Week | null;
  lapTime: number;
  drivenAt: number;
  simDate: number;
  weather: WeatherCheck;
}

export interface LapList {
  status: string;
  problem: string;
  laps: LapOption[];
}

export interface Comparison {
  status: string;
  problem: string;
  datapacks: LapList;
  own: LapList;
  selected: string;
  loading: boolean;
  shown: boolean;
  loadProblem: string;
}

export interface OverlayState {
  enabled: boolean;
  editMode: boolean;
  status: string;
  problem: string;
  session: Session | null;
  widgets: Widget[];
  shared: { settings: Setting[]; values: Values };
  comparison: Comparison;
}

const text = (v: unknown, what: string) => opt(v, "", str, what);

function readSetting(v: unknown, what: string): Setting {
  const o = obj(v, what);
  return {
    id: str(o.id, "setting id"),
    type: str(o.type, "setting type"),
    label: text(o.label, "label"),
    min: opt(o.min, 0, num, "min"),
    max: opt(o.max, 0, num, "max"),
    step: opt(o.step, 0, num, "step"),
    format: text(o.format, "format"),
    options: opt(o.options, [], (x, w) => arr(x, w, readOption), "options"),
    part: o.part !== undefined && o.part !== null,
    needs: text(o.needs, "needs"),
  };
}

function readOption(v: unknown, what: string): SettingOption {
  const o = obj(v, what);
  return { value: str(o.value, "value"), label: text(o.label, "label") };
}

function readSettings(v: unknown, what: string) {
  return opt(v, [], (x, w) => arr(x, w, readSetting), what);
}

function readValues(v: unknown, what: string): Values {
  return opt(v, {}, (x, w) => record(x, w, (y) => y), what);
}

function readWidget(v: unknown, what: string): Widget {
  const o = obj(v, what);
  return {
    instance: str(o.instance, "instance"),
    widget: text(o.widget, "widget"),
    name: text(o.name, "name"),
    description: text(o.description, "description"),
    referenceLap: text(o.referenceLap, "referenceLap"),
    modes: opt(
      o.modes,
      [],
      (x, w) =>
        arr(x, w, (m, mw) => {
          const mo = obj(m, mw);
          return { mode: str(mo.mode, "mode"), shown: bool(mo.shown, "shown") };
        }),
      "modes",
    ),
    settings: readSettings(o.settings, "settings"),
    values: readValues(o.values, "values"),
  };
}

function readWeather(v: unknown, what: string): WeatherCheck {
  const o = obj(v, what);
  return {
    matches: opt(o.matches, false, bool, "matches"),
    reasons: opt(o.reasons, [], (x, w) => arr(x, w, str), "reasons"),
    fields: opt(
      o.fields,
      [],
      (x, w) =>
        arr(x, w, (f, fw) => {
          const fo = obj(f, fw);
          return {
            field: str(fo.field, "field"),
            session: optNum(fo.session, "session"),
            lap: optNum(fo.lap, "lap"),
            same: opt(fo.same, false, bool, "same"),
          };
        }),
      "fields",
    ),
  };
}

const noWeather: WeatherCheck = { matches: true, reasons: [], fields: [] };

function readLap(v: unknown, what: string): LapOption {
  const o = obj(v, what);
  const week = o.week === undefined || o.week === null ? null : obj(o.week, "week");
  const season = week && week.season ? obj(week.season, "season") : null;
  return {
    id: str(o.id, "lap id"),
    label: text(o.label, "label"),
    source: text(o.source, "source"),
    coachName: text(o.coachName, "coachName"),
    seriesName: text(o.seriesName, "seriesName"),
    datapackName: text(o.datapackName, "datapackName"),
    week: week
      ? { label: text(week.label, "week label"), seasonName: season ? text(season.name, "season name") : "" }
      : null,
    lapTime: opt(o.lapTime, 0, num, "lapTime"),
    drivenAt: opt(o.drivenAt, 0, num, "drivenAt"),
    simDate: opt(o.simDate, 0, num, "simDate"),
    weather: opt(o.weather, noWeather, readWeather, "weather"),
  };
}

function readList(v: unknown, what: string): LapList {
  const o = obj(v, what);
  return {
    status: text(o.status, "status") || "searching",
    problem: text(o.problem, "problem"),
    laps: opt(o.laps, [], (x, w) => arr(x, w, readLap), "laps"),
  };
}

const emptyList: LapList = { status: "searching", problem: "", laps: [] };

function readComparison(v: unknown): Comparison {
  const o = obj(v, "comparison");
  return {
    status: str(o.status, "comparison status"),
    problem: text(o.problem, "problem"),
    datapacks: opt(o.datapacks, emptyList, readList, "datapacks"),
    own: opt(o.own, emptyList, readList, "own"),
    selected: text(o.selected, "selected"),
    loading: opt(o.loading, false, bool, "loading"),
    shown: opt(o.shown, false, bool, "shown"),
    loadProblem: text(o.loadProblem, "loadProblem"),
  };
}

export function readOverlayState(v: unknown): OverlayState {
  const o = obj(v, "overlay state");
  const session = o.session === undefined || o.session === null ? null : obj(o.session, "session");
  const shared = opt(o.shared, {}, obj, "shared");
  return {
    enabled: bool(o.enabled, "enabled"),
    editMode: opt(o.editMode, false, bool, "editMode"),
    status: str(o.status, "status"),
    problem: text(o.problem, "problem"),
    session: session
      ? {
          sim: text(session.sim, "sim"),
          carName: text(session.carName, "carName"),
          trackName: text(session.trackName, "trackName"),
        }
      : null,
    widgets: opt(o.widgets, [], (x, w) => arr(x, w, readWidget), "widgets"),
    shared: {
      settings: readSettings(shared.settings, "shared settings"),
      values: readValues(shared.values, "shared values"),
    },
    comparison: opt(
      o.comparison,
      {
        status: "unsupported",
        problem: "",
        datapacks: emptyList,
        own: emptyList,
        selected: "",
        loading: false,
        shown: false,
        loadProblem: "",
      },
      readComparison,
      "comparison",
    ),
  };
}
