// The real engines' frame and browser base on a loop of the test's own (a
// queue its thread waits on), so each fault shows without a toolkit: tasks
// out of order or off the UI thread, a browser closed twice or worked on
// once closed, a stop that leaves a browser open, takes work after it or
// waits past its bound, a start that runs twice, and a renderer that ended
// hearing more or its message reaching the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cef/engine/loop_engine.h"
#include "cef/engine/queue_loop.h"

namespace cef::internal {
namespace {

constexpr auto kBound = std::chrono::seconds(20);

// What the renderer heard, in order (UI thread).
class Renderer final : public CefRenderProcessHandler {
 public:
  void OnWebKitInitialized() override { heard.push_back("started"); }
  void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> context) override {
    heard.push_back("context " + std::to_string(context->GetIdentifier()));
  }
  void OnContextReleased(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> context) override {
    heard.push_back("released " + std::to_string(context->GetIdentifier()));
  }
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_process_id_t,
                                CefRefPtr<CefProcessMessage> message) override {
    heard.push_back("message " + message->GetName());
    return true;
  }
  std::vector<std::string> heard;
  IMPLEMENT_REFCOUNTING(Renderer);
};

class App final : public CefApp {
 public:
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return renderer; }
  CefRefPtr<Renderer> renderer = new Renderer;
  IMPLEMENT_REFCOUNTING(App);
};

class Client final : public CefClient, public CefLifeSpanHandler, public CefRequestHandler, public CefRenderHandler {
 public:
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
  void GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override { rect = {0, 0, 800, 600}; }
  void OnBeforeClose(CefRefPtr<CefBrowser>) override { ++closed; }
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser>, cef_termination_status_t, int, const CefString&) override {
    ++terminated;
  }
  std::atomic<int> closed = 0, terminated = 0;
  IMPLEMENT_REFCOUNTING(Client);
};

// A view that is only counted: made, reloaded (its document runs again, as
// a real view's commit does), placed and destroyed. Its channel carries the
// drawn area and the socket question.
class TestBrowser final : public Browser {
 public:
  TestBrowser(LoopEngine& engine, int id, CefRefPtr<CefClient> client)
      : Browser(engine, id, client, {}, Ops({PageOp::kArea, PageOp::kAllow})) {}
  // As the engines' browsers are made: sized, the renderer starts, the page runs.
  void Create(CefRefPtr<CefApp> app) {
    app_ = app;
    Resize();
    StartRenderer();
    OpenContext();
  }
  std::vector<CefRect> placed;
  // UI thread.
  int destroyed = 0;
  int usedAfterDestroyed = 0;  // a destroyed view would have crashed

 private:
  void ReloadPage() override {
    usedAfterDestroyed += destroyed;
    ReleaseContext(true);
    OpenContext();
  }
  void LoadPage(const std::string&) override { ReloadPage(); }
  void DestroyView() override { ++destroyed; }
  void RunInPage(const std::string&) override { usedAfterDestroyed += destroyed; }
  void SizeView(int, int) override {}
  void PlaceView(const CefRect& area) override { placed.push_back(area); }
  void MoveView(const CefRect&, int) override {}
  void ShowView() override {}
  void SendPointer(const Pointer&) override {}
  IMPLEMENT_REFCOUNTING(TestBrowser);
};

// A loop of the test's own: RunLoop drains when woken and returns once quit.
class TestEngine final : public LoopEngine {
 public:
  bool prepares = true, setsUp = true;
  // The toolkit's end takes this long (a toolkit that hangs there).
  std::chrono::seconds tearDownTakes{0};
  std::atomic<bool> tornDown = false;
  CefRefPtr<App> app = new App;

