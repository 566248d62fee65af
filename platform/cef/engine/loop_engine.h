// A real engine's frame: a thread of its own running the toolkit's event
// loop as the runtime's UI thread, the tasks posted to it run there in
// order, and the browsers it owns, all closed at the stop. A toolkit is
// started once in a process (GTK keeps to one thread, Qt makes one
// application object), so a real engine runs once; the fake runs again
// after each stop. Each engine gives what is
// its own: its checks before the thread, its toolkit's start and end on the
// thread, how its loop runs, is woken and quits, and how a browser is made.
// Start and Stop are the runtime's (one thread); posts come from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "cef/engine/browser.h"
#include "cef/engine/ui_thread.h"
#include "cef/runtime/internal.h"
#include "pkg/base/mutex.h"

namespace cef::internal {

class LoopEngine : public Engine {
 public:
  bool Start(const CefSettings& settings, CefRefPtr<CefApp> app, int& exitCode) override;
  // Closes every browser, quits the loop and joins the thread; the loop's
  // end and the toolkit's after it have the thread's bound.
  void Stop() override;
  bool PostUi(std::function<void()> task) final { return Post(std::move(task)); }
  bool OnUi() final { return std::this_thread::get_id() == uiId_.load(); }
  bool CreateBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client, const std::string& url,
                     const CefBrowserSettings& settings) override;
  // The renderer's and the other sub-processes are the engine's own; a
  // process started with a type runs the application's hooks and ends.
  int RunSubProcess(const std::string&, CefRefPtr<CefApp>) override { return 0; }

  // UI thread: the browsers, by their identifiers, until each one closes.
  const std::map<int, CefRefPtr<Browser>>& browsers() const { return browsers_; }
  void Forget(int id) { browsers_.erase(id); }

 protected:
  // `restarts`: the engine may start again once stopped.
  explicit LoopEngine(bool restarts = false) : restarts_(restarts) {}

  // Before the thread starts (false: the engine cannot start here, said
  // through ReportStartup).
  virtual bool Prepare(const CefSettings& settings, CefRefPtr<CefApp> app) = 0;
  // On the thread: the toolkit and what every browser shares, made before
  // the loop runs (false: the toolkit cannot start) and ended after it.
  virtual bool SetUp(CefRefPtr<CefApp> app) = 0;
  virtual void TearDown() = 0;
  virtual void RunLoop() = 0;
  // A task on the UI thread: RunLoop returns once it is back.
  virtual void QuitLoop() = 0;
  // Has the loop call Drain soon; while it runs, from any thread.
  virtual void Wake() KIVO_REQUIRES(mu_) = 0;
  // Makes the browser, keeps it, then opens its page (UI thread).
  virtual void OpenBrowser(int id, CefRefPtr<CefClient> client, const CefWindowInfo& info, const std::string& url) = 0;

  // Runs the posted tasks, in order, until none is left (UI thread).
  void Drain();
  void Keep(CefRefPtr<Browser> browser) { browsers_[browser->GetIdentifier()] = browser; }

 private:
  // Queues the task for the UI thread, in order; false once stopping began
  // unless forced.
  bool Post(std::function<void()> task, bool force = false);
  void Run(CefRefPtr<CefApp> app, std::promise<bool>& started);
  void CloseAll();
  void EndLoop();

  const bool restarts_;
  UiThread ui_;  // started and joined by the caller of Start and Stop
  std::atomic<std::thread::id> uiId_;
  kivo::base::Mutex mu_;
  kivo::base::CondVar loopEnded_;
  bool running_ KIVO_GUARDED_BY(mu_) = false;  // the loop runs, or is about to
  bool stopping_ KIVO_GUARDED_BY(mu_) = false;
  bool ended_ KIVO_GUARDED_BY(mu_) = false;  // the thread's work is done
  bool wakePending_ KIVO_GUARDED_BY(mu_) = false;
  std::deque<std::function<void()>> tasks_ KIVO_GUARDED_BY(mu_);
  // UI thread only.
  std::map<int, CefRefPtr<Browser>> browsers_;
  int nextId_ = 0;
};

}  // namespace cef::internal
