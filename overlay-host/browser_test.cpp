// The embedded browser's host side on the fake renderer: runtime start and
// allow-lists, the widget scheme, the application object, the helper's
// entry, and the stage's client, bridge and frame handover.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "browser_stage.h"
#include "cef/fake/fake.h"
#include "cef_host.h"
#include "console_budget.h"
#include "d3d/software.h"
#include "gpu_device.h"
#include "helper_main.h"
#include "json_helpers.h"
#include "overlay_app.h"
#include "test_support.h"
#include "text.h"
#include "win32/model.h"

namespace kivo::overlay_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Makes the parent folders first and replaces a file already there. Binary mode keeps the bytes as
// given, and the unnamed stream closes at the end of its statement, so the file is complete when
// this returns.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The fixture builds a small install under the temp folder and leaves the runtime stopped, so that
// a test can still change the environment or the files. A test then calls StartRuntime, AddWindow
// for each window and OpenStage, in that order: OpenStage hands over the windows that exist by
// then.
class BrowserTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    cef::fake::Reset();
    // Some tests set this variable and leave it set. Cleared here, the next test's stage chooses
    // its handover by itself again.
    unsetenv("KIVO_OVERLAY_HANDOVER");
    // The process id keeps test processes that run side by side apart, and also gives the re-run
    // child of the trace test a folder of its own.
    root = fs::temp_directory_path() / ("kivo-browser-test-" + std::to_string(getpid()));
    fs::remove_all(root);
    // The helper and the runtime library are empty files: the fake renderer runs neither, but a
    // start with the library gone is refused.
    WriteFile(root / "bin" / kHelperFileName, "");
    WriteFile(root / "bin" / cef::CefRuntimeLibraryPath(), "");
    WriteFile(root / "web/stage/index.html", "<!doctype html>");
    WriteFile(root / "web/stage/main.js", "export {}");
    WriteFile(root / "web/widgets/w1/main.js", "export const w = 1;");
    WriteFile(root / "web/widgets/w1/data.bin", "");
    WriteFile(root / "web/widgets/w1/noext", "x");
    // Lies one folder above web/stage, where stage/../secret.txt would land, so a path that
    // climbed out of the stage's folder would find a real file and not fail merely for want of
    // one.
    WriteFile(root / "web/secret.txt", "secret");
    // 50123 is the data server's port that the allow-list cases are written against; the same
    // number stands in the address OpenStage uses.
    host = {Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "web").string()),
            Utf8ToUtf16((root / "cache").string()), 50123, false};
  }
  // The order matters: the stage holds plain pointers to the windows and a browser of the runtime,
  // so it goes first, then the windows, then the runtime, and the files only when nothing runs on
  // them any more.
  void TearDown() override {
    stage.reset();
    windows.clear();
    runtime.Shutdown(1);
    fs::remove_all(root);
    HostTest::TearDown();
  }
  void StartRuntime() { ASSERT_TRUE(runtime.Initialize(host)); }
  // The id serves as both instance and widget name. The default 300 by 150 is what the tests' slot
  // arithmetic rests on: with kSlotsLeft at 5 and a gap of 4, a first window takes page columns 5
  // to 304 and a second one 309 to 608. The reference stays good when more windows are added,
  // since the vector holds pointers.
  OverlayWindow& AddWindow(const std::string& id, int w = 300, int h = 150) {
    WidgetSpec spec = ParseWidgetSpec({{"instance", id}, {"widget", id}, {"width", w}, {"height", h}});
    windows.push_back(std::make_unique<OverlayWindow>(spec));
    EXPECT_TRUE(windows.back()->Create());
    windows.back()->FitTo({0, 0, 1920, 1080});
    windows.back()->Show();
    return *windows.back();
  }
  // Opens a stage on the windows added so far and returns the id of the newest browser, or 0 when
  // there is none. Open returns before the browser exists; the Flush lets it arrive, so that
  // callers can use the id at once.
  int OpenStage() {
    std::vector<OverlayWindow*> list;
    for (auto& w : windows) list.push_back(w.get());
    stage = std::make_unique<BrowserStage>();
    // The token abcdef is the one the log tests search for to see that no line gives it away.
    EXPECT_TRUE(stage->Open(list, "kivo-widget://stage/index.html?port=50123&token=abcdef"));
    cef::fake::Flush();
    const auto ids = cef::fake::Browsers();
    return ids.empty() ? 0 : ids.back();
  }

  fs::path root;
  Host host;
  CefHost runtime;
  std::vector<std::unique_ptr<OverlayWindow>> windows;
  // Declared after the windows and the runtime, so that it is destroyed before them even if
  // TearDown did not reset it.
  std::unique_ptr<BrowserStage> stage;
};

// The page shows the stage's own document alone, at the address the stage
// was opened at, whole: a widget's files, the stage's folder and the data
// server are loads at most.
TEST_F(BrowserTest, OnlyTheStagesOwnDocumentIsShownAndLoadsKeepToTheAllowList) {
  StartRuntime();
  AddWindow("a");
  const int b = OpenStage();
  // The address is taken from the browser request rather than written out, because the stage may
  // append to what Open was given, as it does with &trace=1 when tracing. The local name hides the
  // fixture's stage member in this test.
  const std::string stage = cef::fake::Requests().back().url;
  ASSERT_TRUE(stage.starts_with("kivo-widget://stage/index.html?port=50123&token=abcdef")) << stage;
  // Two rules are checked side by side: navigation wants the stage's exact address, requests go by
  // the allow-list. Thus the address with &port=1 added may be loaded but not shown. The near
  // misses matter most: port 501234 begins with 50123, stage.evil begins with stage, the scheme in
  // capitals does not count as the same, and the bare host without a slash is refused.
  struct Case {
    std::string address;
    bool navigation;
    bool request;
  } cases[] = {
      {stage, true, true},
      {stage + "&port=1", false, true},
      {"kivo-widget://stage/widgets/w1/index.html", false, true},
      {"kivo-widget://stage/", false, true},
      {"kivo-widget://stage", false, false},
      {"kivo-widget://other/index.html", false, false},
      {"kivo-widget://stage.evil/x", false, false},
      {"KIVO-WIDGET://stage/index.html", false, false},
      {"devtools://devtools/x", false, true},
      {"devtools:/x", false, false},
      {"ws://127.0.0.1:50123/ws?token=t", false, true},
      {"ws://127.0.0.1:50124/ws", false, false},
      {"ws://127.0.0.1:501234/ws", false, false},
      {"ws://localhost:50123/ws", false, false},
      {"wss://127.0.0.1:50123/ws", false, false},
      {"http://127.0.0.1:50123/", false, false},
      {"file:///etc/passwd", false, false},
      {"data:text/html,<b>x</b>", false, false},
      {"blob:kivo-widget://stage/1234", false, false},
      {"https://example.com/", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cef::fake::Navigate(b, c.address), c.navigation) << c.address;
    EXPECT_EQ(IsAllowedRequest(c.address), c.request) << c.address;
  }
  // Asked after every refused navigation, this shows that none of them replaced the document.
  EXPECT_EQ(cef::fake::Calls(b).url, stage) << "the stage's document is shown";
  EXPECT_TRUE(log.Has("Stage: blocked navigation to kivo-widget://stage/widgets/w1/index.html"));
}

