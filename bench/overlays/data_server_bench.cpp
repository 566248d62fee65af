// Fan-out of the overlay data server on loopback: live frames published at
// 60 Hz to 1 and 10 pages, publish-to-receive latency (p50, p99), and the worst
// frame gap of healthy pages with and without a page that reads nothing.
// The baseline is the same run with no stalled page. A last run also sends a
// comparison lap every tenth frame, so that events pile up at the stalled page.
//
//   data_server_bench [--fanout | --sim] [--pages=node|native] [--page-cpus=LIST]
//
// --fanout runs the 1 and 10 page figures alone. The pages are Node processes
// (fanout_page.cjs), one a page as a browser runs them; --pages=native reads
// with one plain socket thread a page inside this process instead (the
// fan-out figures only), which costs a page almost nothing, so that what is
// left is the server's own road.
// --page-cpus runs the pages on those cores (taskset's list), the server
// staying on the bench's own. --sim gives the whole live road instead, from
// the sim's shared memory to native pages: the sim's stand-in (fake-iracing)
// ticks at 60 Hz and the program's iRacing live service reads each tick into
// the hub.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/base/clock.h"
#include "pkg/base/frame_trace.h"
#include "pkg/base/json.h"
#include "pkg/base/logger.h"
#include "pkg/games/iracing/live_service.h"
#include "pkg/games/iracing/session_details.h"
#include "pkg/irsdk/irsdk.h"
#include "pkg/live/hub.h"
#include "pkg/overlays/data_server.h"

namespace {

using namespace kivo;

constexpr int kFrames = 600;  // 10 s at 60 Hz
// A native page that hears nothing for this long gives up, as it does at a
// message longer than this.
constexpr int kReadLimitSeconds = 30;
constexpr std::uint64_t kMaxMessageBytes = 4 << 20;

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

// The worst page's quantiles, and the pages' turns at the frames all of them got.
Result Summarize(const std::vector<PageFigures>& pages) {
  Result r;
  std::map<std::uint32_t, std::vector<double>> frames;
  for (const PageFigures& page : pages) {
    r.p50 = std::max(r.p50, Quantile(page.latencies, 0.5));
    r.p99 = std::max(r.p99, Quantile(page.latencies, 0.99));
    r.worst_gap = std::max(r.worst_gap, page.worst_gap);
    for (std::size_t i = 0; i < page.sequences.size() && i < page.latencies.size(); ++i) {
      frames[page.sequences[i]].push_back(page.latencies[i]);
    }
  }
  std::vector<std::vector<double>> turns(pages.size());
  for (auto& [sequence, latencies] : frames) {
    if (latencies.size() != pages.size()) continue;
    std::sort(latencies.begin(), latencies.end());
    for (std::size_t k = 0; k < latencies.size(); ++k) turns[k].push_back(latencies[k]);
  }
  for (const auto& turn : turns) r.by_turn.push_back(Quantile(turn, 0.5));
  return r;
}

bool Number(std::string_view text, int& n) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  return error == std::errc{} && end == text.data() + text.size() && n >= 0 && n < CPU_SETSIZE;
}

// A list of cores as taskset takes it ("9,10", "9-12"), or nothing when it is
// not one: the Node pages' command line carries it.
std::optional<cpu_set_t> CpuSet(std::string_view list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  while (!list.empty()) {
    auto item = list.substr(0, list.find(','));
    list.remove_prefix(std::min(list.size(), item.size() + 1));
    auto dash = item.find('-');
    int first = 0, last = 0;
    if (!Number(item.substr(0, dash), first) ||
        !Number(dash == std::string_view::npos ? item : item.substr(dash + 1), last) || first > last) {
      return std::nullopt;
    }
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  }
  return set;
}

bool PinTo(const std::optional<cpu_set_t>& set) {
  return !set || pthread_setaffinity_np(pthread_self(), sizeof *set, &*set) == 0;
}

// Whether each of the `wanted` pages had frames: a run that lost one gives
// no figures, as zeros would read as the target met.
bool AllHadFrames(const std::vector<PageFigures>& pages, int wanted) {
  bool all = static_cast<int>(pages.size()) == wanted &&
             std::ranges::all_of(pages, [](const PageFigures& page) { return !page.latencies.empty(); });
  if (!all) std::fprintf(stderr, "a page had no frames\n");
  return all;
}

