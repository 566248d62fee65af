// The real engines' frame and browser base on a loop of the test's own (a
// queue its thread waits on), so each fault shows without a toolkit: tasks
// out of order or off the UI thread, a stop that leaves a browser open or
// takes work after it, a start that runs twice, and a message for a renderer
// that ended reaching the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "cef/loop_engine.h"

namespace cef::internal {
namespace {

// Limits each wait, so a loop that never runs its task fails the test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(20);

// Notes the name of each message in order of arrival. Read it through OnUiThread while the engine
// runs.
class Renderer final : public CefRenderProcessHandler {
 public:
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_process_id_t,
                                CefRefPtr<CefProcessMessage> message) override {
    received.push_back(message->GetName());
    return true;
  }
  std::vector<std::string> received;  // UI thread
  IMPLEMENT_REFCOUNTING(Renderer);
};

// Gives out the same Renderer each time, so its list spans renderer restarts and would show a
// message that reached the wrong one.
class App final : public CefApp {
 public:
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return renderer; }
  CefRefPtr<Renderer> renderer = new Renderer;
  IMPLEMENT_REFCOUNTING(App);
};

class Client final : public CefClient, public CefLifeSpanHandler {
 public:
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  void OnBeforeClose(CefRefPtr<CefBrowser>) override { ++closed; }
  // Counts over all browsers sharing this client. It is atomic because the closing happens on the
  // UI thread while the test has its own.
  std::atomic<int> closed = 0;
  IMPLEMENT_REFCOUNTING(Client);
};

class TestBrowser final : public Browser {
 public:
  TestBrowser(LoopEngine& engine, int id, CefRefPtr<CefClient> client, CefRefPtr<CefApp> app)
      : Browser(engine, id, client) {
    // Set before the renderer starts, so the first one already has the application.
    app_ = app;
    StartRenderer();
  }
  void WasResized() override {}
  void WasHidden(bool) override {}
  void SendMouseMoveEvent(const CefMouseEvent&, bool) override {}
  void SendMouseClickEvent(const CefMouseEvent&, cef_mouse_button_type_t, bool, int) override {}
  void RestartRenderer() { StartRenderer(); }
  // Raised by DestroyView; exactly 1 after a stop shows that the view was neither leaked nor
  // destroyed twice.
  int destroyed = 0;

 private:
  void ReloadPage() override {}
  void DestroyView() override { ++destroyed; }
  void RunInPage(const std::string&) override {}
  IMPLEMENT_REFCOUNTING(TestBrowser);
};

// A loop of the test's own: RunLoop drains when woken and returns once quit.
class TestEngine final : public LoopEngine {
 public:
  // What Prepare and SetUp answer. Set them before Start.
  bool prepares = true, setsUp = true;
  std::atomic<bool> tornDown = false;
  CefRefPtr<App> app = new App;

  // Runs `fn` on the UI thread and waits for it.
  void OnUiThread(std::function<void()> fn) {
    std::promise<void> done;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(PostUi([&] {
      fn();
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
  }

 private:
  bool Prepare(const CefSettings&, CefRefPtr<CefApp>) override { return prepares; }
  bool SetUp(CefRefPtr<CefApp>) override { return setsUp; }
  void TearDown() override { tornDown = true; }
  void RunLoop() override {
    std::unique_lock lock(mu_);
    while (!quit_) {
      woken_.wait(lock, [&] { return quit_ || wakes_ > 0; });
      // Cleared before Drain, so a wake that comes during it causes another round. Three wakes
      // before this point need only one Drain.
      wakes_ = 0;
      // Tasks may post more work, and Wake locks the same mutex, so holding it through Drain would
      // deadlock.
      lock.unlock();
      Drain();
      lock.lock();
    }
  }
  void QuitLoop() override {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  void Wake() override {
    std::lock_guard lock(mu_);
    // Counted under the lock, so a wake sent before the loop starts waiting isn't lost: the wait
    // sees the count and returns at once.
    ++wakes_;
    woken_.notify_one();
  }
  void OpenBrowser(int id, CefRefPtr<CefClient> client, const CefWindowInfo&, const std::string&) override {
    Keep(new TestBrowser(*this, id, client, app));
  }

  std::mutex mu_;
  std::condition_variable woken_;
  int wakes_ = 0;
  // Never cleared, so one engine runs its loop once and each case builds its own.
  bool quit_ = false;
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
  // An empty task queued last: once it has run, so have the 200 before it.
  engine.OnUiThread([] {});
  EXPECT_FALSE(engine.OnUi());
  engine.Stop();
  ASSERT_EQ(ran.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(allOnUi);
}

TEST(LoopEngine, StopClosesEveryBrowserOnceAndTakesNothingAfter) {
  TestEngine engine;
  ASSERT_TRUE(Start(engine));
  CefRefPtr<Client> client = new Client;
  ASSERT_TRUE(engine.CreateBrowser({}, client, "a:", {}));
  ASSERT_TRUE(engine.CreateBrowser({}, client, "b:", {}));
  // These references keep the browsers alive after the engine lets go of them, so destroyed can
  // still be read.
  std::vector<CefRefPtr<TestBrowser>> browsers;
  engine.OnUiThread([&] {
    for (const auto& [id, b] : engine.browsers()) browsers.push_back(static_cast<TestBrowser*>(b.get()));
    // Closed by the client before the stop: closed once, and gone.
    browsers[0]->Close();
  });
  engine.Stop();
  // One from Close and one from Stop. Closing the first browser again at the stop would make it 3.
  EXPECT_EQ(client->closed, 2);
  ASSERT_EQ(browsers.size(), 2u);
  for (const auto& b : browsers) EXPECT_EQ(b->destroyed, 1);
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
    // Starts at 0, so the 1 expected below must have been written by Start.
    int exitCode = 0;
    EXPECT_FALSE(engine.Start(CefSettings{}, engine.app, exitCode)) << c.why;
    EXPECT_EQ(exitCode, 1) << c.why;
    EXPECT_FALSE(engine.PostUi([] {})) << c.why;
    // Stop is called even though Start failed; it must return without running TearDown.
    engine.Stop();
    EXPECT_FALSE(engine.tornDown) << c.why << ": nothing was set up";
  }
}

TEST(LoopEngineBrowser, DropsWhatWasSentToARendererThatEnded) {
  TestEngine engine;
  ASSERT_TRUE(Start(engine));
  CefRefPtr<Client> client = new Client;
  ASSERT_TRUE(engine.CreateBrowser({}, client, "a:", {}));
  // All four steps share one task, so the loop can't deliver "before" until the old renderer has
  // ended and the new one has started.
  engine.OnUiThread([&] {
    auto* b = static_cast<TestBrowser*>(engine.browsers().begin()->second.get());
    b->SendProcessMessage(PID_RENDERER, CefProcessMessage::Create("before"));
    b->Terminated(TS_PROCESS_CRASHED, 1, "crashed");
    b->RestartRenderer();
    b->SendProcessMessage(PID_RENDERER, CefProcessMessage::Create("after"));
  });
  // Gives the deliveries queued by the last task their turn before the list is copied.
  engine.OnUiThread([] {});
  std::vector<std::string> received;
  engine.OnUiThread([&] { received = engine.app->renderer->received; });
  engine.Stop();
  // Both renderers write to the same list, so a stale "before" would appear here, and a lost
  // "after" would leave it empty.
  EXPECT_EQ(received, std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace cef::internal