// The address must match up to the slash after the port: 501230 fails although it begins with the
// right digits, and so does the right port with no slash behind it. localhost is refused too, as
// the host is compared as text and not resolved.
TEST_F(BrowserTest, RequestsAllowTheDataServerOnItsPortOnly) {
  StartRuntime();
  EXPECT_TRUE(IsAllowedRequest("ws://127.0.0.1:50123/ws?token=t"));
  for (const char* a :
       {"ws://127.0.0.1:50124/ws", "ws://127.0.0.1:501230/", "ws://127.0.0.1:50123", "ws://localhost:50123/",
        "wss://127.0.0.1:50123/", "http://127.0.0.1:50123/", "data:,x", "file:///x"})
    EXPECT_FALSE(IsAllowedRequest(a)) << a;
  EXPECT_TRUE(IsAllowedRequest("devtools://devtools/inspector.html"));
}

// Compares the settings the runtime was handed with the host's folders, first without the
// inspector and then with it.
TEST_F(BrowserTest, StartsWithTheHostsSettingsAndRegistersTheScheme) {
  StartRuntime();
  const auto s = cef::fake::Settings();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->no_sandbox && s->multi_threaded_message_loop && s->windowless_rendering_enabled);
  EXPECT_EQ(s->browser_subprocess_path, (root / "bin" / kHelperFileName).string());
  EXPECT_EQ(s->root_cache_path, (root / "cache").string());
  EXPECT_EQ(s->log_file, (root / "cache/cef.log").string());
  EXPECT_EQ(s->log_severity, cef::LOGSEVERITY_WARNING);
  // Port 0 leaves remote debugging off.
  EXPECT_EQ(s->remote_debugging_port, 0);
  // Alpha 0 makes the page's background transparent, which the overlay needs where a widget draws
  // nothing.
  EXPECT_EQ(s->background_color, 0u);
  EXPECT_TRUE(log.Has("Host: the fake renderer initialized, web root " + (root / "web").string()));
  // The settings are read only at a start, so the runtime is stopped before the inspector is asked
  // for and then started again.
  runtime.Shutdown(1);
  // Asked for, the inspector takes a loopback port free at the start, never
  // a fixed one, and the log says where it is.
  host.devtools = true;
  StartRuntime();
  const int port = cef::fake::Settings()->remote_debugging_port;
  EXPECT_GT(port, 0);
  // 9222 is the port customarily used for Chromium's inspector, and so the first one another
  // program would try.
  EXPECT_NE(port, 9222);
  EXPECT_TRUE(log.Has("Host: the inspector listens on http://127.0.0.1:" + std::to_string(port) +
                      " without authentication: every local user can reach it"));
}

// The start that fails says why, for the user to read.
TEST_F(BrowserTest, MissingRuntimeOrRefusedStartFails) {
  const std::string library = (root / "bin" / cef::CefRuntimeLibraryPath()).string();
  fs::remove(library);
  // Turns the outcome into text, so that a start that succeeds against expectation shows up as
  // "(started)" in the failed comparison.
  const auto why = [this] {
    const auto started = runtime.Initialize(host);
    return started ? "(started)" : started.error();
  };
  EXPECT_EQ(why(), library + " is missing");
  EXPECT_TRUE(log.Has("Host: the browser engine's " + library + " is missing"));
  // Puts the library back, so that the second failure comes from the engine's own start and not
  // from the missing file again.
  WriteFile(library, "");
  cef::fake::FailInitialize(7);
  EXPECT_EQ(why(), "its start ended with exit code 7");
  EXPECT_TRUE(log.Has("Host: the browser engine did not start (exit code 7)"));
}

// Opening a stage makes the fake run through the browser process and its child processes, and each
// must come out with the same switches and scheme. CEF needs a custom scheme registered alike in
// all processes.
TEST_F(BrowserTest, EveryProcessGetsTheSwitchesAndTheScheme) {
  StartRuntime();
  AddWindow("w1");
  OpenStage();
  // Compared as an ordered list, so the order in which the application object appends the switches
  // counts as well as their values.
  const std::vector<std::pair<std::string, std::string>> switches = {
      {"disable-extensions", ""},
      {"disable-component-update", ""},
      {"disable-background-networking", ""},
      {"disable-sync", ""},
      {"no-pings", ""},
      {"force-webrtc-ip-handling-policy", "disable_non_proxied_udp"},
      {"mute-audio", ""},
      {"process-per-site", ""}};
  const auto processes = cef::fake::Processes();
  // A set, because several processes may have the same type; the empty type is the browser
  // process.
  std::set<std::string> types;
  for (const auto& p : processes) {
    types.insert(p.type);
    EXPECT_EQ(p.switches, switches) << p.type;
    EXPECT_EQ(p.schemes, (std::vector<std::pair<std::string, int>>{{"kivo-widget", 0x59}})) << p.type;
  }
  EXPECT_EQ(types, (std::set<std::string>{"", "gpu-process", "utility", "renderer"}));
  EXPECT_EQ(cef::fake::WebKitInitializations(), 1);  // the renderer only, never the browser process
}

// The path picks the folder: addresses under /widgets/ come from web/widgets, the others from
// web/stage. The query plays no part in finding the file, and a bare slash means index.html.
TEST_F(BrowserTest, WidgetSchemeServesFilesAndRefusesHostilePaths) {
  StartRuntime();
  AddWindow("w1");
  const int b = OpenStage();
  auto ok = cef::fake::Load(b, "kivo-widget://stage/index.html?port=50123&token=abcdef");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.statusText, "OK");
  EXPECT_EQ(ok.body, "<!doctype html>");
  EXPECT_EQ(ok.mimeType, "text/html");
  EXPECT_EQ(ok.headers, (cef::CefResponse::HeaderMap{{"Cache-Control", "no-store"}}));
  EXPECT_EQ(cef::fake::Load(b, "kivo-widget://stage/").body, "<!doctype html>");
  auto js = cef::fake::Load(b, "kivo-widget://stage/widgets/w1/main.js");
  EXPECT_EQ(js.body, "export const w = 1;");
  EXPECT_EQ(js.mimeType, "text/javascript");
  // An extension the type table does not know and a name without one both fall back to the general
  // binary type.
  EXPECT_EQ(cef::fake::Load(b, "kivo-widget://stage/widgets/w1/data.bin").mimeType, "application/octet-stream");
  EXPECT_EQ(cef::fake::Load(b, "kivo-widget://stage/widgets/w1/noext").mimeType, "application/octet-stream");
  EXPECT_EQ(cef::fake::Load(b, "kivo-widget://stage/widgets/w1/data.bin").status, 200);  // empty file

  // The message count is taken here and compared after the loop, so a single line logged for one
  // of the refused paths fails the test.
  const int before = static_cast<int>(log.Messages().size());
  for (const char* hostile : {"kivo-widget://stage/../secret.txt", "kivo-widget://stage/widgets/../../secret.txt",
                              "kivo-widget://stage/a\\..\\secret.txt", "kivo-widget://stage/c:/x",
                              "kivo-widget://stage//etc/passwd", "kivo-widget://stage/widgets/w1/.."}) {
    auto r = cef::fake::Load(b, hostile);
    EXPECT_TRUE(r.failed) << hostile;
  }
  EXPECT_EQ(static_cast<int>(log.Messages().size()), before) << log.Messages().back();  // refusals are silent
  // Stands after the silent group because only the failure is asked for here; whether the
  // percent-encoded dots are logged is left open.
  EXPECT_TRUE(cef::fake::Load(b, "kivo-widget://stage/%2e%2e/secret.txt").failed);
  // web/widgets exists but is a folder, so it counts as not found, and unlike the refused paths
  // above it is logged.
  EXPECT_TRUE(cef::fake::Load(b, "kivo-widget://stage/widgets").failed);
  EXPECT_TRUE(log.Has("Host: not found: kivo-widget://stage/widgets"));
  // With the file gone, the request for the stage's own page reaches the "not found" line together
  // with its query, which is how a token could get into the log.
  fs::remove(root / "web/stage/index.html");
  EXPECT_TRUE(cef::fake::Load(b, "kivo-widget://stage/index.html?port=1&token=secret123").failed);
  EXPECT_TRUE(log.Has("Host: not found: kivo-widget://stage/index.html?port=1&token=***"));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("secret123"), std::string::npos);
}