// One page as a plain socket: the upgrade, one subscription, then frames
// taken as they arrive. Frames from the server are unmasked; a client's must
// be masked (the mask here is zero, which is allowed).
class NativePage {
 public:
  ~NativePage() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Open(std::uint16_t port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    timeval limit{kReadLimitSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string upgrade = "GET /ws?token=" + token + " HTTP/1.1\r\nHost: " + host +
                          "\r\nOrigin: " + std::string(overlays::kStageOrigin) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!WriteAll(upgrade)) return false;
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (buffer_.size() > kMaxMessageBytes || !Fill()) return false;
    }
    if (!buffer_.starts_with("HTTP/1.1 101")) return false;
    buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
    std::string subscribe = R"({"id":1,"type":"subscribe","channels":["speed","rpm","throttle","brake"]})";
    std::string frame = {'\x81', static_cast<char>(0x80 | subscribe.size()), 0, 0, 0, 0};
    if (!WriteAll(frame + subscribe)) return false;
    std::string reply;
    return NextMessage(reply) && !reply.empty() && reply[0] == '{';
  }

  // Reads `frames` FRM1 messages, each stamped when its bytes came.
  PageFigures Read(int frames) {
    PageFigures page;
    double last = 0;
    std::string message;
    while (static_cast<int>(page.latencies.size()) < frames && NextMessage(message)) {
      if (!message.starts_with("FRM1") || message.size() < 20) continue;
      std::uint32_t sequence = 0;
      double sent = 0;
      std::memcpy(&sequence, message.data() + 8, sizeof sequence);
      std::memcpy(&sent, message.data() + 12, sizeof sent);
      page.sequences.push_back(sequence);
      page.latencies.push_back((arrived_ - sent) * 1e3);
      if (base::trace::Enabled()) base::trace::Hop("got", sent, arrived_ns_);
      if (last != 0) page.worst_gap = std::max(page.worst_gap, (arrived_ - last) * 1e3);
      last = arrived_;
    }
    return page;
  }

 private:
  bool WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    arrived_ = MonotonicSeconds();
    arrived_ns_ = base::trace::Now();
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // The next whole message's payload (one frame each: the server sends no
  // fragments).
  bool NextMessage(std::string& payload) {
    for (;;) {
      if (buffer_.size() >= 2) {
        std::size_t head = 2;
        std::uint64_t length = static_cast<unsigned char>(buffer_[1]) & 0x7f;
        if (length == 126) head = 4;
        if (length == 127) head = 10;
        if (buffer_.size() >= head) {
          if (head > 2) {
            length = 0;
            for (std::size_t i = 2; i < head; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
          }
          if (length > kMaxMessageBytes) return false;
          if (buffer_.size() >= head + length) {
            payload.assign(buffer_, head, length);
            buffer_.erase(0, head + length);
            return true;
          }
        }
      }
      if (!Fill()) return false;
    }
  }

  int fd_ = -1;
  std::string buffer_;
  double arrived_ = 0;
  std::int64_t arrived_ns_ = 0;  // the frame trace's clock
};

// The pages of a run, whichever kind.
class Pages {
 public:
  Pages(const Settings& settings, std::uint16_t port, std::string token)
      : settings_(settings), port_(port), token_(std::move(token)) {}

  ~Pages() { Finish(); }

  // Starts them and waits until each one's subscription is answered; false
  // when one's was not.
  bool Start(int healthy, bool with_stalled) {
    if (settings_.native_pages) return StartNative(healthy);
    std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/ws?token=" + token_;
    auto command = [&](bool stall) {
      std::string pin = settings_.page_cpus.empty() ? "" : "taskset -c " + settings_.page_cpus + " ";
      return pin + "timeout 120 node " KIVO_SOURCE_DIR "/bench/overlays/fanout_page.cjs " KIVO_SOURCE_DIR " '" + url +
             "' " + std::to_string(kFrames) + (stall ? " 1" : " 0");
    };
    for (int i = 0; i < healthy; ++i) {
      if (FILE* f = popen(command(false).c_str(), "r")) node_.push_back(f);
    }
    if (with_stalled) stalled_ = popen(command(true).c_str(), "r");
    bool subscribed = static_cast<int>(node_.size()) == healthy;
    char line[4096];
    for (FILE* f : node_) subscribed = std::fgets(line, sizeof line, f) != nullptr && subscribed;  // "ready"
    if (!subscribed) std::fprintf(stderr, "a Node page could not subscribe\n");
    return subscribed;
  }

