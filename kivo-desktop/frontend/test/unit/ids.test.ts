import { describe, expect, it } from "vitest";
import { fnv1a32, Methods } from "../../src/runtime/ids";

describe("bound method ids", () => {
  it.each([
    ["", 0x811c9dc5],
    ["a", 0xe40c292c],
    ["foobar", 0xbf9cf968],
    ["main.Service.SignIn", 0xa4d5cceb],
  ])("FNV-1a of %j", (text, id) => {
    expect(fnv1a32(text)).toBe(id);
  });

  it("hashes the UTF-8 bytes, not UTF-16 code units", () => {
    // "é" is 0xC3 0xA9 in UTF-8.
    let h = 0x811c9dc5;
    for (const b of [0xc3, 0xa9]) h = Math.imul(h ^ b, 0x01000193) >>> 0;
    expect(fnv1a32("é")).toBe(h);
  });

  it("gives every method its own id", () => {
    const names = Object.values(Methods).flatMap((g) => Object.values(g));
    expect(new Set(names.map(fnv1a32)).size).toBe(names.length);
    expect(Methods.overlays.GetOverlayState).toBe("kivo-desktop/pkg/overlays.Bindings.GetOverlayState");
  });
});