TEST_F(BrowserTest, ClientPolicy) {
  StartRuntime();
  AddWindow("w1");
  const int b = OpenStage();
  EXPECT_TRUE(cef::fake::Popup(b, "https://example.com/"));
  EXPECT_TRUE(cef::fake::OpenFromTab(b, "https://example.com/"));
  EXPECT_FALSE(cef::fake::Navigate(b, "https://example.com/?token=zz"));
  EXPECT_TRUE(log.Has("Stage: blocked navigation to https://example.com/?token=***"));
  EXPECT_TRUE(cef::fake::Load(b, "http://127.0.0.1:50124/x").blocked);
  EXPECT_TRUE(log.Has("Stage: blocked request to http://127.0.0.1:50124/x"));
  // The answer depends on both the origin and the mask: the stage passes with or without its
  // trailing slash, one extra bit in the mask turns the answer to no, and another origin gets no
  // even for the mask the stage may have.
  EXPECT_TRUE(cef::fake::Permission(b, "kivo-widget://stage/", 0x08000000u));
  EXPECT_TRUE(cef::fake::Permission(b, "kivo-widget://stage", 0));
  EXPECT_FALSE(cef::fake::Permission(b, "kivo-widget://stage/", 0x08000001u));
  EXPECT_FALSE(cef::fake::Permission(b, "https://example.com/", 0x08000000u));
  EXPECT_TRUE(cef::fake::Console(b, cef::LOGSEVERITY_INFO, "hello", "s.js", 3));
  EXPECT_TRUE(cef::fake::Console(b, cef::LOGSEVERITY_WARNING, "careful", "s.js", 3));
  // The token appears twice in this call, in the message and in the source address, and both must
  // be masked. The expected text below ends at the second mask, so what follows it in the line is
  // not checked.
  EXPECT_TRUE(cef::fake::Console(b, cef::LOGSEVERITY_ERROR,
                                 "WebSocket connection to 'ws://127.0.0.1:50123/ws?token=abcdef' failed",
                                 "kivo-widget://stage/index.html?port=50123&token=abcdef", 9));
  EXPECT_TRUE(log.Has("Page: hello"));
  EXPECT_TRUE(log.Has("Page: careful"));
  EXPECT_TRUE(
      log.Has("Page: WebSocket connection to 'ws://127.0.0.1:50123/ws?token=***' failed "
              "(kivo-widget://stage/index.html?port=50123&token=***"));
  // Goes over the whole log, the lines from opening the stage included, since OpenStage's address
  // carries the same token.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("abcdef"), std::string::npos) << line;
}

// A page that asks in a loop for blocked loads or missing files adds to the
// log no more than its console could; how many were dropped is told once the
// loop has stopped (the missing files' at a later request).
TEST_F(BrowserTest, LinesAPageBringsAboutInALoopAreBoundedInTheLog) {
  StartRuntime();
  AddWindow("w1");
  const int b = OpenStage();
  constexpr int kTries = 2000;
  // The budget refills with time, so the loop is timed: a slow machine may rightly log more lines
  // than a fast one.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTries; ++i) {
    EXPECT_TRUE(cef::fake::Load(b, "http://127.0.0.1:50124/x").blocked);
    EXPECT_FALSE(cef::fake::Navigate(b, "https://example.com/"));
    EXPECT_TRUE(cef::fake::Load(b, "kivo-widget://stage/missing.js").failed);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Dropped lines are counted out only after a quiet spell; the extra 100 ms put the wait clearly
  // past it.
  std::this_thread::sleep_for(ConsoleBudget::kQuiet + std::chrono::milliseconds(100));
  // Poll brings out the counts of blocked requests and navigations. Nothing polls for missing
  // files, so the successful load on the next line prompts their count.
  stage->Poll();
  EXPECT_EQ(cef::fake::Load(b, "kivo-widget://stage/main.js").status, 200);
  const struct {
    const char* line;
    const char* told;  // after the count
  } kinds[] = {{"Stage: blocked request to ", "lines of blocked requests dropped"},
               {"Stage: blocked navigation to ", "lines of blocked navigations dropped"},
               {"Host: not found: ", "lines of files not found dropped"}};
  for (const auto& kind : kinds) {
    std::size_t logged = 0, dropped = 0;
    for (const std::string& m : log.Messages()) {
      // Reads a line such as "Stage: 1950 lines of blocked requests dropped": the first word is
      // skipped, n becomes 1950 and rest the offset of "lines". The scan returns 1, as neither the
      // skipped word nor the offset counts as a conversion. Counts are summed, since a kind may be
      // told more than once.
      std::size_t n = 0;
      int rest = 0;
      if (m.starts_with(kind.line))
        ++logged;
      else if (std::sscanf(m.c_str(), "%*s %zu %n", &n, &rest) == 1 && m.substr(rest).starts_with(kind.told))
        dropped += n;
    }
    // The most a budget lets through: its burst, plus what it regains over the measured time, plus
    // one for the rounding.
    EXPECT_LE(logged, ConsoleBudget::kPerSourceBurst + ConsoleBudget::kPerSourceRate * seconds + 1) << kind.line;
    // Each attempt is either logged or counted as dropped, so the two must add up to 2000 exactly.
    EXPECT_EQ(logged + dropped, static_cast<std::size_t>(kTries)) << kind.line;
  }
}

