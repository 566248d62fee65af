// A comparison source for tests: scripted lists and downloads, a key look-up
// that can be held, and a racing week that can wait for its context's end.
// Header-only: tests include it, the programs never do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/kivotelemetry/fixture.h"
#include "pkg/reference/client.h"

namespace kivo::overlays::testing {

using reference::Candidate;

inline std::vector<std::uint8_t> LapBlob() {
  namespace fx = kivotelemetry::fixture;
  return fx::Blob({fx::MakeChannel<double>("lapDistance", {0.0, 0.5, 0.9})});
}

inline Candidate Pack(std::string id, double lap_time, std::int64_t race_week = 0) {
  Candidate c;
  c.LapID = std::move(id);
  c.LapTime = lap_time;
  c.Source = "tilvDatapack";
  if (race_week) c.Week = reference::Week{"", race_week, std::nullopt};
  return c;
}

inline Candidate Own(std::string id) {
  Candidate c;
  c.LapID = std::move(id);
  c.Source = "ownLap";
  c.LapTime = 88;
  return c;
}

// Answers as scripted; KeyFor can be held until the test lets it go.
class FakeSource final : public reference::ComparisonSource {
 public:
  Result<std::vector<std::uint8_t>> Download(const Context&, const Candidate& lap) override {
    std::lock_guard lock(mu_);
    ++downloads;
    auto it = blobs.find(lap.ID());
    if (it == blobs.end()) return LapBlob();
    return it->second;
  }
  Result<std::vector<Candidate>> Find(const Context&, const reference::Key& key) override {
    std::lock_guard lock(mu_);
    if (key.Car == 4) return std::vector<Candidate>{Pack("old", 60)};
    return datapacks;
  }
  Result<std::vector<Candidate>> FindOwn(const Context&, const reference::Key&) override {
    std::lock_guard lock(mu_);
    return own;
  }
  Result<reference::Key> KeyFor(const Context& ctx, const live::Session& session) override {
    std::unique_lock lock(mu_);
    ++key_calls;
    if (session.TrackName == "held")
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released || ctx.Done(); });
    return reference::Key{1, session.CarID, 9};
  }
  Result<reference::RacingWeek> RacingWeek(const Context& ctx) override {
    if (hold_week) ctx.WaitFor(std::chrono::seconds(30));  // ends only with the look-up
    return reference::RacingWeek{{}, 6, 12};
  }
  void Release() {
    std::lock_guard lock(mu_);
    released = true;
    changed_.notify_all();
  }

  base::Mutex mu_;
  base::CondVar changed_;
  Result<std::vector<Candidate>> datapacks = std::vector<Candidate>{};
  Result<std::vector<Candidate>> own = std::vector<Candidate>{};
  std::map<std::string, Result<std::vector<std::uint8_t>>> blobs;
  int downloads = 0;
  int key_calls = 0;
  bool released = false;
  bool hold_week = false;
};

}  // namespace kivo::overlays::testing
