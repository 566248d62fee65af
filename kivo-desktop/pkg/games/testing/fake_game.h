// A Game for tests: its running state is set by the test, and every call is
// counted. CheckRunning and Stop can be held until the test lets them go.
// Header-only: tests include it, the programs never do.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/games/game.h"

namespace kivo::games::testing {

// A gate that calls wait at until it is opened; counts who is waiting.
class Gate {
 public:
  explicit Gate(bool open = true) : open_(open) {}
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    // Not only gtest's programs use the gate: a test that never opens it ends here.
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&]() KIVO_REQUIRES(mu_) { return open_; })) {
      std::fputs("fake game: a gate was held closed for 30 s\n", stderr);
      std::abort();
    }
    --waiting_;
  }
  // Blocks (real time, up to `limit`) until someone waits at the gate.
  bool WaitForWaiter(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&]() KIVO_REQUIRES(mu_) { return waiting_ > 0; });
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  bool open_ KIVO_GUARDED_BY(mu_);
  int waiting_ KIVO_GUARDED_BY(mu_) = 0;
};

class FakeGame : public Game {
 public:
  FakeGame(std::string id, std::string name, std::uint16_t sim_id = 0)
      : id_(std::move(id)), name_(std::move(name)), sim_id_(sim_id) {}

  bool CanSeekReplay() const override { return false; }
  Result<void> SeekReplay(int, double) override { return Fail("not supported by this sim"); }
  Result<void> ChangeFocusCar(int car) override {
    focus_car = car;
    return {};
  }
  bool CheckRunning(const std::vector<Process>& processes) override {
    int now = ++in_check;
    max_in_check = std::max(max_in_check.load(), now);
    check_gate.Pass();
    {
      std::lock_guard lock(mu_);
      seen_.push_back(processes);
    }
    --in_check;
    ++checks;
    running_ = running.load();
    return running_;
  }
  std::string GetId() const override { return id_; }
  std::string GetName() const override { return name_; }
  Services GetServices() const override { return {}; }
  LookupKeys IdLookupKeys(const CarTrack& ct) const override {
    return {std::to_string(ct.CarID) + "/" + ct.CarName, std::to_string(ct.TrackID) + "/" + ct.TrackName};
  }
  Result<void> ImportTelemetryFile(const std::string&) override { return Fail("not here"); }
  bool IsRunning() const override { return running_; }
  Result<void> RegisterGameHandler(GameHandler&) override {
    ++handler_registrations;
    return Fail("refused");
  }
  void RegisterInSessionCallback(InSessionCallback) override {}
  void RegisterLapCallback(LapCallback) override {}
  void RegisterLiveTimingCallback(LiveTimingCallback callback) override {
    std::lock_guard lock(mu_);
    live_timing_callbacks_.push_back(std::move(callback));
  }
  void SendLiveTiming(const livetiming::FullData& state) {
    std::vector<LiveTimingCallback> callbacks;
    {
      std::lock_guard lock(mu_);
      callbacks = live_timing_callbacks_;
    }
    for (const auto& callback : callbacks) callback(state);
  }
  void RegisterSessionFilesCallback(SessionFilesCallback) override {}
  Result<void> SetCamera(int camera, int camera_set) override {
    last_camera = camera * 1000 + camera_set;
    return {};
  }
  std::uint16_t SimId() const override { return sim_id_; }
  void Stop() override {
    stop_gate.Pass();
    ++stops;
    if (on_stop) on_stop();
  }
  std::string WindowTitle() const override { return name_; }

  std::vector<std::vector<Process>> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::atomic<bool> running{false};
  std::atomic<int> checks{0};
  std::atomic<int> in_check{0};
  std::atomic<int> max_in_check{0};
  std::atomic<int> stops{0};
  std::atomic<int> handler_registrations{0};
  std::atomic<int> focus_car{-1};
  std::atomic<int> last_camera{-1};  // camera * 1000 + set
  std::function<void()> on_stop;     // set before the handler stops
  Gate check_gate;
  Gate stop_gate;

 private:
  std::string id_;
  std::string name_;
  std::uint16_t sim_id_;
  std::atomic<bool> running_{false};
  mutable base::Mutex mu_;
  std::vector<std::vector<Process>> seen_ KIVO_GUARDED_BY(mu_);
  std::vector<LiveTimingCallback> live_timing_callbacks_ KIVO_GUARDED_BY(mu_);
};

}  // namespace kivo::games::testing