TEST_F(BrowserTest, PixelPaintsReachTheWindowsSlots) {
  // Set before the stage is opened, which is when the handover is chosen.
  setenv("KIVO_OVERLAY_HANDOVER", "pixels", 1);
  StartRuntime();
  OverlayWindow& a = AddWindow("a");
  OverlayWindow& c = AddWindow("c");
  const int b = OpenStage();
  EXPECT_TRUE(log.Has("Stage: opened for 2 overlay windows; frames handed over as pixels (KIVO_OVERLAY_HANDOVER)"));
  // The two slots end at column 609 (5 + 300 + 4 + 300); the page is made larger, 768 by 192, to
  // leave headroom.
  EXPECT_TRUE(log.Has("Stage: 2 slots on a 768x192 page"));
  const cef::CefRect view = cef::fake::ViewRect(b);
  EXPECT_EQ(view.width, 768);
  EXPECT_EQ(view.height, 192);
  std::vector<std::uint8_t> page(768 * 192 * 4);
  for (int y = 0; y < 192; ++y)
    for (int x = 0; x < 768; ++x) {
      std::uint8_t* p = &page[(y * 768 + x) * 4];
      // Bytes run blue, green, red, alpha. The colours change at column 307, in the middle of the
      // gap between the slots (305 to 308), so a slot placed one or two pixels off would still
      // look right, while one shifted further would show the other colour.
      p[0] = x < kSlotsLeft + 302 ? 0xFF : 0;  // a: blue, c (from 304 on, past the gap): red
      p[2] = x < kSlotsLeft + 302 ? 0 : 0xFF;
      p[3] = 0xFF;
    }
  // Painted last, as filling the page afterwards would overwrite the mark.
  PaintMark(page.data(), 768, stage->sentLayout());
  cef::fake::Paint(b, 768, 192, page);
  cef::fake::Paint(b, 768, 192, page, true);  // a popup's paint is ignored
  EXPECT_EQ(stage->presented(), 1u);
  EXPECT_TRUE(log.Has("Stage: presenting pixel paints"));
  const auto ia = d3d::software::Compose(a.hwnd(), a.pixelWidth(), a.pixelHeight());
  const auto ic = d3d::software::Compose(c.hwnd(), c.pixelWidth(), c.pixelHeight());
  EXPECT_EQ(ia.At(10, 10), 0xFF0000FFu);
  EXPECT_EQ(ic.At(10, 10), 0xFFFF0000u);
  // The last pixel of the window, so the slot is seen to reach its far corner.
  EXPECT_EQ(ic.At(299, 149), 0xFFFF0000u);
  const cef::CefWindowInfo info = cef::fake::Requests().back().info;
  EXPECT_FALSE(info.shared_texture_enabled);
  EXPECT_EQ(info.runtime_style, cef::CEF_RUNTIME_STYLE_ALLOY);
  EXPECT_EQ(cef::fake::Requests().back().settings.windowless_frame_rate, 60);
}

TEST_F(BrowserTest, APaintCopiesAndPresentsOnlyWhatChangedInShownSlots) {
  setenv("KIVO_OVERLAY_HANDOVER", "pixels", 1);
  StartRuntime();
  OverlayWindow& a = AddWindow("a");
  OverlayWindow& c = AddWindow("c");
  const int b = OpenStage();
  std::vector<std::uint8_t> page(768 * 192 * 4, 0);
  // Writes the same value to alpha and red, which is red in premultiplied form: alpha 0x80 gives
  // the pixel 0x80800000. Only the buffer changes; nothing reaches the stage before the next
  // Paint.
  const auto box = [&](int left, int top, int width, int height, std::uint8_t alpha) {
    for (int y = top; y < top + height; ++y)
      for (int x = left; x < left + width; ++x) page[(y * 768 + x) * 4 + 3] = page[(y * 768 + x) * 4 + 2] = alpha;
  };
  PaintMark(page.data(), 768, stage->sentLayout());
  cef::fake::Paint(b, 768, 192, page);
  ASSERT_EQ(stage->presented(), 1u);
  cef::fake::Paint(b, 768, 192, page);
  EXPECT_EQ(stage->presented(), 1u) << "the same pixels again present nothing";
  box(315, 20, 8, 4, 0x80);     // in c's slot
  box(700, 100, 20, 20, 0xFF);  // in the page's headroom: no window shows it
  cef::fake::Paint(b, 768, 192, page);
  ASSERT_EQ(stage->presented(), 2u);
  // The box starts at 315 and is 8 wide, so the rectangle runs from 315 to 323 with the right edge
  // excluded. Being in c's slot, which begins at 309, it shows at column 6 of the window. The box
  // at 700 lies past the slots' end at 609 and adds no rectangle.
  const std::vector<d3d::RECT> changed = stage->lastChanged();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].left, 315);
  EXPECT_EQ(changed[0].top, 20);
  EXPECT_EQ(changed[0].right, 323);
  EXPECT_EQ(changed[0].bottom, 24);
  EXPECT_EQ(d3d::software::Compose(c.hwnd(), c.pixelWidth(), c.pixelHeight()).At(6, 20), 0x80800000u);
  box(700, 100, 20, 20, 0x40);
  cef::fake::Paint(b, 768, 192, page);
  EXPECT_EQ(stage->presented(), 2u) << "a change no window shows presents nothing";
  // The back buffer held the frame before last: the next change brings both.
  box(15, 10, 2, 2, 0xFF);
  cef::fake::Paint(b, 768, 192, page);
  EXPECT_EQ(stage->presented(), 3u);
  EXPECT_EQ(d3d::software::Compose(a.hwnd(), a.pixelWidth(), a.pixelHeight()).At(10, 10), 0xFFFF0000u);
  // c's box was put into one buffer at the second present. The third writes the other buffer,
  // which still has the first frame, so without copying the earlier change again the box would
  // vanish from c.
  EXPECT_EQ(d3d::software::Compose(c.hwnd(), c.pixelWidth(), c.pixelHeight()).At(6, 20), 0x80800000u);
}

// The back buffer holds the frame before last, so each frame copies what
// changed in it and in the last: where the two meet, their bounding
// rectangle once when it spans no more than both, and the window shows the
// page's frame whole after each.
TEST_F(BrowserTest, WhatChangedInThisFrameAndTheLastIsCopiedOnce) {
  setenv("KIVO_OVERLAY_HANDOVER", "pixels", 1);
  StartRuntime();
  OverlayWindow& a = AddWindow("a");
  const int b = OpenStage();
  std::vector<std::uint8_t> page(384 * 192 * 4, 0);
  std::uint8_t alpha = 0x10;
  // Paints a box and returns how many texels the stage updated for it. The total in the statistics
  // only grows, so the value before the paint is subtracted.
  const auto paintBox = [&](int left, int top, int width, int height) {
    // A new value for each call, or painting the same box twice would change no pixel and nothing
    // would be copied. Eight calls take it from 0x10 to 0x90, well within a byte.
    alpha += 0x10;
    for (int y = top; y < top + height; ++y)
      for (int x = left; x < left + width; ++x) page[(y * 384 + x) * 4 + 3] = page[(y * 384 + x) * 4 + 2] = alpha;
    const std::int64_t before = d3d::software::GetStats().texelsUpdated;
    cef::fake::Paint(b, 384, 192, page);
    return d3d::software::GetStats().texelsUpdated - before;
  };
  // The pixels of the page that the window does not show as they are.
  const auto unlike = [&] {
    // Counts the pixels where window and page differ. The only slot starts at page column
    // kSlotsLeft and row 0, so window pixel (x, y) is page pixel (x + kSlotsLeft, y); the four
    // bytes are put together as ARGB for the comparison.
    const auto shown = d3d::software::Compose(a.hwnd(), a.pixelWidth(), a.pixelHeight());
    int count = 0;
    for (int y = 0; y < a.pixelHeight(); ++y)
      for (int x = 0; x < a.pixelWidth(); ++x) {
        const std::uint8_t* p = &page[(y * 384 + x + kSlotsLeft) * 4];
        count += shown.At(x, y) != (std::uint32_t{p[3]} << 24 | p[2] << 16 | p[1] << 8 | p[0]);
      }
    return count;
  };
  PaintMark(page.data(), 384, stage->sentLayout());
  cef::fake::Paint(b, 384, 192, page);
  // Both buffers of the swapchain take the windows whole first.
  paintBox(20, 20, 8, 4);
  // Also leaves this box as the last change, which the first step's count of 32 depends on. Each
  // later step likewise builds on the one before it, so the steps cannot be reordered.
  paintBox(20, 20, 8, 4);
  // The counts follow from comparing the bounding rectangle with the sum of both areas. Beside:
  // columns 20 to 32 by 4 rows are 48, no more than 32 + 32, so 48 are copied at once. Across: the
  // bar and the last 4 by 2 box are bounded by 40 by 2, which is 80 and more than 40 + 8, so the
  // two are copied apart, 48 in all.
  const struct {
    const char* what;
    int left, top, width, height;
    std::int64_t texels;
  } steps[] = {
      {"the same box again: once", 20, 20, 8, 4, 8 * 4},
      {"a box beside it: their bounding rectangle", 24, 20, 8, 4, 12 * 4},
      {"a box inside the last: the last", 26, 21, 4, 2, 8 * 4},
      {"a bar across the last: each, their bounding rectangle spans more", 10, 22, 40, 1, 40 + 4 * 2},
      {"one far from the last: each", 200, 100, 8, 4, 8 * 4 + 40},
      {"the same place once more", 200, 100, 8, 4, 8 * 4},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(paintBox(step.left, step.top, step.width, step.height), step.texels) << step.what;
    // Copying little is only right if nothing goes missing, so each step also compares the whole
    // window with the page.
    EXPECT_EQ(unlike(), 0) << step.what << ": the window shows the page's frame";
  }
}