  // The healthy pages' figures, once each has its frames (or gave up).
  std::vector<PageFigures> Finish() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::vector<PageFigures> out = std::exchange(native_, {});
    char* line = nullptr;
    std::size_t capacity = 0;
    for (FILE* f : node_) {
      if (getline(&line, &capacity, f) > 0) {
        if (auto j = base::ParseJson(line); j && j->is_object()) {
          PageFigures page;
          page.sequences = j->value("sequences", std::vector<std::uint32_t>{});
          page.latencies = j->value("latencies", std::vector<double>{});
          page.worst_gap = j->value("worstGap", 0.0);
          out.push_back(std::move(page));
        }
      }
      pclose(f);
    }
    std::free(line);
    node_.clear();
    if (stalled_) pclose(std::exchange(stalled_, nullptr));
    return out;
  }

 private:
  bool StartNative(int healthy) {
    native_.resize(static_cast<std::size_t>(healthy));
    std::vector<std::unique_ptr<NativePage>> opened;
    for (int i = 0; i < healthy; ++i) {
      auto page = std::make_unique<NativePage>();
      if (!page->Open(port_, token_)) {
        std::fprintf(stderr, "a native page could not subscribe\n");
        continue;
      }
      opened.push_back(std::move(page));
    }
    for (std::size_t i = 0; i < opened.size(); ++i) {
      threads_.emplace_back([this, i, page = std::move(opened[i])] {
        if (PinTo(settings_.page_set)) {
          native_[i] = page->Read(kFrames);
        } else {
          std::fprintf(stderr, "a native page could not run on cores %s\n", settings_.page_cpus.c_str());
        }
      });
    }
    return static_cast<int>(opened.size()) == healthy;
  }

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
  explicit Served(const Settings& settings) : settings_(settings), server_(ServerOptions(hub_)) {}

  // Starts the server, then the pages, and waits until each is subscribed.
  bool Start(int pages, bool with_stalled) {
    if (!server_.Start()) {
      std::fprintf(stderr, "the data server did not start\n");
      return false;
    }
    readers_.emplace(settings_, server_.Port(), server_.Token());
    return readers_->Start(pages, with_stalled);
  }

  const std::shared_ptr<live::Hub>& hub() const { return hub_; }
  overlays::DataServer& server() { return server_; }
  Pages& readers() { return *readers_; }

 private:
  static overlays::DataServer::Options ServerOptions(std::shared_ptr<live::Hub> hub) {
    overlays::DataServer::Options o;
    o.Hub = std::move(hub);
    o.Logger = base::NullLogger();
    return o;
  }

  const Settings& settings_;
  std::shared_ptr<live::Hub> hub_ = live::NewHub();
  overlays::DataServer server_;
  std::optional<Pages> readers_;
};

std::optional<Result> Run(const Settings& settings, int pages, bool with_stalled, bool with_events = false) {
  Served served(settings);
  if (!served.Start(pages, with_stalled)) return std::nullopt;
  auto& hub = served.hub();
  auto& server = served.server();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  overlays::ComparisonLap lap;
  lap.Id = "bench";
  lap.Source = "ownLap";
  lap.Telemetry.assign(256 * 1024, 1);
  live::Frame frame;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames + 30; ++i) {
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
    frame.SessionTime = MonotonicSeconds();
    hub->Publish(frame);
    if (with_events && i % 10 == 0) server.SetReference(lap);
  }
  auto figures = served.readers().Finish();
  server.Stop();
  if (!AllHadFrames(figures, pages)) return std::nullopt;
  return Summarize(figures);
}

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

