// The stage on the real windowless browser, on an Xvfb of the test's own:
// frames of a translucent page whose content changes show exactly the page's
// newest pixels, never an update blended over the last, each frame a page
// draws reaches the window, a page that stopped changing presents nothing,
// and a page that changes one small box copies and presents that box alone,
// and a page that names the area it draws in
// is composited there alone, at its own coordinates, takes the pointer
// there, shows it there once it stands still (grown back over all of it
// too), and keeps showing frames while it names a new area every frame; a
// page that changes one box and then another shows both, and never what it
// draws outside its area; a window beside one that outgrows the page twice
// in a row is shown whole, and while windows are resized, hidden and shown,
// none shows another's pixels. A page whose renderer ends comes back as
// translucent as it was, at its own address whatever it named since; a
// widget never takes the stage's place, and a document message the page
// writes itself counts for nothing. Qt WebEngine draws with no GL driver
// loaded, the engines' inspector variables, inherited from the environment,
// open no inspector (nothing in the test's process tree listens), and Qt's
// widget holds its renderings where the engine looks for them. A page that
// floods its console adds only its budget to the log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_stage.h"
#include "cef/cef.h"
#include "cef_host.h"
#include "console_budget.h"
#include "d3d/software.h"
#include "gpu_device.h"
#include "log.h"
#include "overlay_window.h"
#include "pkg/base/mutex.h"
#include "test_support.h"
#include "text.h"
#include "win32/testing/xvfb.h"

namespace kivo::overlay_host {
namespace {

namespace fs = std::filesystem;

// A half-transparent box that moves every frame and one beside it whose
// alpha swings between 0.2 and 0.6; after kSteps frames the page stands still.
// Blended over the last update, a pixel the box leaves keeps its alpha and
// one it stays on grows to 0.75; the swinging box reaches 0.68 or 0.84.
constexpr int kSteps = 90;  // as the page has it
// A lone window's slot starts this far into the page, right of the layout
// mark's column: the one-window pages below draw from there.
static_assert(kSlotsLeft == 5);
constexpr char kPage[] =
    R"html(<!doctype html><body style="margin:0;position:absolute;left:5px;top:0;background:transparent">
<div id="m" style="position:absolute;top:10px;left:0;width:40px;height:40px;background:rgba(0,0,255,0.5)"></div>
<div id="s" style="position:absolute;top:100px;left:20px;width:40px;height:40px;background:rgba(255,0,0,0.2)"></div>
<script>
let step = 0;
function frame() {
  m.style.left = (step * 3) % 260 + "px";
  s.style.background = step % 2 ? "rgba(255,0,0,0.6)" : "rgba(255,0,0,0.2)";
  if (++step <= 90) requestAnimationFrame(frame);
}
frame();
</script>)html";

// A translucent panel that stands still and a small box in it whose alpha
// swings between 0.2 and 0.6 for 300 frames (long enough for a slow start).
constexpr int kBoxX = 200, kBoxY = 60, kBoxSize = 12;
constexpr char kBoxPage[] =
    R"html(<!doctype html><body style="margin:0;position:absolute;left:5px;top:0;background:transparent">
<div style="position:absolute;left:0;top:0;width:320px;height:180px;background:rgba(0,128,0,0.4)"></div>
<div id="b" style="position:absolute;left:200px;top:60px;width:12px;height:12px;background:rgba(255,0,0,0.2)"></div>
<script>
let step = 0;
function frame() {
  b.style.background = step % 2 ? "rgba(255,0,0,0.6)" : "rgba(255,0,0,0.2)";
  if (++step <= 300) requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
</script>)html";

// A translucent panel with a swinging box in it, at (120, 50) in the
// window's slot of the 448x256 page, and a square outside it at (10, 10); a press on the panel
// makes it more opaque. The pages differ in when they name where they draw.
constexpr int kPanelX = 120, kPanelY = 50, kPanelW = 160, kPanelH = 100;
constexpr char kAreaBody[] =
    R"html(<!doctype html><body style="margin:0;position:absolute;left:5px;top:0;background:transparent">
<div id="p" style="position:absolute;left:120px;top:50px;width:160px;height:100px;background:rgba(0,128,0,0.4)">
<div id="b" style="position:absolute;left:80px;top:40px;width:12px;height:12px;background:rgba(255,0,0,0.2)"></div></div>
<div style="position:absolute;left:10px;top:10px;width:40px;height:40px;background:rgba(0,0,255,0.5)"></div>
<script>
document.documentElement.style.width = "448px";
document.documentElement.style.height = "256px";
p.addEventListener("mousedown", () => { p.style.background = "rgba(0,128,0,0.8)"; });
let step = 0;
function frame() {
  b.style.background = step % 2 ? "rgba(255,0,0,0.6)" : "rgba(255,0,0,0.2)";
  ++step;
)html";
// After 20 frames the panel alone (measured, in fractions of a pixel), after
// 240 all of the page again.
constexpr char kAreaSteps[] = R"html(  if (step === 20) kivoDrawnArea(124.6, 49.6, 160.7, 100.7);
  if (step === 240) kivoDrawnArea(0, 0, 448, 256);
  if (step <= 400) requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
</script>)html";
// From frame 20 a new area every frame, the panel alone or a margin around it
// (as a window resized by dragging lays the stage out anew at each step),
// until a press on the panel lets go; then all of the page again. How many
// frames a move takes depends on the machine's load, so the press, not a
// count of frames, ends the drag.
constexpr char kAreasSteps[] = R"html(  if (step >= 20 && !released)
    step % 2 ? kivoDrawnArea(125, 50, 160, 100) : kivoDrawnArea(115, 40, 180, 120);
  if (released && step === released + 1) kivoDrawnArea(0, 0, 448, 256);
  if (!released || step <= released + 160) requestAnimationFrame(frame);
}
let released = 0;
p.addEventListener("mousedown", () => { released = released || step; });
requestAnimationFrame(frame);
</script>)html";
// The panel alone from the second frame on, named in its last change: the
// page stands still from there; the second page then replaces its
// requestAnimationFrame with one that never calls back, the third its
// scrollTo with one that does nothing. The fourth names all of the page
// again at its 30th frame and stands still from there: the view grows back
// over the square.
constexpr char kStillAreaSteps[] = R"html(  if (step === 2) kivoDrawnArea(125, 50, 160, 100);
  if (step < 2) requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
</script>)html";
constexpr char kStillAreaNoFramesSteps[] = R"html(  if (step === 2) {
    kivoDrawnArea(125, 50, 160, 100);
    window.requestAnimationFrame = () => 0;
  }
  if (step < 2) requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
</script>)html";
constexpr char kStillAreaNoScrollSteps[] = R"html(  if (step === 2) {
    window.scrollTo = () => {};
    kivoDrawnArea(125, 50, 160, 100);
  }
  if (step < 2) requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
</script>)html";
constexpr char kStillAreaGrownSteps[] = R"html(  if (step === 2) kivoDrawnArea(125, 50, 160, 100);
  if (step === 30) kivoDrawnArea(0, 0, 448, 256);
  if (step < 30) requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
</script>)html";

// The panel of the area pages, named as the area once the page runs, with a
// box at two of its corners: the first turns more opaque after 40 frames,
// the second 40 frames later, then the page stands still. After the first
// change a square appears outside the area.
constexpr int kFirstX = 10, kFirstY = 10, kSecondX = 138, kSecondY = 78;
constexpr char kBoxesPage[] =
    R"html(<!doctype html><body style="margin:0;position:absolute;left:5px;top:0;background:transparent">
