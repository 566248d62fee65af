#include "sim_road.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/frame_trace.h"
#include "pkg/base/logger.h"
#include "pkg/games/iracing/live_service.h"
#include "pkg/games/iracing/session_details.h"
#include "pkg/irsdk/irsdk.h"

namespace kivo::databench {
namespace {

// The frame trace's marks in `folder` since `since`, each as its latency in
// ms from the sim's tick of the same record, grouped by tick: per tick, its
// "read" (the program read it) and its "got" (a page had it), sorted.
struct TickMarks {
  std::vector<double> read;
  std::vector<double> got;
};

std::vector<TickMarks> MarksByTick(const std::filesystem::path& folder, std::int64_t since) {
  std::map<std::string, std::vector<std::int64_t>> ticks;  // by session time
  std::vector<std::tuple<std::string, std::string, std::int64_t>> marks;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::string word, hop, time;
    std::int64_t ns = 0;
    while (in >> word >> hop >> time >> ns) {
      if (word != "hop") break;
      if (hop == "tick") ticks[time].push_back(ns);
      if ((hop == "got" || hop == "read") && ns >= since) marks.emplace_back(hop, time, ns);
    }
  }
  // The sim replays its file round and round: a mark's record is the last
  // tick of its session time before it.
  for (auto& [time, at] : ticks) std::sort(at.begin(), at.end());
  std::map<std::pair<std::string, std::int64_t>, TickMarks> frames;
  for (const auto& [hop, time, ns] : marks) {
    const auto& at = ticks[time];
    auto it = std::upper_bound(at.begin(), at.end(), ns);
    if (it == at.begin()) continue;
    --it;
    TickMarks& frame = frames[{time, *it}];
    (hop == "got" ? frame.got : frame.read).push_back(static_cast<double>(ns - *it) / 1e6);
  }
  std::vector<TickMarks> out;
  for (auto& [tick, frame] : frames) {
    std::sort(frame.got.begin(), frame.got.end());
    out.push_back(std::move(frame));
  }
  return out;
}

// The sim's stand-in, on this run's own names, fed on a pipe that its end
// (or ours) closes.
class Sim {
 public:
  explicit Sim(std::string suffix)
      : map_("Local\\KivoDataBenchMap" + suffix),
        event_("Local\\KivoDataBenchEvent" + suffix),
        message_("KivoDataBenchMessage" + suffix) {}
  ~Sim() { Stop(); }

  const std::string& map() const { return map_; }
  const std::string& event() const { return event_; }
  const std::string& message() const { return message_; }

  bool Start() {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      // Only what is safe after a fork, up to the exec.
      dup2(in[0], STDIN_FILENO);
      if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) dup2(null, STDOUT_FILENO);
      execl(KIVO_FAKE_IRACING, "fake-iracing", "--ibt", KIVO_FIXTURES_DIR "/iracing/redbullring-w13-offline.ibt",
            "--map-name", map_.c_str(), "--event-name", event_.c_str(), "--message", message_.c_str(), "--port", "0",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    if (pid_ < 0) {
      ::close(in[1]);
      return false;
    }
    input_ = in[1];
    return true;
  }

  // Ends its input, which it takes as quit (a written "quit" would raise
  // SIGPIPE in the bench, ending it, once the sim has gone); past five
  // seconds, kills it.
  void Stop() {
    if (pid_ <= 0) return;
    ::close(std::exchange(input_, -1));
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  std::string map_, event_, message_;
  pid_t pid_ = -1;
  int input_ = -1;
};

// The road's figures from its marks: every page's arrivals together, the
// program's reads, and the pages' turns at the ticks all of them had.
std::optional<Result> SimFigures(const std::vector<TickMarks>& marks, int pages) {
  Result r;
  std::vector<double> reads, all;
  std::vector<std::vector<double>> turns(static_cast<std::size_t>(pages));
  for (const TickMarks& frame : marks) {
    reads.insert(reads.end(), frame.read.begin(), frame.read.end());
    all.insert(all.end(), frame.got.begin(), frame.got.end());
    if (frame.got.size() != turns.size()) continue;
    for (std::size_t k = 0; k < turns.size(); ++k) turns[k].push_back(frame.got[k]);
  }
  if (reads.empty() || all.empty()) {
    std::fprintf(stderr, "the frame trace holds no reads or arrivals of the sim's ticks\n");
    return std::nullopt;
  }
  r.p50 = Quantile(all, 0.5);
  r.p99 = Quantile(all, 0.99);
  r.read_p50 = Quantile(reads, 0.5);
  r.read_p99 = Quantile(reads, 0.99);
  for (const auto& turn : turns) r.by_turn.push_back(Quantile(turn, 0.99));
  return r;
}

// The whole live road with native pages: the sim's stand-in writes its
// records into shared memory at 60 Hz, the program's iRacing live service
// reads each into the hub, the data server sends it on. Marked by the frame
// trace, whose folder RunSimRoad set up before any mark.
std::optional<Result> RunFromSim(const Settings& settings, int pages, const std::filesystem::path& trace) {
  // This process's trace file is one for all runs: a run takes what came
  // after its start.
  const std::int64_t since = base::trace::Now();
  Sim sim(std::to_string(getpid()) + "-" + std::to_string(pages));
  if (!sim.Start()) return std::nullopt;
  auto sdk = irsdk::IRSDK::New({irsdk::WithMemoryNames(sim.map(), sim.event()), irsdk::WithSimStatusCheck(false),
                                irsdk::WithBroadcastMessage(sim.message())});
  bool connected = false;
  for (int i = 0; i < 100 && !connected; ++i) {
    connected = sdk->Connect().has_value();
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!connected) {
    std::fprintf(stderr, "the sim's stand-in did not come up\n");
    return std::nullopt;
  }
  Served served(settings);
  if (!served.Start(pages, false)) return std::nullopt;
  iracing::SessionInfoReader session_info(*sdk);
  iracing::SessionKeys keys(base::RealClock());
  iracing::LiveService live(*sdk, session_info, served.hub(), keys, base::NullLogger(), base::RealClock());
  if (!live.Start()) {
    std::fprintf(stderr, "the live service did not start\n");
    return std::nullopt;
  }
  auto figures = served.readers().Finish();
  (void)live.Stop();
  served.server().Stop();
  sim.Stop();
  if (!AllHadFrames(figures, pages)) return std::nullopt;
  return SimFigures(MarksByTick(trace, since), pages);
}

}  // namespace

// Traced into a folder of this run's own.
bool RunSimRoad(const Settings& settings) {
  char folder[] = "/tmp/kivo-data-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  setenv("KIVO_FRAME_TRACE", folder, 1);
  bool complete = OneAndTen(
      {"sim tick->FRM1 at 60 Hz,", "native page(s) together:", "p99"},
      [&](int pages) { return RunFromSim(settings, pages, folder); },
      [](const Result& r) {
        std::printf("p50 %.3f ms, p99 %.3f ms (of it tick->read: p50 %.3f ms, p99 %.3f ms)\n", r.p50, r.p99, r.read_p50,
                    r.read_p99);
      });
  std::filesystem::remove_all(folder);
  return complete;
}

}  // namespace kivo::databench
