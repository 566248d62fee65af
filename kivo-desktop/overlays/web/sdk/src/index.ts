// The page library as widgets see it.
export type { Kivo } from "./kivo";
export type { WidgetContext, WidgetSettings, SettingValue } from "./context";
export type { Subscription } from "./telemetry";
export type { HistorySamples, HistoryWindow, RecordedLap, RecordedLaps } from "./history";
export type { ReferenceLap, ReferenceSample } from "./reference";
export type { Session, Timeline, TrackLayout, TrackSection, ReferenceLapInfo, Preferences } from "./types";
export { LAP_CONTACT, LAP_INCOMPLETE, LAP_IN_LAP, LAP_OFF_TRACK, LAP_OUT_LAP } from "./types";
export { DrawList, Layer, ImageAsset, Plot, type ShapeStyle, type ArcStyle, type PlotOptions } from "./draw/drawlist";
export { withAlpha, cssColor, type Color } from "./draw/color";