<div style="position:absolute;left:120px;top:50px;width:160px;height:100px;background:rgba(0,128,0,0.4)">
<div id="f" style="position:absolute;left:10px;top:10px;width:12px;height:12px;background:rgba(255,0,0,0.2)"></div>
<div id="g" style="position:absolute;left:138px;top:78px;width:12px;height:12px;background:rgba(255,0,0,0.2)"></div></div>
<div id="q" style="display:none;position:absolute;left:10px;top:10px;width:40px;height:40px;background:rgba(0,0,255,0.5)"></div>
<script>
document.documentElement.style.width = "448px";
document.documentElement.style.height = "256px";
kivoDrawnArea(125, 50, 160, 100);
let step = 0;
function frame() {
  if (step === 40) f.style.background = "rgba(255,0,0,0.6)";
  if (step === 50) q.style.display = "block";
  if (step === 80) g.style.background = "rgba(255,0,0,0.6)";
  if (++step <= 80) requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
</script>)html";

// An opaque square whose red is a count, from 1 to kCounts, one more every
// third animation frame: each count is drawn in frames of its own.
constexpr int kCounts = 60;
constexpr int kCountX = 10, kCountY = 10;
constexpr char kCountPage[] =
    R"html(<!doctype html><body style="margin:0;position:absolute;left:5px;top:0;background:transparent">
<div id="c" style="position:absolute;left:10px;top:10px;width:20px;height:20px"></div>
<script>
let frame = 0;
function tick() {
  if (frame % 3 === 0) c.style.background = `rgb(${frame / 3 + 1},0,0)`;
  if (++frame < 180) requestAnimationFrame(tick);
}
requestAnimationFrame(tick);
</script>)html";

// One translucent fill over a page wider than any the stage makes.
constexpr char kFillPage[] = R"html(<!doctype html><body style="margin:0;background:transparent">
<div style="position:absolute;left:0;top:0;width:2048px;height:512px;background:rgba(0,128,0,0.4)"></div>
<script>
let step = 0;
function frame() {
  kivoDrawnArea(0, 0, 4096, 180);
  if (++step <= 2000) requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
</script>)html";

// The stage's side of a layout, as the stage page does it: each window's
// slot filled with its own opaque colour (a blue, c red), the drawn area
// named and the layout's number marked, all in the task that got it.
constexpr char kSlotsPage[] = R"html(<!doctype html><body style="margin:0;background:transparent">
<script>
const colours = {a: "rgb(0,0,255)", c: "rgb(255,0,0)"};
const boxes = {};
const mark = document.createElement("div");
mark.style.cssText = "position:absolute;width:1px;height:2px";
mark.innerHTML = "<div style='width:1px;height:1px'></div><div style='width:1px;height:1px'></div>";
document.body.appendChild(mark);
function layout(m) {
  document.documentElement.style.width = m.width + "px";
  document.documentElement.style.height = m.height + "px";
  let x0 = m.mark.x, y0 = m.mark.y, x1 = x0 + 1, y1 = y0 + 2;
  for (const id in boxes) boxes[id].style.display = "none";
  for (const w of m.widgets) {
    const box = boxes[w.instance] ??= document.body.appendChild(document.createElement("div"));
    box.style.cssText = `position:absolute;left:${w.x}px;top:${w.y}px;width:${w.width}px;height:${w.height}px;` +
        `background:${colours[w.instance]}`;
    x0 = Math.min(x0, w.x), y0 = Math.min(y0, w.y);
    x1 = Math.max(x1, w.x + w.width), y1 = Math.max(y1, w.y + w.height);
  }
  kivoDrawnArea(x0, y0, x1 - x0, y1 - y0);
  const n = m.number, r = (n >> 16) & 255, g = (n >> 8) & 255, b = n & 255;
  mark.style.left = m.mark.x + "px";
  mark.style.top = m.mark.y + "px";
  mark.children[0].style.background = `rgb(${r},${g},${b})`;
  mark.children[1].style.background = `rgb(${255 - r},${255 - g},${255 - b})`;
}
kivoQuery({request: JSON.stringify({type: "marks"}), onSuccess: () => {}, onFailure: () => {}});
kivoQuery({request: JSON.stringify({type: "stage"}), persistent: true,
           onSuccess: (text) => { const m = JSON.parse(text); if (m.type === "layout") layout(m); },
           onFailure: () => {}});
</script>)html";

// The stage's document, where the widgets run, tries once to leave for
// another document (the try named by the address's query; the window's name
// keeps that it tried), then says it runs; a frame of its own tries the same
// on the stage. A widget's own document is one of the stage's files.
constexpr char kLeavingPage[] = R"html(<!doctype html><body style="margin:0;background:transparent">
<script>
const to = new URLSearchParams(location.search).get("to");
const tries = {
  own: () => { location.href = "own.html"; },
  blank: () => { location.href = "about:blank"; },
  data: () => { location.href = "data:text/html,away"; },
  script: () => { location.href = "javascript:'<p>away'"; },
  self: () => { open("about:blank", "_self"); },
  form: () => { const f = document.createElement("form"); f.action = "about:blank"; f.target = "_top";
                document.body.append(f); f.submit(); },
  frame: () => { const f = document.createElement("iframe");
                 f.srcdoc = "<script>top.location.href = 'about:blank';<" + "/script>"; document.body.append(f); },
  download: () => { location.href = "away.bin";
                    setTimeout(() => { location.href = "javascript:'<p>away'"; }, 1000); },
};
const runs = () => console.log("the stage runs after " + to);
if (window.name === to) {
  runs();
} else {
  window.name = to;
  setTimeout(() => { tries[to](); setTimeout(runs, 1500); }, 200);
}
</script>)html";

// A widget's own document, which never says it runs the stage.
constexpr char kOwnPage[] = R"html(<!doctype html><body><script>
console.log("a widget's own document runs at " + location.pathname);
</script>)html";

// The box page, which says where it runs and then names another of the
// stage's files as its address (a history entry of its own).
constexpr char kPushing[] = R"html(<script>
console.log("the stage runs at " + location.pathname);
history.pushState(null, "", "own.html");
console.log("the stage pushed " + location.pathname);
</script>)html";

// The engine's channel as a new frame of the document reaches it: the
// message handler on WebKit, the prompt on Qt (the page script, which
// replaces it, does not run in a frame's first empty document).
constexpr char kFrameChannel[] = R"html(<!doctype html><body style="margin:0;background:transparent"><script>
const frameChannel = () => {
  const f = document.createElement("iframe");
  document.body.append(f);
  const c = f.contentWindow;
  return (m) => c.webkit ? c.webkit.messageHandlers.kivo.postMessage(m) : c.prompt("kivo-engine", JSON.stringify(m));
};
</script>
)html";

// The document asks for window a's width of 330, then a frame of its own
// writes to the engine's channel itself, asking for 400.
constexpr char kChildPage[] = R"html(<script>
kivoQuery({request: JSON.stringify({type: "requestSize", instance: "a", width: 330, height: 180}),
           onSuccess: () => {}, onFailure: () => {}});
const m = {op: "query", seq: 1, key: "", persistent: false,
           request: JSON.stringify({type: "requestSize", instance: "a", width: 400, height: 180})};
setTimeout(() => { frameChannel()(m); console.log("the frame asked"); }, 300);
</script>)html";

