// What both roads of the data server's bench share: a data server on a hub of
// its own, the pages that read it (Node processes, or a native socket thread
// a page), and what the pages saw. One thread runs a run; a page's thread
// hands its figures over when Finish joins it.
#pragma once

#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/live/hub.h"
#include "pkg/overlays/data_server.h"

namespace kivo::databench {

inline constexpr int kFrames = 600;  // 10 s at 60 Hz

struct Settings {
  bool fanout_only = false;
  bool from_sim = false;
  bool native_pages = false;
  std::string page_cpus;  // as given, checked; empty: the bench's own
  std::optional<cpu_set_t> page_set;
};

// What one page saw: each frame's sequence number and latency (ms) in
// arrival order, and the worst gap between two frames.
struct PageFigures {
  std::vector<std::uint32_t> sequences;
  std::vector<double> latencies;
  double worst_gap = 0;
};

struct Result {
  double p50 = 0, p99 = 0, worst_gap = 0;
  // Per frame, the pages in the order they had it: the median latency of the
  // first, second, ... page to get a frame.
  std::vector<double> by_turn;
  // The sim's road only: its tick to the program's read.
  double read_p50 = 0, read_p99 = 0;
};

// The pages of a run, whichever kind.
class Pages {
 public:
  Pages(const Settings& settings, std::uint16_t port, std::string token);
  ~Pages();

  // Starts them and waits until each one's subscription is answered; false
  // when one's was not.
  bool Start(int healthy, bool with_stalled);
  // The healthy pages' figures, once each has its frames (or gave up).
  std::vector<PageFigures> Finish();

 private:
  bool StartNative(int healthy);

  const Settings& settings_;
  std::uint16_t port_;
  std::string token_;
  std::vector<FILE*> node_;
  FILE* stalled_ = nullptr;
  std::vector<std::thread> threads_;
  std::vector<PageFigures> native_;
};

// A data server on a hub of its own, and its pages.
class Served {
 public:
  explicit Served(const Settings& settings);

  // Starts the server, then the pages, and waits until each is subscribed.
  bool Start(int pages, bool with_stalled);

  const std::shared_ptr<live::Hub>& hub() const { return hub_; }
  overlays::DataServer& server() { return server_; }
  Pages& readers() { return *readers_; }

 private:
  const Settings& settings_;
  std::shared_ptr<live::Hub> hub_ = live::NewHub();
  overlays::DataServer server_;
  std::optional<Pages> readers_;
};

// The publisher's clock, which a frame carries and its page reads too.
double MonotonicSeconds();
double Quantile(std::vector<double> values, double q);
// A list of cores as taskset takes it ("9,10", "9-12"), or nothing when it is
// not one: the Node pages' command line carries it.
std::optional<cpu_set_t> CpuSet(std::string_view list);
// Whether each of the `wanted` pages had frames: a run that lost one gives
// no figures, as zeros would read as the target met.
bool AllHadFrames(const std::vector<PageFigures>& pages, int wanted);

// How a road's line reads: "<lead> <pages> <noun> <figures>", and which
// quantile of the pages' turns the line after it gives.
struct RoadLine {
  const char* lead;
  const char* noun;
  const char* turns;
};
// Runs a road with 1 and with 10 pages and prints each run's line, or that it
// had no figures; false when one had none.
bool OneAndTen(const RoadLine& line, const std::function<std::optional<Result>(int pages)>& run,
               const std::function<void(const Result&)>& figures);

}  // namespace kivo::databench