TEST_F(BrowserTest, AChangeThatCouldNotBePutComesWithTheNextFrame) {
  setenv("KIVO_OVERLAY_HANDOVER", "pixels", 1);
  StartRuntime();
  OverlayWindow& a = AddWindow("a");
  const int b = OpenStage();
  std::vector<std::uint8_t> page(384 * 192 * 4, 0);
  PaintMark(page.data(), 384, stage->sentLayout());
  cef::fake::Paint(b, 384, 192, page);
  ASSERT_EQ(stage->presented(), 1u);
  // Page column 15 less kSlotsLeft is column 10 of the window, the pixel looked at in the end.
  page[(10 * 384 + 15) * 4 + 3] = page[(10 * 384 + 15) * 4 + 2] = 0xFF;
  // With no back buffer to be had, the changed pixel is seen but cannot be copied, and nothing is
  // presented.
  d3d::software::Fail(d3d::software::Step::GetBuffer, d3d::E_FAIL);
  cef::fake::Paint(b, 384, 192, page);
  EXPECT_EQ(stage->presented(), 1u);
  d3d::software::Reset();
  // Compared with the frame before, this one has no difference at all. It is presented only
  // because the stage still keeps the rectangle it failed to copy.
  cef::fake::Paint(b, 384, 192, page);
  EXPECT_EQ(stage->presented(), 2u) << "the same pixels again still bring the change not put";
  EXPECT_EQ(d3d::software::Compose(a.hwnd(), a.pixelWidth(), a.pixelHeight()).At(10, 10), 0xFFFF0000u);
}

TEST_F(BrowserTest, SharedTexturesAreCachedAndWatched) {
  // Comes before the stage is opened: with scheduling on and no choice in the environment, the
  // stage picks shared textures with waited copies.
  d3d::software::SetHardwareScheduling(true);
  StartRuntime();
  AddWindow("a");
  const int b = OpenStage();
  EXPECT_TRUE(
      log.Has("Stage: opened for 1 overlay windows; frames handed over as shared GPU textures, copies waited "
              "for (hardware GPU scheduling on)"));
  d3d::HANDLE tex = d3d::software::CreateSharedTexture(384, 192);
  std::vector<std::uint8_t> green(384 * 192 * 4);
  for (std::size_t i = 0; i < green.size(); i += 4) green[i + 1] = green[i + 3] = 0xFF;
  ASSERT_TRUE(d3d::software::WriteSharedTexture(tex, green.data(), 384, 192));
  // The page has neither marked this frame nor said that it marks any, so the frame is taken to
  // show the last layout sent.
  cef::fake::AcceleratedPaint(b, tex, 384, 192);
  EXPECT_EQ(d3d::software::Compose(windows[0]->hwnd(), 300, 150).At(5, 5), 0xFF00FF00u);
  d3d::HANDLE again = nullptr;
  // Makes a second handle value for the same texture. The cache has to recognise the texture
  // behind it, as comparing handle values alone would open it again.
  ASSERT_TRUE(d3d::DuplicateHandle(d3d::GetCurrentProcess(), tex, d3d::GetCurrentProcess(), &again, 0, 0, 0));
  cef::fake::AcceleratedPaint(b, again, 384, 192);  // same texture, new handle value
  EXPECT_EQ(d3d::software::GetStats().sharedOpens, 1);
  // 120 copies with 13 slow ones ask for the pixels fallback, once.
  d3d::software::SetQueryDelay(std::chrono::milliseconds(50));
  // At 50 ms the wait for each of these copies is far over the 6 ms limit.
  for (int i = 0; i < 13; ++i) cef::fake::AcceleratedPaint(b, tex, 384, 192);
  d3d::software::SetQueryDelay({});
  // Completes the window of 120: the two paints above, the 13 slow ones and these 105. The share
  // of slow copies is judged at the 120th.
  for (int i = 0; i < 105; ++i) cef::fake::AcceleratedPaint(b, tex, 384, 192);
  EXPECT_TRUE(stage->Failed());
  EXPECT_EQ(log.Count("Stage: 13 of the last 120 copies took over 6 ms: handing over pixels instead"), 1);
  d3d::CloseHandle(tex);
  d3d::CloseHandle(again);
}

TEST_F(BrowserTest, HandoverModeFromTheEnvironment) {
  // Makes shared-waited the choice when nothing valid is set, so for a value of shared-waited only
  // the forced flag tells an obeyed setting from an ignored one.
  d3d::software::SetHardwareScheduling(true);
  ASSERT_TRUE(GetGpuDevice());
  // A value counts only as an exact match: a capital letter or a longer text that begins with
  // pixels is ignored. An empty value is ignored as well, but without the complaint, as if the
  // variable were not set.
  struct Case {
    const char* value;
    HandoverKind mode;
    bool forced;
  } cases[] = {{"pixels", HandoverKind::kPixels, true},
               {"shared", HandoverKind::kShared, true},
               {"shared-waited", HandoverKind::kSharedWaited, true},
               {"Pixels", HandoverKind::kSharedWaited, false},
               {"", HandoverKind::kSharedWaited, false},
               {"pixelspixelspixelspixelspixelspix", HandoverKind::kSharedWaited, false}};
  for (const Case& c : cases) {
    setenv("KIVO_OVERLAY_HANDOVER", c.value, 1);
    const HandoverChoice choice = HandoverMode();
    EXPECT_EQ(choice.mode, c.mode) << c.value;
    EXPECT_EQ(choice.forced, c.forced) << c.value;
  }
  EXPECT_TRUE(log.Has("Stage: KIVO_OVERLAY_HANDOVER=Pixels is none of pixels, shared or shared-waited"));
  EXPECT_EQ(log.Count("Stage: KIVO_OVERLAY_HANDOVER= is none of pixels, shared or shared-waited"), 0);
}

