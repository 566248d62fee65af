import { test } from "node:test";
import assert from "node:assert/strict";
import { FrameTrace, pageTrace, type Mark } from "../../sdk/src/frametrace";

test("the page's trace is off unless the host asks for it", () => {
  assert.equal(pageTrace(), null);
});

test("marks each frame got and, at the next draw, drawn, and sends them in one batch", async () => {
  const batches: Mark[][] = [];
  let clock = 100;
  const trace = new FrameTrace(
    (marks) => batches.push(marks),
    () => clock++,
  );
  trace.got(1.5);
  trace.got(1.516);
  trace.drawn();
  trace.drawn();
  assert.equal(batches.length, 0, "batched, not sent a frame at a time");
  await new Promise((resolve) => setTimeout(resolve, 600));
  assert.deepEqual(batches, [
    [
      ["got", 1.5, 100],
      ["got", 1.516, 101],
      ["drawn", 1.5, 102],
      ["drawn", 1.516, 103],
    ],
  ]);
});
