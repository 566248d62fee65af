#include "cef/engine/loop_engine.h"

#include <chrono>
#include <memory>
#include <utility>

namespace cef::internal {
namespace {

// How long the engine's stop waits for its thread's loop, and then for the thread.
constexpr std::chrono::seconds kStopBound{10};
// How long the engine's start waits for the toolkit.
constexpr std::chrono::seconds kStartBound{30};

}  // namespace

bool LoopEngine::Start(const CefSettings& settings, CefRefPtr<CefApp> app, int& exitCode) {
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    if (restarts_ && ended_) ended_ = stopping_ = wakePending_ = false;
    ended = ended_;
  }
  if ((!restarts_ && ui_.Started()) || ended || !Prepare(settings, app)) {
    exitCode = 1;
    return false;
  }
  auto started = std::make_shared<std::promise<bool>>();
  std::future<bool> result = started->get_future();
  // Moved in: the thread's last hold on the app is then the engine's own,
  // let go in TearDown, before the stop returns.
  if (!ui_.Start([this, app, started]() mutable { Run(std::move(app), *started); })) {
    exitCode = 1;
    return false;
  }
  if (result.wait_for(kStartBound) == std::future_status::ready && result.get()) return true;
  exitCode = 1;
  Stop();
  return false;
}

void LoopEngine::Stop() {
  Post([this] { CloseAll(); });
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  Post([this] { QuitLoop(); }, true);
  bool ended = true;
  {
    std::unique_lock lock(mu_);
    if (ui_.Started()) ended = loopEnded_.wait_for(lock, kStopBound, [&]() KIVO_REQUIRES(mu_) { return ended_; });
    running_ = false;
    tasks_.clear();
  }
  if (!ended)
    EndProcessAtStop("the browser engine's thread did not end within " + std::to_string(kStopBound.count()) + " s");
  // The thread's own end tears down what the toolkit keeps per thread
  // (WebKit's run loop waits there on WebKit's message threads).
  ui_.Join(kStopBound);
}

bool LoopEngine::CreateBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client, const std::string& url,
                               const CefBrowserSettings&) {
  return Post([this, info, client, url] { OpenBrowser(++nextId_, client, info, url); });
}

void LoopEngine::Drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) {
        wakePending_ = false;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

bool LoopEngine::Post(std::function<void()> task, bool force) {
  std::lock_guard lock(mu_);
  if (!running_ || (stopping_ && !force)) return false;
  tasks_.push_back(std::move(task));
  if (!wakePending_) {
    wakePending_ = true;
    Wake();
  }
  return true;
}

void LoopEngine::Run(CefRefPtr<CefApp> app, std::promise<bool>& started) {
  if (!SetUp(std::move(app))) {
    started.set_value(false);
    return EndLoop();
  }
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    running_ = true;
    uiId_ = std::this_thread::get_id();
    // A start that gave up waiting has already asked for the stop.
    stopped = stopping_;
  }
  started.set_value(true);
  if (!stopped) RunLoop();
  {
    // Nothing wakes the loop past its end.
    std::lock_guard lock(mu_);
    running_ = false;
  }
  CloseAll();
  TearDown();
  EndLoop();
}

void LoopEngine::CloseAll() {
  for (auto& [id, b] : std::map<int, CefRefPtr<Browser>>(browsers_)) b->Close();
  browsers_.clear();
}

void LoopEngine::EndLoop() {
  std::lock_guard lock(mu_);
  ended_ = true;
  loopEnded_.notify_all();
}

}  // namespace cef::internal