// The document says it loaded, then writes a document message of its own
// to the engine's channel, from itself where it can (WebKit) and from a
// frame; once the engine has it, it says so, and a second later that it
// still runs.
constexpr char kForgingPage[] = R"html(<script>
console.log("the forging page loaded");
const forged = {op: "document", url: location.href, key: "forged"};
const roads = [];
if (window.webkit) {
  webkit.messageHandlers.kivo.postMessage(forged);
  roads.push("itself");
}
frameChannel()(forged);
roads.push("a frame");
console.log("forged from " + roads.join(" and "));
setTimeout(() => console.log("the forging page still runs"), 1000);
</script>)html";

// The document floods the channel: persistent queries, then single ones,
// each lot at once, then one more a second later; it says how many were
// taken, and how long the flood took.
constexpr char kFloodPage[] = R"html(<!doctype html><body style="margin:0;background:transparent">
<script>
const marks = JSON.stringify({type: "marks"});
const ask = (persistent, n) => new Promise((resolve) => {
  let ok = 0, refused = 0;
  for (let i = 0; i < n; ++i)
    kivoQuery({request: marks, persistent,
               onSuccess: () => { if (++ok + refused === n) resolve([ok, refused]); },
               onFailure: () => { if (ok + ++refused === n) resolve([ok, refused]); }});
});
(async () => {
  const start = performance.now();
  const [held, refusedHeld] = await ask(true, 2000);
  const [single, refusedSingle] = await ask(false, 2000);
  const ms = Math.ceil(performance.now() - start);
  await new Promise((r) => setTimeout(r, 1000));
  const [later] = await ask(false, 1);
  console.log(`flood: held ${held}, refused ${refusedHeld}; single ${single}, refused ${refusedSingle} ` +
              `in ${ms} ms; later ${later}`);
})();
</script>)html";

// A script that floods the console for a second; the page's own script (a
// source of its own, whose lines the flood leaves room for) then says how
// many lines it wrote.
constexpr char kConsoleFloodPage[] = R"html(<!doctype html><body><script src="noisy.js"></script>
<script>setTimeout(() => console.log("console flood over: " + floodLines + " lines"), 1500);</script>)html";
constexpr char kNoisyScript[] = R"js(var floodLines = 0;
const end = performance.now() + 1000;
while (performance.now() < end) console.warn("flood line " + floodLines++);
)js";

// A loopback port free now: 0 when none.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t size = sizeof address;
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (fd >= 0) close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// Whether something on 127.0.0.1 takes connections at the port.
bool Listens(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  const bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return connected;
}

class EnginePaint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("kivo-engine-paint-" + std::to_string(getpid())));
    fs::create_directories(*root_ / "bin");
    fs::create_directories(*root_ / "web/stage");
    fs::create_directories(*root_ / "home");
    // All before the runtime's threads start: setenv races their getenv.
    setenv("KIVO_OVERLAY_HANDOVER", "pixels", 1);
    setenv("HOME", (*root_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (*root_ / "home").c_str(), 1);
    // Ways the environment could ask an engine for its inspector, each on a
    // port of its own; the host, not asked, opens none. An engine heeds only
    // the first it finds of its own, so KIVO_TEST_INSPECTOR_FALLBACKS=1 leaves
    // out those it reads first.
    inspector_ports_ = new std::map<std::string, int>;
    const bool fallbacks = std::getenv("KIVO_TEST_INSPECTOR_FALLBACKS") != nullptr;
    for (const char* name :
         fallbacks ? std::vector<const char*>{"QTWEBENGINE_REMOTE_DEBUGGING", "WEBKIT_INSPECTOR_SERVER"}
                   : std::vector<const char*>{"QTWEBENGINE_CHROMIUM_FLAGS", "WEBKIT_INSPECTOR_HTTP_SERVER"})
      (*inspector_ports_)[name] = FreePort();
    // Chromium's switches as KIVO_TEST_CHROMIUM_FLAGS spells them, PORT
    // standing for the port.
    const char* spelling = std::getenv("KIVO_TEST_CHROMIUM_FLAGS");
    for (const auto& [name, port] : *inspector_ports_) {
      std::string value = name == "QTWEBENGINE_CHROMIUM_FLAGS" ? (spelling ? spelling : "--remote-debugging-port=PORT")
                                                               : "127.0.0.1:PORT";
      value.replace(value.find("PORT"), 4, std::to_string(port));
      setenv(name.c_str(), value.c_str(), 1);
    }
    cef::CefPrepareEnvironment();
    std::ofstream(*root_ / "bin" / kHelperFileName);
    std::ofstream(*root_ / "web/stage/translucent.html") << kPage;
    std::ofstream(*root_ / "web/stage/box.html") << kBoxPage;
    std::ofstream(*root_ / "web/stage/area.html") << kAreaBody << kAreaSteps;
    std::ofstream(*root_ / "web/stage/areas.html") << kAreaBody << kAreasSteps;
    std::ofstream(*root_ / "web/stage/still-area.html") << kAreaBody << kStillAreaSteps;
    std::ofstream(*root_ / "web/stage/still-area-no-frames.html") << kAreaBody << kStillAreaNoFramesSteps;
    std::ofstream(*root_ / "web/stage/still-area-no-scroll.html") << kAreaBody << kStillAreaNoScrollSteps;
    std::ofstream(*root_ / "web/stage/still-area-grown.html") << kAreaBody << kStillAreaGrownSteps;
    std::ofstream(*root_ / "web/stage/fill.html") << kFillPage;
    std::ofstream(*root_ / "web/stage/count.html") << kCountPage;
    std::ofstream(*root_ / "web/stage/boxes.html") << kBoxesPage;
    std::ofstream(*root_ / "web/stage/slots.html") << kSlotsPage;
    std::ofstream(*root_ / "web/stage/leaving.html") << kLeavingPage;
    std::ofstream(*root_ / "web/stage/own.html") << kOwnPage;
    std::ofstream(*root_ / "web/stage/pushing.html") << kBoxPage << kPushing;
    std::ofstream(*root_ / "web/stage/child.html") << kFrameChannel << kChildPage;
    std::ofstream(*root_ / "web/stage/forging.html") << kFrameChannel << kForgingPage;
    std::ofstream(*root_ / "web/stage/away.bin") << "away";  // served as a download
    std::ofstream(*root_ / "web/stage/flood.html") << kFloodPage;
    std::ofstream(*root_ / "web/stage/console-flood.html") << kConsoleFloodPage;
    std::ofstream(*root_ / "web/stage/noisy.js") << kNoisyScript;
    unsetenv("WAYLAND_DISPLAY");
    xvfb_ = new win32::testing::Xvfb;
    runtime_ = new CefHost;
    LogCapture log;
    ready_ = xvfb_->Start(error_, 1280, 1024) &&
             runtime_->Initialize({Utf8ToUtf16((*root_ / "bin").string()), Utf8ToUtf16((*root_ / "web").string()),
                                   Utf8ToUtf16((*root_ / "cache").string()), 50123, false});
    startup_ = new std::vector<std::string>(log.Messages());
  }
  static void TearDownTestSuite() {
    // The runtime's shutdown ends its UI thread and joins it: none is left
    // (one it cannot end would end the run, failing, with 1).
    const int ui = ready_ ? UiThreadId() : 0;
    runtime_->Shutdown(1);
    if (ui > 0) {
      EXPECT_FALSE(fs::exists("/proc/self/task/" + std::to_string(ui))) << "the UI thread outlived the shutdown";
    }
    ReleaseGpuDevice();
    delete runtime_;
    delete xvfb_;
    fs::remove_all(*root_);
    delete root_;
    delete inspector_ports_;
    delete startup_;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "no Xvfb (" << error_ << ") or no browser runtime"; }
  void TearDown() override {
    stage_.reset();
    window_.reset();
    second_.reset();
  }

  // The kernel's id of the runtime's UI thread, or 0 when it does not answer.
  static int UiThreadId() {
    struct Ask final : cef::CefTask {
      std::promise<int> id;
      void Execute() override { id.set_value(static_cast<int>(gettid())); }
      IMPLEMENT_REFCOUNTING(Ask);
    };
    cef::CefRefPtr<Ask> ask(new Ask);
    std::future<int> id = ask->id.get_future();
    if (!cef::CefPostTask(cef::TID_UI, ask) || id.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return 0;
    return id.get();
  }

  // A shown 320x180 window of the widget.
  static std::unique_ptr<OverlayWindow> Shown(const std::string& widget) {
    auto window = std::make_unique<OverlayWindow>(
        ParseWidgetSpec({{"instance", widget}, {"widget", widget}, {"width", 320}, {"height", 180}}));
    window->Create();
    window->FitTo({0, 0, 1920, 1080});
    window->Show();
    return window;
  }

  // A shown window, a, and the stage open on the page (any earlier stage,
  // which holds the earlier window, closed first).
  bool Open(const std::string& page) {
    stage_.reset();
    window_ = Shown("a");
    stage_ = std::make_unique<BrowserStage>();
    return stage_->Open({window_.get()}, "kivo-widget://stage/" + page);
  }

  // Two, a and then c beside it, and the stage open on the page over both.
  bool OpenTwo(const std::string& page) {
    window_ = Shown("a");
    second_ = Shown("c");
    stage_ = std::make_unique<BrowserStage>();
    return stage_->Open({window_.get(), second_.get()}, "kivo-widget://stage/" + page);
  }

  // Hands `frame` the window's picture after every present until the page
  // stands still: 3 s without one once `frame` said the page is drawn
  // (bounded for a loaded machine).
  void EachFrame(const std::function<bool(const d3d::software::Image&)>& frame) {
    bool drawn = false;
    std::uint64_t seen = 0;
    auto last = std::chrono::steady_clock::now();
    const auto deadline = last + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           (!drawn || std::chrono::steady_clock::now() - last < std::chrono::seconds(3))) {
      const std::uint64_t now = stage_->presented();
      if (now == seen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      seen = now;
      last = std::chrono::steady_clock::now();
      drawn = frame(d3d::software::Compose(window_->hwnd(), 320, 180)) || drawn;
    }
  }

  std::unique_ptr<OverlayWindow> window_, second_;
  std::unique_ptr<BrowserStage> stage_;

  static inline fs::path* root_ = nullptr;
  static inline win32::testing::Xvfb* xvfb_ = nullptr;
  static inline std::string error_;
  static inline CefHost* runtime_ = nullptr;
  static inline bool ready_ = false;
  static inline std::map<std::string, int>* inspector_ports_ = nullptr;
  static inline std::vector<std::string>* startup_ = nullptr;  // the log's lines while the runtime started
};

