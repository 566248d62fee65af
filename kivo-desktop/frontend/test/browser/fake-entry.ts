// The fake runtime as the page sees it: `window.kivo`, answering from the
// signed-in scenario, with `window.kivoFake` for the test to steer it. A test
// sets `window.kivoScenario` (an init script) to change answers before load.
import { FakeRuntime } from "../support/fake-runtime";
import { signedIn } from "../support/scenario";

interface Scenario {
  answers?: Record<string, unknown>;
  failures?: Record<string, string>;
  // Methods that never answer.
  hang?: string[];
}

declare global {
  interface Window {
    kivoScenario?: Scenario;
    kivoFake: FakeRuntime;
  }
}

const rt = signedIn();
const s = window.kivoScenario ?? {};
for (const [name, value] of Object.entries(s.answers ?? {})) rt.answer(name, value);
for (const [name, text] of Object.entries(s.failures ?? {})) rt.fail(name, text);
for (const name of s.hang ?? []) rt.handle(name, () => new Promise(() => {}));

window.kivoFake = rt;
window.kivo = Object.freeze({
  call: rt.call.bind(rt),
  on: rt.on.bind(rt),
  openURL: rt.openURL.bind(rt),
  openFile: rt.openFile.bind(rt),
  clipboard: rt.clipboard,
});