  // Runs `fn` on the UI thread and waits for it.
  void OnUiThread(std::function<void()> fn) {
    std::promise<void> done;
    ASSERT_TRUE(PostUi([&] {
      fn();
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
  }

  // The browsers in the order they were made (UI thread).
  std::vector<CefRefPtr<TestBrowser>> Browsers() const {
    std::vector<CefRefPtr<TestBrowser>> all;
    for (const auto& [id, b] : browsers()) all.push_back(static_cast<TestBrowser*>(b.get()));
    return all;
  }

 private:
  bool Prepare(const CefSettings&, CefRefPtr<CefApp>) override { return prepares; }
  bool SetUp(CefRefPtr<CefApp>) override { return setsUp; }
  void TearDown() override {
    std::this_thread::sleep_for(tearDownTakes);
    tornDown = true;
  }
  void RunLoop() override {
    loop_.Run([this] { Drain(); });
  }
  void QuitLoop() override { loop_.Quit(); }
  void Wake() override { loop_.Wake(); }
  void OpenBrowser(int id, CefRefPtr<CefClient> client, const CefWindowInfo&, const std::string&) override {
    CefRefPtr<TestBrowser> b = new TestBrowser(*this, id, client);
    Keep(b);
    b->Create(app);
  }

  QueueLoop loop_;
};

bool Start(TestEngine& engine) {
  int exitCode = 0;
  return engine.Start(CefSettings{}, engine.app, exitCode);
}

TEST(LoopEngine, RunsPostedTasksInOrderOnItsThread) {
  TestEngine engine;
  ASSERT_TRUE(Start(engine));
  std::vector<int> ran;
  bool allOnUi = true;
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(engine.PostUi([&, i] {
      ran.push_back(i);
      allOnUi = allOnUi && engine.OnUi();
    }));
  engine.OnUiThread([] {});
  EXPECT_FALSE(engine.OnUi());
  engine.Stop();
  ASSERT_EQ(ran.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(allOnUi);
}

TEST(LoopEngine, EveryBrowserClosesOnceAndTakesNoWorkOnceClosed) {
  TestEngine engine;
  ASSERT_TRUE(Start(engine));
  CefRefPtr<Client> client = new Client;
  ASSERT_TRUE(engine.CreateBrowser({}, client, "a:", {}));
  ASSERT_TRUE(engine.CreateBrowser({}, client, "b:", {}));
  std::vector<CefRefPtr<TestBrowser>> browsers;
  engine.OnUiThread([&] { browsers = engine.Browsers(); });
  ASSERT_EQ(browsers.size(), 2u);
  // The client closes the first twice, and a reload for it is still queued.
  browsers[0]->CloseBrowser(false);
  browsers[0]->CloseBrowser(false);
  browsers[0]->Reload();
  std::vector<CefRefPtr<TestBrowser>> open;
  engine.OnUiThread([&] { open = engine.Browsers(); });
  EXPECT_EQ(client->closed, 1);
  EXPECT_EQ(open, std::vector{browsers[1]}) << "the engine lets a closed browser go";
  engine.Stop();
  EXPECT_EQ(client->closed, 2);
  for (const auto& b : browsers) {
    EXPECT_EQ(b->destroyed, 1);
    EXPECT_EQ(b->usedAfterDestroyed, 0);
  }
  // Each browser's renderer heard its context end once, at its close.
  EXPECT_EQ(engine.app->renderer->heard,
            (std::vector<std::string>{"started", "context 1", "started", "context 1", "released 1", "released 1"}));
  EXPECT_TRUE(engine.browsers().empty());
  EXPECT_TRUE(engine.tornDown);
  EXPECT_FALSE(engine.PostUi([] {}));
  EXPECT_FALSE(engine.CreateBrowser({}, client, "c:", {}));
  int exitCode = 0;
  EXPECT_FALSE(engine.Start(CefSettings{}, engine.app, exitCode)) << "the toolkit starts once in a process";
  EXPECT_EQ(exitCode, 1);
}

TEST(LoopEngine, AStartThatCannotGoOnFailsWithExitCodeOne) {
  const struct {
    const char* why;
    bool prepares, setsUp;
  } cases[] = {{"refused before the thread", false, true}, {"the toolkit cannot start", true, false}};
  for (const auto& c : cases) {
    TestEngine engine;
    engine.prepares = c.prepares;
    engine.setsUp = c.setsUp;
    int exitCode = 0;
    EXPECT_FALSE(engine.Start(CefSettings{}, engine.app, exitCode)) << c.why;
    EXPECT_EQ(exitCode, 1) << c.why;
    EXPECT_FALSE(engine.PostUi([] {})) << c.why;
    engine.Stop();
    EXPECT_FALSE(engine.tornDown) << c.why << ": nothing was set up";
  }
}

// A toolkit whose end hangs past the stop's bound: the process ends there,
// saying why, instead of the stop waiting on it. Were the wait unbounded,
// the stop would return once the toolkit ended, and the process exit 0.
TEST(LoopEngineDeathTest, AStopPastItsBoundEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestEngine engine;
        engine.tearDownTakes = std::chrono::seconds(40);
        if (Start(engine)) engine.Stop();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "did not end within 10 s");
}

TEST(LoopEngineBrowser, ARendererThatEndedHearsNothingMoreAndAReloadStartsTheNext) {
  TestEngine engine;
  ASSERT_TRUE(Start(engine));
  CefRefPtr<Client> client = new Client;
  ASSERT_TRUE(engine.CreateBrowser({}, client, "a:", {}));
  CefRefPtr<TestBrowser> b;
  engine.OnUiThread([&] {
    b = engine.Browsers().front();
    // A reload asked for and a message sent, then the renderer ends before
    // either is run: the reload starts the next renderer, and the message
    // was for the one that ended.
    b->Reload();
    b->SendProcessMessage(PID_RENDERER, CefProcessMessage::Create("before"));
    b->Terminated(TS_PROCESS_CRASHED, 1, "crashed");
  });
  engine.OnUiThread([&] { b->SendProcessMessage(PID_RENDERER, CefProcessMessage::Create("after")); });
  b->CloseBrowser(false);
  std::vector<std::string> heard;
  engine.OnUiThread([&] { heard = engine.app->renderer->heard; });
  engine.Stop();
  EXPECT_EQ(heard,
            (std::vector<std::string>{"started", "context 1", "started", "context 2", "message after", "released 2"}));
  EXPECT_EQ(client->terminated, 1);
}

// The page's message as a channel's object: members by name, each a text,
// a number or a flag.
class Fields final : public PageFields {
 public:
  std::map<std::string, std::string> texts;
  std::map<std::string, double> numbers;
  std::map<std::string, bool> flags;
  std::string Text(const char* key) const override { return texts.contains(key) ? texts.at(key) : ""; }
  double Number(const char* key) const override { return numbers.contains(key) ? numbers.at(key) : 0; }
  bool Flag(const char* key) const override { return flags.contains(key) && flags.at(key); }
};

TEST(PageMessage, NumbersAreWholeAndSaturatedAndWhatIsMissingIsEmpty) {
  Fields f;
  f.texts = {{"op", "area"}};
  f.numbers = {{"x", 1e300}, {"y", -1e300}, {"width", std::nan("")}, {"height", 2.9}, {"seq", -5}};
  const PageMessage area = ParsePageMessage(f);
  EXPECT_EQ(area.op, PageOp::kArea);
  EXPECT_EQ(area.area, (CefRect{INT_MAX, INT_MIN, 0, 2}));
  EXPECT_EQ(area.seq, 0);
  f.texts = {{"op", "query"}};
  const PageMessage query = ParsePageMessage(f);
  EXPECT_EQ(query.op, PageOp::kQuery);
  EXPECT_EQ(query.request, "");
  EXPECT_FALSE(query.persistent);
  f.texts = {{"op", "navigate"}};
  EXPECT_EQ(ParsePageMessage(f).op, PageOp::kNone);
}

TEST(LoopEngineBrowser, ThePageIsHeardOnlyOnWhatItsChannelCarriesAndItsDocumentsAreaIsCutToThePage) {
  TestEngine engine;
  ASSERT_TRUE(Start(engine));
  CefRefPtr<Client> client = new Client;
  ASSERT_TRUE(engine.CreateBrowser({}, client, "a:", {}));
  std::vector<std::string> answers;
  std::vector<CefRect> placed;
  engine.OnUiThread([&] {
    CefRefPtr<TestBrowser> b = engine.Browsers().front();
    PageMessage document;
    document.op = PageOp::kDocument;
    PageMessage allow;
    allow.op = PageOp::kAllow;
    allow.url = "ws://127.0.0.1:1/";
    PageMessage area;
    area.op = PageOp::kArea;
    area.area = {700, -20, 500, 10};
    area.key = "k";
    // The area routes: before the document's key is known it is a frame's.
    for (const PageMessage& m : {document, allow, area}) answers.push_back(b->Dispatch(m));
    b->Navigated("a:");
    EXPECT_TRUE(b->DocumentShown("a:", "k"));
    answers.push_back(b->Dispatch(area));
    placed = b->placed;
  });
  std::vector<std::string> heard;
  engine.OnUiThread([&] { heard = engine.app->renderer->heard; });
  engine.Stop();
  EXPECT_EQ(answers, (std::vector<std::string>{"", "allow", "", ""}));
  EXPECT_EQ(heard, (std::vector<std::string>{"started", "context 1"})) << "no document was opened";
  EXPECT_EQ(placed, (std::vector<CefRect>{{0, 0, 800, 600}, {700, 0, 100, 10}}));
}

}  // namespace
}  // namespace cef::internal