bool OnQt() { return std::string(cef::CefEngineVersion()).starts_with("Qt WebEngine "); }

// Alpha of every pixel in the rectangle, counted.
std::map<int, int> Alphas(const d3d::software::Image& image, int x, int y, int w, int h) {
  std::map<int, int> count;
  for (int j = y; j < y + h; ++j)
    for (int i = x; i < x + w; ++i) ++count[static_cast<int>(image.At(i, j) >> 24)];
  return count;
}

bool Near(int alpha, int expected) { return std::abs(alpha - expected) <= 2; }

// The GL drivers mapped into this process (not the dispatch libraries every
// toolkit links), by path.
std::set<std::string> GlDrivers() {
  const std::regex driver(R"((_dri\.so|/libGLX_\w+\.so|/libEGL_\w+\.so|/libgallium))");
  std::set<std::string> drivers;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (const auto path = line.find('/'); path != std::string::npos && std::regex_search(line, driver))
      drivers.insert(line.substr(path));
  return drivers;
}

// The processes running now, each with its parent and command line.
struct Processes {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> commands;
  // Whether the process is one of this process's descendants.
  bool Descends(pid_t pid) const {
    for (int up = 0; up < 16 && pid > 1; ++up) {
      const auto parent = parents.find(pid);
      if (parent == parents.end()) return false;
      if ((pid = parent->second) == getpid()) return true;
    }
    return false;
  }
};

Processes ReadProcesses() {
  Processes p;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    const std::size_t close = stat.rfind(") ");
    if (close == std::string::npos) continue;  // ended meanwhile
    const pid_t pid = std::stoi(name);
    p.parents[pid] = std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1);
    std::ifstream command(entry.path() / "cmdline");
    p.commands[pid].assign(std::istreambuf_iterator<char>(command), {});
  }
  return p;
}

// The engines' page processes among this process's descendants: Chromium's
// renderers and WebKit's web processes.
std::vector<pid_t> PageProcesses() {
  const Processes p = ReadProcesses();
  const auto command = [&](pid_t pid) {
    const auto found = p.commands.find(pid);
    return found == p.commands.end() ? std::string() : found->second;
  };
  const auto parent = [&](pid_t pid) {
    const auto found = p.parents.find(pid);
    return found == p.parents.end() ? 0 : found->second;
  };
  // Chromium's zygote forks its renderers with its own command line. In its
  // sandbox's namespaces the zygote is itself forked by another, and forks
  // renderers; they fork nothing.
  const auto zygote = [&](pid_t pid) { return command(pid).find("--type=zygote") != std::string::npos; };
  std::set<pid_t> forking;
  for (const auto& [pid, up] : p.parents)
    if (zygote(pid) && zygote(up)) forking.insert(up);
  std::vector<pid_t> pages;
  for (const auto& [pid, line] : p.commands)
    if (((zygote(pid) && zygote(parent(pid)) && !forking.contains(pid)) ||
         line.find("/WebKitWebProcess") != std::string::npos) &&
        p.Descends(pid))
      pages.push_back(pid);
  return pages;
}

// The TCP sockets that listen, held by this process or one below it (each
// read in its own network namespace), as "pid port".
std::vector<std::string> ListeningInTree() {
  const Processes p = ReadProcesses();
  std::vector<std::string> found;
  for (const auto& [pid, parent] : p.parents) {
    if (pid != getpid() && !p.Descends(pid)) continue;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::set<std::string> sockets;
    std::error_code error;
    for (const fs::directory_entry& fd : fs::directory_iterator(proc / "fd", error))
      if (const std::string target = fs::read_symlink(fd.path(), error).string(); target.starts_with("socket:["))
        sockets.insert(target.substr(8, target.size() - 9));
    for (const char* table : {"net/tcp", "net/tcp6"}) {
      std::ifstream rows(proc / table);
      std::string row;
      std::getline(rows, row);  // the heading
      while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && sockets.contains(inode))
          found.push_back(std::to_string(pid) + " " +
                          std::to_string(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16)));
      }
    }
  }
  return found;
}