TEST_F(BrowserTest, PageBridge) {
  StartRuntime();
  OverlayWindow& a = AddWindow("a");
  const int b = OpenStage();
  ASSERT_TRUE(cef::fake::HasWindowFunction(b, "kivoQuery"));
  // A persistent query stays open as the page's subscription: the current layout answers it at
  // once, and later settings and layouts come as further answers to the same query.
  const int sub = cef::fake::Query(b, R"({"type":"stage"})", true);
  auto answers = cef::fake::Answers(b);
  ASSERT_EQ(answers.size(), 1u);  // the last layout at once
  const json layout = ParseMessage(answers[0].text);
  EXPECT_EQ(layout["type"], "layout");
  EXPECT_EQ(layout["widgets"][0]["instance"], "a");
  EXPECT_EQ(layout["widgets"][0]["width"], 300);
  EXPECT_EQ(answers[0].query, sub);

  WidgetSpec changed = a.spec();
  changed.settings = {{"opacity", 0.5}};
  a.Update(changed);
  // SendSettings reads the window's spec, so Update has to come first. The page gets the settings
  // before the layout, as answers 1 and 2.
  stage->SendSettings(a);
  answers = cef::fake::Answers(b);
  ASSERT_EQ(answers.size(), 3u);
  // Can be compared as plain text because the JSON library keeps an object's keys in alphabetical
  // order.
  EXPECT_EQ(answers[1].text, R"({"instance":"a","settings":{"opacity":0.5},"type":"settings"})");
  EXPECT_EQ(ParseMessage(answers[2].text)["type"], "layout");

  // A fractional size is accepted, zero and negative ones are not. Malformed regions are skipped
  // without failing the request, so of the three given only the 10 by 10 one takes effect. Asking
  // for the stage without a persistent query counts as unknown, like text that is not JSON.
  struct Case {
    std::string request;
    bool persistent;
    bool success;
    int code;
    std::string message;
  } cases[] = {
      {R"({"type":"requestSize","instance":"a","width":300.9,"height":200})", false, true, 0, ""},
      {R"({"type":"requestSize","instance":"a","width":0,"height":200})", false, false, 1,
       "unknown instance or bad size"},
      {R"({"type":"requestSize","instance":"a","width":10,"height":-1})", false, false, 1,
       "unknown instance or bad size"},
      {R"({"type":"requestSize","instance":"zz","width":10,"height":10})", false, false, 1,
       "unknown instance or bad size"},
      {R"({"type":"interactive","instance":"a","regions":[[0,0,10,10],[1,2,3],"x"]})", false, true, 0, ""},
      {R"({"type":"interactive","instance":"zz"})", false, false, 1, "unknown instance"},
      {R"({"type":"stage"})", false, false, 2, "unknown query"},
      {R"({"type":"other"})", false, false, 2, "unknown query"},
      {"not json", false, false, 2, "unknown query"},
  };
  for (const Case& c : cases) {
    const int id = cef::fake::Query(b, c.request, c.persistent);
    const auto all = cef::fake::Answers(b);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().query, id) << c.request;
    EXPECT_EQ(all.back().success, c.success) << c.request;
    if (c.success) {
      EXPECT_EQ(all.back().text, "{}") << c.request;
    }
    EXPECT_EQ(all.back().code, c.code) << c.request;
    EXPECT_EQ(all.back().message, c.message) << c.request;
  }
  // The accepted region spans 0 to 10 with its far edges excluded, so (5, 5) lies inside and (10,
  // 10) just outside.
  EXPECT_TRUE(a.IsInteractiveAt({5, 5}));
  EXPECT_FALSE(a.IsInteractiveAt({10, 10}));

  // A new subscription replaces the old; cancelling the old one keeps it.
  const int sub2 = cef::fake::Query(b, R"({"type":"stage"})", true);
  cef::fake::CancelQuery(b, sub);
  const std::size_t n = cef::fake::Answers(b).size();
  // Exactly one more answer, to the new query, shows that the old subscriber is no longer served
  // and the new one was not cancelled.
  stage->Layout();
  answers = cef::fake::Answers(b);
  ASSERT_EQ(answers.size(), n + 1);
  EXPECT_EQ(answers.back().query, sub2);
}