void PrintTurns(int pages, const char* quantile, const std::vector<double>& by_turn) {
  std::printf("  the 1st to %dth page to have a frame, %s ms:", pages, quantile);
  for (double ms : by_turn) std::printf(" %.3f", ms);
  std::printf("\n");
}

// The whole live road with native pages: the sim's stand-in writes its
// records into shared memory at 60 Hz, the program's iRacing live service
// reads each into the hub, the data server sends it on. Marked by the frame
// trace, whose folder `main` set up before any mark.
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

// The sim road's figures, traced into a folder of this run's own; false when
// a run had none.
bool RunSimRoad(const Settings& settings) {
  char folder[] = "/tmp/kivo-data-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  setenv("KIVO_FRAME_TRACE", folder, 1);
  bool complete = true;
  for (int pages : {1, 10}) {
    auto r = RunFromSim(settings, pages, folder);
    complete = complete && r;
    if (!r) {
      std::printf("sim tick->FRM1 at 60 Hz, %2d native page(s) together: no figures\n", pages);
      continue;
    }
    std::printf(
        "sim tick->FRM1 at 60 Hz, %2d native page(s) together: p50 %.3f ms, p99 %.3f ms (of it tick->read: p50 %.3f "
        "ms, p99 %.3f ms)\n",
        pages, r->p50, r->p99, r->read_p50, r->read_p99);
    if (pages > 1) PrintTurns(pages, "p99", r->by_turn);
  }
  std::filesystem::remove_all(folder);
  return complete;
}

// The 1 and 10 page figures; false when a run had none.
bool RunFanout(const Settings& settings) {
  bool complete = true;
  for (int pages : {1, 10}) {
    auto r = Run(settings, pages, false);
    complete = complete && r;
    if (!r) {
      std::printf("publish->FRM1 at 60 Hz, %2d page(s): no figures\n", pages);
      continue;
    }
    std::printf("publish->FRM1 at 60 Hz, %2d page(s): p50 %.3f ms, p99 %.3f ms (target p99 <= 1 ms)\n", pages, r->p50,
                r->p99);
    if (pages > 1) PrintTurns(pages, "median", r->by_turn);
  }
  return complete;
}

// The worst frame gap of a healthy page alone and beside a stalled page;
// false when a run had none.
bool RunGaps(const Settings& settings, bool with_events, const char* what) {
  auto alone = Run(settings, 3, false, with_events);
  auto beside = Run(settings, 3, true, with_events);
  if (!alone || !beside) {
    std::printf("%s: no figures\n", what);
    return false;
  }
  std::printf("%s: %.3f ms alone, %.3f ms beside a stalled page (ratio %.2f; target within 1 ms)\n", what,
              alone->worst_gap, beside->worst_gap, alone->worst_gap > 0 ? beside->worst_gap / alone->worst_gap : 0.0);
  return true;
}

// The command line's settings, or nothing when it is not one this takes.
std::optional<Settings> Parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--fanout") {
      settings.fanout_only = true;
    } else if (arg == "--sim") {
      settings.from_sim = true;
      settings.native_pages = true;
    } else if (arg == "--pages=native") {
      settings.native_pages = true;
    } else if (arg.starts_with("--page-cpus=")) {
      settings.page_cpus = arg.substr(std::strlen("--page-cpus="));
      settings.page_set = CpuSet(settings.page_cpus);
      if (!settings.page_set) return std::nullopt;
    } else if (arg != "--pages=node") {
      return std::nullopt;
    }
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = Parse(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "usage: data_server_bench [--fanout | --sim] [--pages=node|native] [--page-cpus=LIST]\n");
    return 2;
  }
  if (settings->from_sim) return RunSimRoad(*settings) ? 0 : 1;
  bool complete = RunFanout(*settings);
  if (settings->fanout_only || settings->native_pages) return complete ? 0 : 1;
  complete = RunGaps(*settings, false, "worst frame gap of a healthy page") && complete;
  complete = RunGaps(*settings, true, "with a 256 KiB comparison lap every 10th frame") && complete;
  return complete ? 0 : 1;
}