TEST_F(EnginePaint, TranslucentFramesReplaceTheLastAndAStillPagePresentsNothing) {
  ASSERT_TRUE(Open("translucent.html"));
  int frames = 0, moving = 0;
  EachFrame([&](const d3d::software::Image& image) {
    ++frames;
    // The moving box's band: the box and transparency, nothing in between.
    const auto band = Alphas(image, 0, 10, 320, 40);
    int boxed = 0;
    for (const auto& [alpha, n] : band) {
      EXPECT_TRUE(alpha == 0 || Near(alpha, 128)) << "frame " << frames << ": " << n << " pixels of alpha " << alpha;
      if (Near(alpha, 128)) boxed += n;
    }
    if (boxed > 0) {
      EXPECT_EQ(boxed, 40 * 40) << "frame " << frames << ": the box and no trail";
      ++moving;
    }
    // The swinging box: one of its two alphas, all over.
    const auto swing = Alphas(image, 20, 100, 40, 40);
    // Not drawn yet: a blank page presents once, then nothing until it draws.
    if (swing.size() == 1 && swing.begin()->first == 0) return false;
    EXPECT_EQ(swing.size(), 1u) << "frame " << frames << ": one alpha over the whole box";
    const int alpha = swing.begin()->first;
    EXPECT_TRUE(Near(alpha, 51) || Near(alpha, 153)) << "frame " << frames << ": alpha " << alpha;
    return true;
  });
  EXPECT_GT(moving, kSteps / 4) << "frames of the moving page reached the window";

  // Still: nothing presented for a second.
  const std::uint64_t still = stage_->presented();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(stage_->presented(), still) << "no frame while nothing changes";
}

// The frames the page draws reach the window in order, the host losing none,
// from the first one shown (the page's first frames may come before the host
// shows it) to the last.
TEST_F(EnginePaint, EachFrameThePageDrawsIsShown) {
  // Each present is looked at as it is made: the window polled from here
  // would miss frames whenever this thread waits for a core.
  base::Mutex mu;
  std::vector<int> counts;  // guarded by mu
  const auto count = [](std::uint32_t pixel) {
    const int red = static_cast<int>(pixel >> 16 & 0xFF);
    return (pixel >> 24) == 0xFF ? red : 0;
  };
  d3d::software::SetPresentTap([&](const d3d::software::Image& presented) {
    if (presented.width <= kCountX + 5 || presented.height <= kCountY + 5) return;
    const int red = count(presented.At(kCountX + 5, kCountY + 5));
    std::lock_guard lock(mu);
    if (red != 0 && (counts.empty() || counts.back() != red)) counts.push_back(red);
  });
  const struct Untap {
    ~Untap() { d3d::software::SetPresentTap(nullptr); }
  } untap;
  ASSERT_TRUE(Open("count.html"));
  EachFrame([&](const d3d::software::Image& image) { return count(image.At(kCountX + 5, kCountY + 5)) != 0; });
  d3d::software::SetPresentTap(nullptr);
  std::lock_guard lock(mu);
  ASSERT_FALSE(counts.empty()) << "the page was never shown";
  EXPECT_EQ(counts.back(), kCounts) << "the last count is shown";
  EXPECT_LE(counts.front(), kCounts / 4) << "the counts are shown from early on";
  // On a busy machine the engine's compositor, running late, may replace a
  // frame with the next before handing it over; a frame the host passed
  // over would be lost on every run, and most of them.
  int missed = 0;
  for (std::size_t i = 1; i < counts.size(); ++i) {
    EXPECT_GT(counts[i], counts[i - 1]) << "after " << counts[i - 1] << ", " << counts[i] << " was shown";
    EXPECT_LE(counts[i], counts[i - 1] + 2) << "after " << counts[i - 1] << ", " << counts[i] << " was shown";
    missed += std::max(0, counts[i] - counts[i - 1] - 1);
  }
  EXPECT_LE(missed, kCounts / 10) << "counts shown: " << counts.size();
}

// Pixels with a colour past their alpha: not premultiplied, they would add
// light to the game under them.
int NotPremultiplied(const d3d::software::Image& image) {
  int count = 0;
  for (std::size_t i = 0; i + 3 < image.bgra.size(); i += 4)
    count += std::max({image.bgra[i], image.bgra[i + 1], image.bgra[i + 2]}) > image.bgra[i + 3];
  return count;
}

// A page whose renderer ends is loaded again, as translucent as it was: no
// frame on the way is opaque, or lighter than its alpha (over the game). The
// engine may hand on the ended renderer's last frames and a clear one; the
// box swinging again shows the page loaded anew.
TEST_F(EnginePaint, APageWhoseRendererEndsComesBackAndNeverCoversTheGame) {
  ASSERT_TRUE(Open("box.html"));
  constexpr int kSwings = 4;
  std::vector<pid_t> ended;
  int after = 0, swings = 0;
  std::uint32_t box = 0;
  EachFrame([&](const d3d::software::Image& image) {
    if (ended.empty()) {
      if (!Near(static_cast<int>(image.At(10, 10) >> 24), 102)) return false;  // not drawn yet
      ended = PageProcesses();
      for (const pid_t pid : ended) kill(pid, SIGKILL);
      return false;  // drawn once the page is back
    }
    ++after;
    const auto alphas = Alphas(image, 0, 0, 320, 180);
    EXPECT_FALSE(alphas.contains(255)) << "frame " << after << " after the end: " << alphas.at(255)
                                       << " opaque pixels, the panel's corner " << std::hex << image.At(10, 10);
    EXPECT_EQ(NotPremultiplied(image), 0) << "frame " << after << " after the end";
    const std::uint32_t now = image.At(kBoxX + kBoxSize / 2, kBoxY + kBoxSize / 2);
    swings += after > 1 && now != box;
    box = now;
    return swings >= kSwings;
  });
  EXPECT_FALSE(ended.empty()) << "no page process found";
  EXPECT_GE(swings, kSwings) << "of " << after << " frames after the end, those that showed the box swing";
}