// The trace opens once per process, so the page's marks go in from a child
// that re-runs this test and takes the parent's folder from the environment.
TEST_F(BrowserTest, PageTraceWritesOnlyWellFormedMarks) {
  // This style starts the test binary anew for the child instead of only forking, so the child
  // runs the body from the top, in a process where no trace has been opened.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path dir;
  // The parent finds the variable unset, makes the folder and sets it; the re-run child inherits
  // it and takes this branch, so both mean the same folder.
  if (const char* given = std::getenv("KIVO_FRAME_TRACE")) {
    dir = given;
  } else {
    std::string pattern = (fs::temp_directory_path() / "page-trace-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    setenv("KIVO_FRAME_TRACE", pattern.c_str(), 1);
  }
  // Runs in the child only. It tells whether the page was asked to trace and whether every query
  // got an answer, the malformed ones too; the exit code carries that to the parent.
  const auto send = [this] {
    StartRuntime();
    AddWindow("a");
    const int b = OpenStage();
    const bool asked = cef::fake::Requests().back().url.ends_with("&trace=1");
    // One mark here and 2000 from the loop make 2001. Such a list is refused whole, not cut to
    // length, so none of its marks turns up in the trace.
    std::string too_many = R"({"type":"trace","marks":[["got",9,1])";
    for (int i = 0; i < 2000; ++i) too_many += R"(,["got",9,1])";
    // Of these only three marks survive. The first query gives two. In the second, the unknown
    // name, the text for a number, the negative time, 1e19 (more than a signed 64-bit integer
    // holds), 1e300, the short entry and the nested one are each skipped, and the last mark still
    // counts. 1e400 does not fit a double, and the fourth query has an object where a list
    // belongs.
    const std::string queries[] = {
        R"({"type":"trace","marks":[["got",1.5,1000],["drawn",1.5,2000]]})",
        R"({"type":"trace","marks":[["tick",2,1],["got","2",1],["got",2,-1],["got",2,1e19],["got",1e300,5],)"
        R"(["got",2],"x",[["got",2,1]],["drawn",2.25,3000]]})",
        R"({"type":"trace","marks":[["got",1e400,7]]})",
        R"({"type":"trace","marks":{"got":[3,1]}})",
        too_many,
    };
    for (const std::string& q : queries) cef::fake::Query(b, q, false);
    const auto answers = cef::fake::Answers(b);
    return asked && answers.size() == std::size(queries);
  };
  // _exit: the runtime's threads are still up; every mark is flushed as written.
  EXPECT_EXIT(_exit(send() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  // Later tests in this process would otherwise inherit the variable.
  unsetenv("KIVO_FRAME_TRACE");
  std::string hops;
  // The file's name is not assumed: all files in the folder are read, and only their hop lines are
  // kept.
  for (const auto& file : fs::directory_iterator(dir)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("hop ")) hops += line + "\n";
    }
  }
  EXPECT_EQ(hops, "hop got 1.500000 1000\nhop drawn 1.500000 2000\nhop drawn 2.250000 3000\n");
  fs::remove_all(dir);
}

// A crashed renderer's page is loaded again at once and gets the last
// layout. An end then counts once until the page runs again: ends of
// renderers that never ran it (Chromium's zygote gone, each reload's
// renderer failing to start) are not a page that kept crashing.
TEST_F(BrowserTest, CrashedRendererReloadsGetsTheLastLayoutAndCountsOnceUntilThePageRunsAgain) {
  // The stage tells a new crash from a repeat by whether the page has sent a query since the last
  // end, so the Query calls here stand for a page that runs.
  StartRuntime();
  AddWindow("a");
  const int b = OpenStage();
  cef::fake::Query(b, R"({"type":"stage"})", true);
  cef::fake::Crash(b, cef::TS_PROCESS_CRASHED, 139, "crashed");
  EXPECT_TRUE(log.Has("Stage: page process ended (status 2, 139: crashed); reloading"));
  EXPECT_EQ(cef::fake::Calls(b).reloads, 1);
  const std::size_t before = cef::fake::Answers(b).size();
  // Does two things: it shows that the reloaded page gets the layout, and it marks the page as
  // having run, so that the next crash counts as a second one.
  cef::fake::Query(b, R"({"type":"stage"})", true);
  const auto answers = cef::fake::Answers(b);
  ASSERT_EQ(answers.size(), before + 1);
  EXPECT_EQ(ParseMessage(answers.back().text)["type"], "layout");

  // The second counted end is not reloaded at once but after a second, so the number of reloads
  // stays at 1 for now.
  cef::fake::Crash(b, cef::TS_PROCESS_CRASHED, 139, "crashed");
  EXPECT_TRUE(log.Has("Stage: page process ended (status 2, 139: crashed); reloading in 1 s"));
  // No query came in between, so these two ends belong to the one before: each is logged as the
  // same end and neither adds to the count or asks for another reload.
  for (int i = 0; i < 2; ++i) cef::fake::Crash(b, cef::TS_ABNORMAL_TERMINATION, 9, "renderer ended, how unknown");
  EXPECT_EQ(stage->Poll(), Stage::Page::kRunning);
  EXPECT_EQ(cef::fake::Calls(b).reloads, 1);
  EXPECT_EQ(log.Count("Stage: page process ended (status 0, 9: renderer ended, how unknown) before the page ran "
                      "again: the same end"),
            2);
}

TEST_F(BrowserTest, ClosingBeforeTheBrowserArrivesClosesItAndCountsItOut) {
  StartRuntime();
  AddWindow("a");
  std::vector<OverlayWindow*> list{windows[0].get()};
  // Opened by hand instead of through OpenStage, whose Flush would let the browser arrive before
  // the stage is gone.
  stage = std::make_unique<BrowserStage>();
  ASSERT_TRUE(stage->Open(list, "kivo-widget://stage/index.html"));
  stage.reset();
  // Only now does the browser come into being, with its stage already destroyed. The client has to
  // close it on arrival, and the counter must be back at 0.
  cef::fake::Flush();
  EXPECT_TRUE(cef::fake::Browsers().empty());
  EXPECT_EQ(g_openBrowsers.load(), 0);
}

TEST_F(BrowserTest, PointerGoesToThePageAtTheSlot) {
  StartRuntime();
  AddWindow("a");
  OverlayWindow& c = AddWindow("c");
  const int b = OpenStage();
  // The handler was set on the window when the stage was opened. The coordinates are the window's
  // own, and the stage adds the slot's place: 5 + 304 + 5 gives page column 314.
  c.onPointer(OverlayWindow::PointerEvent::kDown, 5, 6, true);
  c.onPointer(OverlayWindow::PointerEvent::kLeave, 7, 8, false);
  const auto calls = cef::fake::Calls(b);
  ASSERT_EQ(calls.mouse.size(), 2u);
  EXPECT_TRUE(calls.mouse[0].click);
  EXPECT_EQ(calls.mouse[0].event.x, kSlotsLeft + 304 + 5);
  // The held flag given to the handler becomes the left button's modifier in the page's event.
  EXPECT_EQ(calls.mouse[0].event.modifiers, cef::EVENTFLAG_LEFT_MOUSE_BUTTON);
  EXPECT_TRUE(calls.mouse[1].leave);
  EXPECT_EQ(calls.hidden.back(), false);
}

TEST_F(BrowserTest, PointerFollowsTheSlotWhenTheShownWindowsArePackedAgain) {
  setenv("KIVO_OVERLAY_HANDOVER", "pixels", 1);
  StartRuntime();
  OverlayWindow& a = AddWindow("a");
  OverlayWindow& c = AddWindow("c");
  const int b = OpenStage();
  // The page says that it marks its frames. From here on a frame changes the slots only if its
  // mark names a layout sent since; without this query each layout would be taken as soon as it is
  // sent.
  cef::fake::Query(b, R"({"type":"marks"})", false);
  std::vector<std::uint8_t> page(768 * 192 * 4, 0);
  const auto frame = [&](std::uint32_t number) {
    PaintMark(page.data(), 768, number);
    cef::fake::Paint(b, 768, 192, page);
  };
  // Presses at (5, 6) in the window and returns the page column the press arrived at, or -1 when
  // no mouse event reached the page.
  const auto clickAt = [&](OverlayWindow& w) {
    const std::size_t before = cef::fake::Calls(b).mouse.size();
    w.onPointer(OverlayWindow::PointerEvent::kDown, 5, 6, true);
    const auto calls = cef::fake::Calls(b);
    return calls.mouse.size() == before ? -1 : calls.mouse.back().event.x;
  };
  const std::uint32_t first = stage->sentLayout();
  frame(first);
  EXPECT_EQ(clickAt(c), kSlotsLeft + 304 + 5);
  WidgetSpec spec = a.spec();
  spec.width = 200;
  a.Update(spec);
  // Lets the new layout go out, so the number read next is that of the resized one and not the
  // first again.
  cef::fake::Flush();
  const std::uint32_t resized = stage->sentLayout();
  EXPECT_EQ(clickAt(c), kSlotsLeft + 304 + 5) << "no frame has the new layout yet: c's pixels are where they were";
  frame(first);
  EXPECT_EQ(clickAt(c), kSlotsLeft + 304 + 5) << "a frame of the old layout keeps them there";
  frame(resized);
  // With a at 200 wide, c's slot begins at 5 + 200 + 4 = 209, so the press arrives at column 214
  // instead of 314.
  EXPECT_EQ(clickAt(c), kSlotsLeft + 200 + kSlotGap + 5) << "c follows a, resized";
  a.Hide();
  cef::fake::Flush();
  EXPECT_EQ(clickAt(a), -1) << "a hidden window's pointer reaches no slot";
  // Hiding a has sent a layout without it, but no frame shows that yet, so c's pixels and its
  // pointer stay at 209.
  EXPECT_EQ(clickAt(c), kSlotsLeft + 200 + kSlotGap + 5);
  frame(stage->sentLayout());
  EXPECT_EQ(clickAt(c), kSlotsLeft + 5) << "c takes the place a left";
  EXPECT_EQ(cef::fake::Calls(b).mouse.back().event.y, 6);
  a.Show();
  cef::fake::Flush();
  // Its old place is c's by now; a press sent there would land on the wrong widget.
  EXPECT_EQ(clickAt(a), -1) << "a window shown again has no slot until a frame has it";
  frame(stage->sentLayout());
  EXPECT_EQ(clickAt(a), kSlotsLeft + 5);
}

// Each window's colour fills its slot in the page, the rest left clear.
TEST_F(BrowserTest, AWindowShowsOnlyItsOwnPixelsWhileTheLayoutChanges) {
  setenv("KIVO_OVERLAY_HANDOVER", "pixels", 1);
  StartRuntime();
  OverlayWindow& a = AddWindow("a");
  OverlayWindow& c = AddWindow("c");
  const int b = OpenStage();
  cef::fake::Query(b, R"({"type":"marks"})", false);
  // These ARGB values, copied as they lie in memory on a little-endian machine, give the page's
  // blue, green, red, alpha byte order.
  constexpr std::uint32_t kBlue = 0xFF0000FFu, kRed = 0xFFFF0000u;
  struct Place {
    int x, width;
    std::uint32_t colour;
  };
  // A frame of the page with the slots at these places, marked `number`
  // (0: no mark).
  const auto frame = [&](std::uint32_t number, std::vector<Place> places) {
    std::vector<std::uint8_t> page(768 * 192 * 4, 0);
    for (const Place& p : places)
      for (int y = 0; y < 150; ++y)
        for (int x = p.x; x < p.x + p.width; ++x) std::memcpy(&page[(y * 768 + x) * 4], &p.colour, 4);
    // Goes in after the colours, which could otherwise cover it.
    if (number != 0) PaintMark(page.data(), 768, number);
    cef::fake::Paint(b, 768, 192, page);
  };
  // The colours a window shows, and how many pixels of each.
  const auto colours = [](OverlayWindow& w) {
    const d3d::software::Image image = d3d::software::Compose(w.hwnd(), w.pixelWidth(), w.pixelHeight());
    std::map<std::uint32_t, int> seen;
    for (int y = 0; y < w.pixelHeight(); ++y)
      for (int x = 0; x < w.pixelWidth(); ++x) ++seen[image.At(x, y)];
    return seen;
  };
  // Expects the window to show one colour only, over the given number of pixels, so that a single
  // pixel of a neighbour or of the gap fails it.
  const auto only = [&](OverlayWindow& w, std::uint32_t colour, int pixels) {
    const std::map<std::uint32_t, int> seen = colours(w);
    EXPECT_EQ(seen.size(), 1u) << w.spec().instance << " shows something else too";
    EXPECT_EQ(seen.begin()->first, colour) << w.spec().instance;
    EXPECT_EQ(seen.begin()->second, pixels) << w.spec().instance;
  };
  // The page as drawn for each layout: a shrinks from 300 to 200, and c moves from column 309 to
  // 209.
  const std::vector<Place> before{{kSlotsLeft, 300, kBlue}, {kSlotsLeft + 304, 300, kRed}};
  const std::vector<Place> after{{kSlotsLeft, 200, kBlue}, {kSlotsLeft + 204, 300, kRed}};
  frame(stage->sentLayout(), before);
  only(a, kBlue, 300 * 150);
  only(c, kRed, 300 * 150);
  const std::uint32_t first = stage->sentLayout();
  WidgetSpec spec = a.spec();
  spec.width = 200;
  a.Update(spec);
  cef::fake::Flush();
  const std::uint32_t second = stage->sentLayout();
  ASSERT_NE(first, second);
  // Each row pairs a frame's mark with what is really drawn in it. Only the frame marked with the
  // second layout may move the windows; the three before it and the late one after it must leave
  // the shown number as it is. If the unmarked frame were taken with the old slots, c would look
  // at columns 309 to 608, of which 509 on are clear.
  struct Step {
    const char* name;
    std::uint32_t number;
    const std::vector<Place>* places;
    std::uint32_t shown;
  } steps[] = {
      {"a frame still of the old layout", first, &before, first},
      {"a frame with no mark yet", 0, &after, first},
      {"a frame of a layout never sent", second + 7, &after, first},
      {"the frame of the new layout", second, &after, second},
      {"a late frame of the old layout", first, &before, second},
  };
  for (const Step& step : steps) {
    frame(step.number, *step.places);
    EXPECT_EQ(stage->shownLayout(), step.shown) << step.name;
    SCOPED_TRACE(step.name);
    // The window itself is 200 wide since Update, even while the old layout is shown. Its slot
    // starts at column 5 in both layouts, so it sees blue throughout.
    only(a, kBlue, 200 * 150);
    only(c, kRed, 300 * 150);
  }
  // A window shown anew shows nothing until a frame has its slot, whatever
  // the swapchain holds where it was bound before.
  a.Hide();
  cef::fake::Flush();
  // With a hidden, c is packed into the first place, so red now fills the columns that a showed
  // before.
  frame(stage->sentLayout(), {{kSlotsLeft, 300, kRed}});
  only(c, kRed, 300 * 150);
  a.Show();
  cef::fake::Flush();
  // Were a bound to its former place again, it would show c's red. Without a slot in a shown frame
  // it is bound to nothing and stays fully clear.
  only(a, 0u, 200 * 150);
  only(c, kRed, 300 * 150);
  frame(stage->sentLayout(), after);
  only(a, kBlue, 200 * 150);
  only(c, kRed, 300 * 150);
}

// Two refusals, each with the other condition met: first a window but no runtime, then the runtime
// but no window. In neither case may a browser be asked for.
TEST_F(BrowserTest, OpenRefusesWithoutWindowsOrRuntime) {
  stage = std::make_unique<BrowserStage>();
  AddWindow("a");
  EXPECT_FALSE(stage->Open({windows[0].get()}, "kivo-widget://stage/index.html"));
  StartRuntime();
  EXPECT_FALSE(stage->Open({}, "kivo-widget://stage/index.html"));
  EXPECT_TRUE(cef::fake::Requests().empty());
}

// A process's exit code is unsigned on Windows, so a negative result keeps its bits: -2 comes out
// as 0xFFFFFFFE, and 3 stays 3.
TEST_F(BrowserTest, HelperReturnsTheEntrysResultUnsigned) {
  char name[] = "KivoOverlayHelper";
  char type[] = "--type=renderer";
  char* argv[] = {name, type};
  cef::fake::SetSubProcessResult(-2);
  EXPECT_EQ(RunHelper(2, argv), 0xFFFFFFFEu);
  cef::fake::SetSubProcessResult(3);
  EXPECT_EQ(RunHelper(2, argv), 3u);
  EXPECT_EQ(RunHelper(1, argv), 0xFFFFFFFFu);  // no sub-process type: the browser process's -1
}

// The results are multiples of 64, but with room beyond plain rounding up: 300 would round to 320
// and gets 384, 400 would round to 448 and gets 512.
TEST(PageSizes, HeadroomRoundedTo64) {
  EXPECT_EQ(WithHeadroom(1), 64);
  EXPECT_EQ(WithHeadroom(150), 192);
  EXPECT_EQ(WithHeadroom(300), 384);
  EXPECT_EQ(WithHeadroom(400), 512);
}

}  // namespace
}  // namespace kivo::overlay_host
