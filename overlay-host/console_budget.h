// How much of a page's console reaches the host's log: a page that logs in a
// loop must not fill the user's disk, nor keep the UI thread formatting and
// writing lines while the engine queues more behind it. The host spends the
// other lines a page can bring about in a loop (blocked loads, missing files)
// from budgets of their own.
//
// Each source (the script that wrote the line) spends from a bucket of its
// own, kPerSourceBurst lines that fill again at kPerSourceRate a second, and
// every line from the page-wide bucket too (twice those), so one noisy widget
// leaves room for the others' lines and many sources cannot multiply the
// page's share. Past kMaxSources the newer sources share one bucket. A
// source is known by its first kMaxSourceBytes: the page names it, and may
// name it at any length.
//
// Thread-safe: lines come on the UI thread, and the host asks what is due to
// be told on its own tick as well, so a flood followed by silence is told.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/mutex.h"

namespace kivo::overlay_host {

class ConsoleBudget {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr double kPerSourceRate = 10;  // lines a second
  static constexpr double kPerSourceBurst = 50;
  static constexpr std::size_t kMaxSources = 16;
  static constexpr std::size_t kMaxSourceBytes = 512;
  // A source's dropped lines are told once it has been quiet this long, and
  // every kReportEvery while its lines are still being dropped.
  static constexpr std::chrono::seconds kQuiet{1};
  static constexpr std::chrono::seconds kReportEvery{10};

  struct Dropped {
    std::string source;  // empty for the sources past kMaxSources; cut at kMaxSourceBytes
    std::size_t lines = 0;
  };

  // Takes a line of `source` at `now`: whether it is logged. Callers on two
  // threads may bring their times a little out of order; an earlier time
  // than one already seen refills nothing.
  bool Take(std::string_view source, Clock::time_point now);
  // The dropped lines due to be told at `now`, each told once.
  std::vector<Dropped> Due(Clock::time_point now);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point filled;  // and the time of the source's last line
    Clock::time_point told;
    std::size_t dropped = 0;
    bool used = false;
  };

  // Fills the bucket up to `now`; whether it holds a line.
  static bool Fill(Bucket& bucket, double rate, double burst, Clock::time_point now);
  static bool DueToTell(const Bucket& bucket, Clock::time_point now);
  Bucket& Of(std::string_view source) KIVO_REQUIRES(mu_);

  base::Mutex mu_;
  std::map<std::string, Bucket, std::less<>> sources_ KIVO_GUARDED_BY(mu_);
  Bucket others_ KIVO_GUARDED_BY(mu_);  // the sources past kMaxSources
  Bucket page_ KIVO_GUARDED_BY(mu_);
};

}  // namespace kivo::overlay_host
