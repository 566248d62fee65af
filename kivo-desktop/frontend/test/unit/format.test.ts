import { describe, expect, it } from "vitest";
import {
  downloadType,
  initials,
  longDate,
  mismatchText,
  shortDate,
  simName,
  splitLabel,
  weatherValue,
  windDirection,
} from "../../src/format";
import { pretty, segments } from "../../src/template";

describe("weather values", () => {
  it.each([
    ["weatherType", 1, "Static"],
    ["weatherType", 5, "Generated, dynamic sky"],
    ["weatherType", 8, "Dynamic"],
    ["weatherType", 9, "Unknown (9)"],
    ["skies", 2, "Partly cloudy"],
    ["skies", 0, "Unknown (0)"],
    ["rubber", 9, "Carried over"],
    ["rubber", 4, "Moderately low usage"],
    ["dynamicTrack", 2, "On"],
    ["trackCleanup", 1, "Off"],
    ["airTemp", 21.46, "21.5 °C"],
    ["relativeHumidity", 0.554, "55 %"],
    ["fogLevel", 0, "0 %"],
    ["windVel", 2.5, "9.0 km/h"],
    ["windDir", Math.PI / 2, "E"],
    ["windDir", 1.6, "92°"],
    ["windDir", 0, "N"],
    ["windDir", (315.4 * Math.PI) / 180, "NW"],
    ["windDir", (359.4 * Math.PI) / 180, "359°"],
    ["windDir", -Math.PI / 2, "W"],
    ["simDate", 1773324300, "12 Mar 2026, 14:05"],
    ["airTemp", null, "Not recorded"],
  ])("%s %s → %s", (field, value, text) => {
    expect(weatherValue(field, value as number | null)).toBe(text);
  });

  it("names a compass point only within half a degree", () => {
    expect(windDirection((45.5 * Math.PI) / 180)).toBe("NE");
    expect(windDirection((45.6 * Math.PI) / 180)).toBe("46°");
  });
});

describe("mismatch reasons", () => {
  const f = (field: string, session: number | null, lap: number | null, same = false) => ({
    field,
    session,
    lap,
    same,
  });
  it.each([
    [["unrealistic", "differs"], [], "Generated or realistic weather: a comparison won't be like for like."],
    [["notStatic"], [], "The weather isn't static, so it changes through the session."],
    [["differs"], [f("weatherType", 1, 2), f("airTemp", 20, 18)], "Different air temperature."],
    [
      ["differs"],
      [f("airTemp", 20, 18), f("skies", 1, 2), f("windVel", 1, 2)],
      "Different air temperature, skies and wind speed.",
    ],
    [["differs"], [f("airTemp", 20, null), f("weatherType", 1, 2)], "The weather is set up differently."],
    [["notRecorded"], [], "Some of the weather wasn't recorded, so it can't be compared."],
  ])("%j", (reasons, fields, text) => {
    expect(mismatchText({ reasons, fields })).toBe(text);
  });
});

describe("labels and dates", () => {
  it.each([
    ["Ada Lovelace Byron", "AL"],
    ["  ada  ", "A"],
    ["", ""],
  ])("initials of %j", (name, text) => expect(initials(name)).toBe(text));

  it.each([
    ["a/b/Spa.STO", "Setup"],
    ["x.blap", "Lapfile"],
    ["x.OLAP", "Lapfile"],
    ["x.rpy", "Replay"],
    ["x.zip", "File"],
    ["", "File"],
  ])("download type of %j", (path, type) => expect(downloadType(path)).toBe(type));

  it.each([
    ["iracing", "iRacing"],
    ["rf2", "rF2 / LMU"],
    ["rennsport", "Rennsport"],
    ["other", "other"],
  ])("sim name of %s", (id, name) => expect(simName(id)).toBe(name));

  it("splits a lap label at its last separator", () => {
    expect(splitLabel("Coach · GT3 · 2:17.842")).toEqual({ name: "Coach · GT3", time: "2:17.842" });
    expect(splitLabel("Plain")).toEqual({ name: "Plain", time: "" });
  });

  it("writes dates day first, in UTC", () => {
    expect(longDate(1767312000)).toBe("2 January 2026");
    expect(longDate(0)).toBe("Not recorded");
    const now = Date.UTC(2026, 5, 1);
    expect(shortDate(1767312000, now)).toBe("2 Jan");
    expect(shortDate(1735776000, now)).toBe("2 Jan 2025");
  });
});

describe("folder templates", () => {
  it("splits placeholders from text and shows them as labels", () => {
    expect(segments("a{{.TrackName}}b{{.Nope}}")).toEqual([
      { text: "a" },
      { token: "{{.TrackName}}", label: "Track Name" },
      { text: "b{{.Nope}}" },
    ]);
    expect(pretty("Tilv/{{.SeasonName}}/{{.CarPath}}")).toBe("Tilv/‹Season›/‹Car Path›");
  });
});