// The inspector has no authentication: variables the host inherited, on
// either engine, open none once a page draws.
TEST_F(EnginePaint, TheEnvironmentOpensNoInspector) {
  ASSERT_TRUE(Open("box.html"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stage_->presented() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(stage_->presented(), 0u) << "the page never drew";
  for (const auto& [name, port] : *inspector_ports_) {
    ASSERT_GT(port, 0) << name;
    EXPECT_FALSE(Listens(port)) << name << " opened an inspector on port " << port;
  }
  EXPECT_EQ(ListeningInTree(), std::vector<std::string>{}) << "listening sockets (process, port)";
  // What was left out is named, a value never.
  std::string all;
  for (const std::string& m : *startup_) all += m + "\n";
  for (const auto& [name, port] : *inspector_ports_) {
    EXPECT_EQ(all.find(std::to_string(port)), std::string::npos) << all;
    const bool engines = OnQt() == name.starts_with("QTWEBENGINE_");
    if (engines && name != "QTWEBENGINE_CHROMIUM_FLAGS") {
      EXPECT_NE(all.find(": " + name + " is left out: it opens the inspector"), std::string::npos) << all;
    }
  }
  const auto flags = inspector_ports_->find("QTWEBENGINE_CHROMIUM_FLAGS");
  if (flags == inspector_ports_->end() || !OnQt()) return;
  EXPECT_NE(all.find("Host: Qt WebEngine: the switch remote-debugging-port in QTWEBENGINE_CHROMIUM_FLAGS is left out: "
                     "it can open the inspector"),
            std::string::npos)
      << all;
}

// Qt's widget holds each rendering of the view's scene on a timer of its
// own, which the engine runs at once: found on every page that draws, or
// the engine says Qt changed under it.
TEST_F(EnginePaint, QtsHeldRenderingIsFoundAndRun) {
  if (!OnQt()) GTEST_SKIP() << "Qt WebEngine's own";
  LogCapture log;
  ASSERT_TRUE(Open("box.html"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stage_->presented() < 120 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(stage_->presented(), 120u) << "the page drew too few frames";
  for (const std::string& m : log.Messages()) EXPECT_EQ(m.find("rendering timer"), std::string::npos) << m;
}

TEST_F(EnginePaint, APageThatChangesOneSmallBoxCopiesThatBoxAlone) {
  ASSERT_TRUE(Open("box.html"));
  // Counted from the first frame that shows the page: its first frames may
  // come before it loaded.
  int frames = 0, boxOnly = 0;
  EachFrame([&](const d3d::software::Image& image) {
    const std::vector<d3d::RECT> changed = stage_->lastChanged();
    const auto panel = Alphas(image, 0, 0, 320, 50);
    EXPECT_EQ(panel.size(), 1u) << "frame " << frames << ": the panel is whole";
    if (frames == 0 && !Near(panel.begin()->first, 102)) return false;  // not drawn yet
    ++frames;
    const auto box = Alphas(image, kBoxX, kBoxY, kBoxSize, kBoxSize);
    EXPECT_EQ(box.size(), 1u) << "frame " << frames << ": one alpha over the whole box";
    // The box over the panel: 0.2 or 0.6 over 0.4 make 0.52 or 0.76.
    EXPECT_TRUE(Near(box.begin()->first, 133) || Near(box.begin()->first, 194))
        << "frame " << frames << ": alpha " << box.begin()->first;
    // In page pixels, which the window's slot starts kSlotsLeft into.
    const bool inBox = std::all_of(changed.begin(), changed.end(), [](const d3d::RECT& r) {
      constexpr int x = kSlotsLeft + kBoxX;
      return r.left >= x && r.top >= kBoxY && r.right <= x + kBoxSize && r.bottom <= kBoxY + kBoxSize;
    });
    if (inBox) ++boxOnly;
    return true;
  });
  // The first frame brings the whole page; then only the box changes.
  EXPECT_GT(boxOnly, kSteps / 4) << "of " << frames << " frames, those that changed only the box";
  EXPECT_GE(boxOnly, frames - 2) << "of " << frames << " frames, those that changed only the box";
}

// A frame of an area page, checked: the panel whole at its place with its
// box, nothing beside it, the square whole or not at all.
struct AreaFrame {
  int panel;    // the panel's alpha
  bool square;  // the square is shown
};
AreaFrame CheckAreaFrame(const d3d::software::Image& image, int frame) {
  const auto panel = Alphas(image, kPanelX, kPanelY, kPanelW, 40);
  EXPECT_EQ(panel.size(), 1u) << "frame " << frame << ": the panel is whole";
  const int alpha = panel.begin()->first;
  EXPECT_TRUE(Near(alpha, 102) || Near(alpha, 204)) << "frame " << frame << ": panel alpha " << alpha;
  const auto box = Alphas(image, kPanelX + 80, kPanelY + 40, 12, 12);
  EXPECT_EQ(box.size(), 1u) << "frame " << frame << ": one alpha over the whole box";
  const int b = box.begin()->first;
  EXPECT_TRUE(Near(b, 133) || Near(b, 194) || Near(b, 214) || Near(b, 235)) << "frame " << frame << ": box " << b;
  for (const auto& [x, y, w, h] :
       {std::array{kPanelX - 4, kPanelY - 4, kPanelW + 8, 4},
        std::array{kPanelX - 4, kPanelY + kPanelH, kPanelW + 8, 4}, std::array{kPanelX - 4, kPanelY, 4, kPanelH},
        std::array{kPanelX + kPanelW, kPanelY, 4, kPanelH}})
    EXPECT_EQ(Alphas(image, x, y, w, h), (std::map<int, int>{{0, w * h}})) << "frame " << frame << ": beside it";
  const auto outside = Alphas(image, 10, 10, 40, 40);
  EXPECT_EQ(outside.size(), 1u) << "frame " << frame << ": the square whole or not at all";
  const bool shown = Near(outside.begin()->first, 128);
  EXPECT_TRUE(shown || outside.begin()->first == 0) << "frame " << frame << ": square " << outside.begin()->first;
  return {alpha, shown};
}

// Not drawn yet: the page's first frames may come before it loaded.
bool AreaPageDrawn(const d3d::software::Image& image) {
  const auto panel = Alphas(image, kPanelX, kPanelY, kPanelW, 40);
  return panel.size() == 1 && Near(panel.begin()->first, 102);
}

TEST_F(EnginePaint, APageThatNamesWhereItDrawsIsCompositedThereAloneAtItsOwnPlace) {
  ASSERT_TRUE(Open("area.html"));
  // Phases as the frames show them: the square, then without it, the panel
  // pressed, then the square again.
  bool square = false, gone = false, pressed = false, back = false;
  int frames = 0;
  EachFrame([&](const d3d::software::Image& image) {
    if (frames == 0 && !AreaPageDrawn(image)) return false;
    const auto [alpha, shown] = CheckAreaFrame(image, ++frames);
    square = square || shown;
    if (square && !shown && !gone) {
      gone = true;
      // A press at the panel's bottom right: it reaches the panel only at
      // its page coordinates, not at the view's.
      stage_->ForwardPointer(*window_, OverlayWindow::PointerEvent::kDown, kPanelX + kPanelW - 10,
                             kPanelY + kPanelH - 10, true);
    }
    pressed = pressed || (gone && Near(alpha, 204));
    back = back || (pressed && shown);
    return true;
  });
  EXPECT_TRUE(square) << "of " << frames << " frames, one showed the square before the page named its area";
  EXPECT_TRUE(gone) << "of " << frames << " frames, one was clear outside the named area";
  EXPECT_TRUE(pressed) << "of " << frames << " frames, one showed the panel pressed";
  EXPECT_TRUE(back) << "of " << frames << " frames, one showed the square once the page named all of it";
}

TEST_F(EnginePaint, APageThatNamesWhereItDrawsAndStandsStillShowsItThere) {
  // Frames are held while the view moves over the area, and the page draws
  // nothing after: the last frame is the one taken once the move is drawn,
  // whatever the page did to its own animation frames or scrolling, and
  // shows the square only when the last area holds it.
  struct Case {
    const char* page;
    bool square;
  };
  for (const auto& [page, expected] : {Case{"still-area.html", false}, Case{"still-area-no-frames.html", false},
                                       Case{"still-area-no-scroll.html", false}, Case{"still-area-grown.html", true}}) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(Open(page));
    int frames = 0;
    bool square = true;
    EachFrame([&](const d3d::software::Image& image) {
      if (frames == 0 && !AreaPageDrawn(image)) return false;
      square = CheckAreaFrame(image, ++frames).square;
      return true;
    });
    EXPECT_GT(frames, 0) << "the page was never shown";
    EXPECT_EQ(square, expected) << "the last of " << frames << " frames, the square shown";
  }
}

TEST_F(EnginePaint, APageThatNamesANewAreaEveryFrameKeepsShowingItsFrames) {
  ASSERT_TRUE(Open("areas.html"));
  // While the page names new areas, each move holds frames for a few, but
  // they must keep reaching the window, each at its own place: held for
  // good, none comes for 3 s and the drag is never let go.
  constexpr int kDragged = 10;
  int frames = 0, gone = 0;
  bool back = false;
  EachFrame([&](const d3d::software::Image& image) {
    if (frames == 0 && !AreaPageDrawn(image)) return false;
    const bool shown = CheckAreaFrame(image, ++frames).square;
    if (!shown && ++gone == kDragged)
      stage_->ForwardPointer(*window_, OverlayWindow::PointerEvent::kDown, kPanelX + 40, kPanelY + 70, true);
    back = back || (gone >= kDragged && shown);
    return true;
  });
  EXPECT_GE(gone, kDragged) << "of " << frames << " frames, those while the page named new areas";
  EXPECT_TRUE(back) << "of " << frames << " frames, one showed the square once the page named all of it";
}

TEST_F(EnginePaint, APageThatChangesOneBoxThenAnotherShowsBothAndNothingOutsideItsArea) {
  ASSERT_TRUE(Open("boxes.html"));
  // A box's alpha over the panel: 0.2 or 0.6 over 0.4 make 0.52 or 0.76;
  // true once it shows the second.
  const auto changed = [](const d3d::software::Image& image, int x, int y, int frame) {
    const auto box = Alphas(image, kPanelX + x, kPanelY + y, 12, 12);
    EXPECT_EQ(box.size(), 1u) << "frame " << frame << ": one alpha over the whole box at " << x << ", " << y;
    const int alpha = box.begin()->first;
    EXPECT_TRUE(Near(alpha, 133) || Near(alpha, 194))
        << "frame " << frame << ": box at " << x << ", " << y << " " << alpha;
    return Near(alpha, 194);
  };
  // The panel between the boxes.
  const auto panel = [](const d3d::software::Image& image) {
    return Alphas(image, kPanelX, kPanelY + 30, kPanelW, 40);
  };
  const std::map<int, int> whole{{102, kPanelW * 40}};
  int frames = 0;
  bool first = false, second = false, between = false;
  EachFrame([&](const d3d::software::Image& image) {
    if (frames == 0 && panel(image) != whole) return false;  // not drawn yet
    ++frames;
    EXPECT_EQ(panel(image), whole) << "frame " << frames << ": the panel between the boxes";
    EXPECT_EQ(Alphas(image, 10, 10, 40, 40), (std::map<int, int>{{0, 40 * 40}}))
        << "frame " << frames << ": nothing outside the area";
    const bool f = changed(image, kFirstX, kFirstY, frames), g = changed(image, kSecondX, kSecondY, frames);
    EXPECT_TRUE(f || !first) << "frame " << frames << ": the first box went back";
    EXPECT_TRUE(g || !second) << "frame " << frames << ": the second box went back";
    EXPECT_TRUE(f || !g) << "frame " << frames << ": the second box changed before the first";
    first = first || f;
    second = second || g;
    between = between || (f && !g);
    return true;
  });
  EXPECT_TRUE(between) << "of " << frames << " frames, one showed the first box changed and the second not yet";
  EXPECT_TRUE(first && second) << "of " << frames << " frames, the last showed both boxes changed";
}

TEST_F(EnginePaint, AWindowBesideOneGrownTwiceInARowIsShownWhole) {
  ASSERT_TRUE(OpenTwo("fill.html"));
  // Pixels of the second window that are not the fill, by alpha.
  const auto missing = [&] {
    std::map<int, int> off = Alphas(d3d::software::Compose(second_->hwnd(), 320, 180), 0, 0, 320, 180);
    std::erase_if(off, [](const auto& a) { return Near(a.first, 102); });
    return off;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!missing().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(missing().empty()) << "the second window before the growth";
  // Each growth outgrows the page: c moves right, past the last page's end.
  for (int width : {600, 900}) {
    WidgetSpec spec = window_->spec();
    spec.width = width;
    window_->Update(spec);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::map<int, int> last;
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < settled) {
    last = missing();
    if (last.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string seen;
  for (const auto& [alpha, n] : last) seen += " " + std::to_string(n) + " of alpha " + std::to_string(alpha);
  EXPECT_TRUE(last.empty()) << "the second window shows beside the fill" << seen;
}

TEST_F(EnginePaint, WhileWindowsAreResizedHiddenAndShownNoneShowsAnothersPixels) {
  ASSERT_TRUE(OpenTwo("slots.html"));
  struct Seen {
    int own = 0, foreign = 0;
  };
  // A window's pixels: its own colour (a blue, c red), the other's, or clear.
  const auto look = [](OverlayWindow& w, bool blue) {
    Seen seen;
    if (!w.shown()) return seen;
    const d3d::software::Image image = d3d::software::Compose(w.hwnd(), w.pixelWidth(), w.pixelHeight());
    for (int y = 0; y < w.pixelHeight(); ++y)
      for (int x = 0; x < w.pixelWidth(); ++x) {
        const std::uint32_t p = image.At(x, y);
        if ((p >> 24) == 0) continue;
        const bool isBlue = (p & 0xFF) > ((p >> 16) & 0xFF);
        ++(isBlue == blue ? seen.own : seen.foreign);
      }
    return seen;
  };
  const auto whole = [&](OverlayWindow& w, bool blue) { return look(w, blue).own == w.pixelWidth() * w.pixelHeight(); };
  // Until both windows show their own colour whole (bounded for a loaded
  // machine), counting what either showed of the other's.
  int foreignA = 0, foreignC = 0, samples = 0;
  const auto watch = [&](std::chrono::milliseconds atLeast) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const Seen a = look(*window_, true), c = look(*second_, false);
      foreignA += a.foreign;
      foreignC += c.foreign;
      ++samples;
      const bool settled = (!window_->shown() || whole(*window_, true)) && whole(*second_, false);
      if (settled && std::chrono::steady_clock::now() - start >= atLeast) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  ASSERT_TRUE(watch(std::chrono::milliseconds(0))) << "both windows drawn";
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const auto width = [&](int w) {
    return [this, w] {
      WidgetSpec spec = window_->spec();
      spec.width = w;
      window_->Update(spec);
    };
  };
  const Change changes[] = {
      {"a narrower: c moves left", width(200)},
      {"a wider, past the page: c moves right and the page grows", width(600)},
      {"a narrower again", width(260)},
      {"a hidden: c takes its place", [this] { window_->Hide(); }},
      {"a shown: c moves back", [this] { window_->Show(); }},
      {"a at its first size", width(320)},
  };
  for (const Change& change : changes) {
    change.apply();
    EXPECT_TRUE(watch(std::chrono::milliseconds(300))) << change.name << ": the windows never showed their slots whole";
    EXPECT_EQ(foreignA, 0) << change.name << ": a showed c's pixels";
    EXPECT_EQ(foreignC, 0) << change.name << ": c showed a's pixels";
    foreignA = foreignC = 0;
  }
  EXPECT_GT(samples, 0);
  EXPECT_EQ(stage_->shownLayout(), stage_->sentLayout()) << "the frames show the last layout";
}

// A widget that navigates the stage away, to an address or a document of
// its own, is refused: the stage runs again, and each navigation the rule
// refused is logged.
TEST_F(EnginePaint, AWidgetNeverTakesTheStageAway) {
  for (const std::string to : {"own", "blank", "data", "script", "self", "form", "frame", "download"}) {
    // WebKit expects a document only once a load commits, which a download
    // never does: the road is Qt's alone, and WebKit's timing of it varies.
    if (to == "download" && !cef::CefEngineVersion().starts_with("Qt WebEngine")) continue;
    LogCapture log;
    ASSERT_TRUE(Open("leaving.html?to=" + to));
    const std::string runs = "Page: the stage runs after " + to;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log.Has(runs) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string all;
    // The download is no navigation the rule lets go: the javascript: one
    // after it (at the stage's address) comes without a navigation.
    const std::string refusal = to == "download" ? "Page: a document came without a navigation"
                                : to == "own"    ? "Stage: blocked navigation to kivo-widget://stage/own.html"
                                                 : "Stage: blocked navigation to about:";
    bool refused = false;
    for (const std::string& m : log.Messages()) {
      all += m + "\n";
      refused = refused || m.starts_with(refusal);
    }
    EXPECT_TRUE(log.Has(runs)) << to << ":\n" << all;
    // Chromium refuses a data: address itself; a javascript: address is no
    // navigation, its document is.
    if (to != "data" && to != "script") {
      EXPECT_TRUE(refused) << to << ":\n" << all;
    }
  }
}

// A page whose renderer ends is loaded again at the stage's own address,
// not at the one it named since, and draws again.
TEST_F(EnginePaint, APageWhoseRendererEndsIsLoadedAgainAtItsOwnAddress) {
  LogCapture log;
  ASSERT_TRUE(Open("pushing.html"));
  const auto until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  ASSERT_TRUE(until([&] { return log.Has("Page: the stage pushed /own.html") && stage_->presented() > 0; }))
      << "the page pushed its address and drew";
  std::vector<pid_t> ended = PageProcesses();
  ASSERT_FALSE(ended.empty()) << "no page process found";
  for (const pid_t pid : ended) kill(pid, SIGKILL);
  const std::uint64_t before = stage_->presented();
  EXPECT_TRUE(until([&] { return log.Count("Page: the stage runs at /pushing.html") == 2; }))
      << "the page was not loaded again at its own address";
  EXPECT_TRUE(until([&] { return stage_->presented() > before; })) << "nothing drawn after the reload";
  std::string all;
  for (const std::string& m : log.Messages()) all += m + "\n";
  EXPECT_FALSE(log.Has("Page: a widget's own document runs at /own.html")) << all;
}

// Until the log has `message` (bounded for a loaded machine), the window
// thread's messages handled meanwhile, those posted before the line too.
bool WaitForLine(const LogCapture& log, const std::string& message) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const bool seen = log.Has(message);
    win32::MSG msg;
    while (win32::PeekMessageW(&msg, nullptr, 0, 0, win32::PM_REMOVE)) win32::DispatchMessageW(&msg);
    if (seen || std::chrono::steady_clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A frame of another origin that writes to the engine's channel itself is
// not the document: its query never reaches the host.
TEST_F(EnginePaint, OnlyTheDocumentItselfAsksTheHost) {
  LogCapture log;
  ASSERT_TRUE(Open("child.html"));
  ASSERT_TRUE(WaitForLine(log, "Page: the frame asked"));
  EXPECT_EQ(window_->pixelWidth(), 330) << "the document's size request, and not the frame's";
}

// A document message the page writes itself, from its own script or a
// frame's, never counts as the engine's: the page is not loaded again.
TEST_F(EnginePaint, ADocumentMessageThePageWritesIsIgnored) {
  LogCapture log;
  ASSERT_TRUE(Open("forging.html"));
  ASSERT_TRUE(WaitForLine(log, "Page: the forging page still runs"));
  std::string all;
  for (const std::string& m : log.Messages()) all += m + "\n";
  const bool webkit = !cef::CefEngineVersion().starts_with("Qt WebEngine");
  EXPECT_TRUE(log.Has(webkit ? "Page: forged from itself and a frame" : "Page: forged from a frame")) << all;
  EXPECT_EQ(log.Count("Page: a document message not the engine's own was ignored"), webkit ? 2 : 1) << all;
  EXPECT_EQ(log.Count("Page: the forging page loaded"), 1) << all;
  EXPECT_FALSE(log.Has("Page: a document came without a navigation")) << all;
}

// A page that floods the channel holds a few persistent queries and is
// answered at a bounded rate, the rest refused; a second later it is
// answered again.
TEST_F(EnginePaint, APageThatFloodsTheChannelIsBounded) {
  LogCapture log;
  ASSERT_TRUE(Open("flood.html"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string line;
  while (line.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& m : log.Messages())
      if (m.starts_with("Page: flood: ")) line = m;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int held = -1, refusedHeld = -1, single = -1, refusedSingle = -1, ms = -1, later = -1;
  ASSERT_EQ(std::sscanf(line.c_str(), "Page: flood: held %d, refused %d; single %d, refused %d in %d ms; later %d",
                        &held, &refusedHeld, &single, &refusedSingle, &ms, &later),
            6)
      << line;
  EXPECT_EQ(held, 16);
  EXPECT_EQ(refusedHeld, 2000 - 16);
  // 200 at once, then 200 a second.
  EXPECT_LE(held + single, 200 + 200 * (ms + 999) / 1000) << line;
  EXPECT_GT(refusedSingle, 0) << line;
  EXPECT_EQ(later, 1);
}

// A page that floods its console adds to the log no more than its budget
// allows over the run, with a line saying how many were dropped; the file
// stays far under its bound and is the user's alone.
TEST_F(EnginePaint, APagesConsoleFloodIsBoundedInTheLog) {
  const fs::path file = *root_ / "console-flood.log";
  SetLogFile(Utf8ToUtf16(file.string()));
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Open("console-flood.html"));
  // The host's tick tells the dropped lines once the flood has been quiet.
  int written = -1, logged = 0;
  std::size_t dropped = 0;
  const auto deadline = start + std::chrono::seconds(60);
  while ((written < 0 || logged + dropped < static_cast<std::size_t>(written)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stage_->Poll();
    logged = 0;
    dropped = 0;
    for (const std::string& m : log.Messages()) {
      std::size_t n = 0;
      if (m.starts_with("Page: flood line "))
        ++logged;
      else if (std::sscanf(m.c_str(), "Page: %zu console lines from kivo-widget://stage/noisy.js dropped", &n) == 1)
        dropped += n;
      else
        std::sscanf(m.c_str(), "Page: console flood over: %d lines", &written);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stage_.reset();
  SetLogFile(u"");
  ASSERT_GT(written, 0) << "the page never said it was done";
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(logged + dropped, static_cast<std::size_t>(written)) << "every line is logged or told as dropped";
  EXPECT_LE(logged, ConsoleBudget::kPerSourceBurst + ConsoleBudget::kPerSourceRate * seconds + 1);
  EXPECT_LT(fs::file_size(file), 200u * 1024);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
}

// Software throughout: with a display whose GL the offscreen platform could
// reach, no driver is loaded for a context nothing uses (one unloaded at the
// end would leave allocations no leak suppression can name).
TEST_F(EnginePaint, QtWebEngineDrawsWithNoGlDriverLoaded) {
  if (!cef::CefEngineVersion().starts_with("Qt WebEngine")) GTEST_SKIP() << "WebKit composites on GL";
  ASSERT_TRUE(Open("translucent.html"));
  bool drawn = false;
  EachFrame(
      [&](const d3d::software::Image& image) { return drawn = drawn || Alphas(image, 20, 100, 40, 40).count(0) == 0; });
  ASSERT_TRUE(drawn) << "the page was drawn";
  std::string loaded;
  for (const std::string& path : GlDrivers()) loaded += " " + path;
  EXPECT_TRUE(loaded.empty()) << "GL drivers loaded:" << loaded;
}

}  // namespace
}  // namespace kivo::overlay_host
