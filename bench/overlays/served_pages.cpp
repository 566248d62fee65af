/*
 * Runs a data server with pages reading from it and turns what they receive into latency and gap
 * figures. Served starts the server first, because Pages needs its port and token. Node pages are
 * child processes whose pipes give a ready line and later one line of JSON; native pages subscribe
 * on the caller's thread and then read on a thread each. Finish blocks until the pages end and
 * gathers both kinds into one list. Latency is arrival minus the send time inside the frame, so
 * publisher and page must read the same monotonic clock.
 */
#include "served_pages.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "pkg/base/frame_trace.h"
#include "pkg/base/json.h"
#include "pkg/base/logger.h"

namespace kivo::databench {
namespace {

// A native page that hears nothing for this long gives up, as it does at a
// message longer than this.
constexpr int kReadLimitSeconds = 30;
constexpr std::uint64_t kMaxMessageBytes = 4 << 20;

// The whole text must be one number: "9x" fails because parsing stops before the end, and empty
// text fails outright. The upper bound keeps CPU_SET inside the set.
bool Number(std::string_view text, int& n) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  return error == std::errc{} && end == text.data() + text.size() && n >= 0 && n < CPU_SETSIZE;
}

// Pins the calling thread, so a page's own thread has to call it. No set means no pinning and
// counts as success.
bool PinTo(const std::optional<cpu_set_t>& set) {
  return !set || pthread_setaffinity_np(pthread_self(), sizeof *set, &*set) == 0;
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
    // With this limit a silent server makes recv fail, which ends Read and lets Finish join the
    // thread.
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
    // Only the headers go: bytes that came in the same read already belong to the first WebSocket
    // message.
    buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
    std::string subscribe = R"({"id":1,"type":"subscribe","channels":["speed","rpm","throttle","brake"]})";
    // 0x81 is a final text frame; the next byte is the mask bit with the length, here 73 bytes, so
    // 0xC9. This short form holds at most 125 bytes, so a longer subscription would need the
    // extended length.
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
    // Ends early when the connection closes, times out or sends too long a message; the figures so
    // far are still returned.
    while (static_cast<int>(page.latencies.size()) < frames && NextMessage(message)) {
      if (!message.starts_with("FRM1") || message.size() < 20) continue;
      std::uint32_t sequence = 0;
      double sent = 0;
      // The sequence takes bytes 8 to 11 and the send time bytes 12 to 19, hence the minimum of
      // 20. They are copied out because the buffer promises no alignment for a double.
      std::memcpy(&sequence, message.data() + 8, sizeof sequence);
      std::memcpy(&sent, message.data() + 12, sizeof sent);
      page.sequences.push_back(sequence);
      // Seconds to milliseconds: sent at 100.0000 and arrived at 100.0004 gives 0.4. Messages that
      // came in one read share a stamp, so the gap between them is 0.
      page.latencies.push_back((arrived_ - sent) * 1e3);
      if (base::trace::Enabled()) base::trace::Hop("got", sent, arrived_ns_);
      // Zero means no frame yet, so the first one yields no gap.
      if (last != 0) page.worst_gap = std::max(page.worst_gap, (arrived_ - last) * 1e3);
      last = arrived_;
    }
    return page;
  }

 private:
  bool WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
      // error here instead of a SIGPIPE that would end the bench.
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
    // Stamped before the bytes are copied and parsed, so that work does not count as latency.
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
        // Lengths up to 125 sit in these seven bits; 126 announces two more length bytes and 127
        // eight, high byte first. Bytes 126, 1, 44 thus mean 1 * 256 + 44 = 300.
        std::uint64_t length = static_cast<unsigned char>(buffer_[1]) & 0x7f;
        if (length == 126) head = 4;
        if (length == 127) head = 10;
        if (buffer_.size() >= head) {
          if (head > 2) {
            length = 0;
            for (std::size_t i = 2; i < head; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
          }
          // Checked before the payload is awaited, so a huge announced length neither fills the
          // buffer nor overflows the sum below.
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

overlays::DataServer::Options ServerOptions(std::shared_ptr<live::Hub> hub) {
  overlays::DataServer::Options o;
  o.Hub = std::move(hub);
  o.Logger = base::NullLogger();
  return o;
}

// A Node page reading its output from the pipe returned. Its address holds
// the run's token, which a command line would show to every local user: the
// page reads it from a pipe it inherits instead.
FILE* StartNodePage(const std::string& pin, const std::string& url, bool stall) {
  int address[2];
  if (pipe2(address, O_CLOEXEC) != 0) return nullptr;
  // Clears close-on-exec on the read end alone. The write end must not reach the page, or the page
  // would hold its own pipe open and never see its end.
  if (fcntl(address[0], F_SETFD, 0) != 0) {
    close(address[0]);
    close(address[1]);
    return nullptr;
  }
  const std::string command = pin + "timeout 120 node " KIVO_SOURCE_DIR "/bench/overlays/fanout_page.cjs " +
                              KIVO_SOURCE_DIR " " + std::to_string(address[0]) + " " + std::to_string(kFrames) +
                              (stall ? " 1" : " 0");
  FILE* page = popen(command.c_str(), "r");
  // Written while this end is open too, so that a page that ended is no
  // broken pipe; closed, the page reads to its end.
  const bool sent = write(address[1], url.data(), url.size()) == static_cast<ssize_t>(url.size());
  close(address[0]);
  close(address[1]);
  if (page && !sent) {
    pclose(page);
    return nullptr;
  }
  return page;
}

}  // namespace

Pages::Pages(const Settings& settings, std::uint16_t port, std::string token)
    : settings_(settings), port_(port), token_(std::move(token)) {}

// Joins threads still running, since destroying a joinable thread ends the program. After an
// earlier Finish there is nothing left to do.
Pages::~Pages() { Finish(); }

bool Pages::Start(int healthy, bool with_stalled) {
  if (settings_.native_pages) return StartNative(healthy);
  const std::string pin = settings_.page_cpus.empty() ? "" : "taskset -c " + settings_.page_cpus + " ";
  const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/ws?token=" + token_;
  for (int i = 0; i < healthy; ++i) {
    if (FILE* f = StartNodePage(pin, url, false)) node_.push_back(f);
  }
  if (with_stalled) stalled_ = StartNodePage(pin, url, true);
  bool subscribed = static_cast<int>(node_.size()) == healthy;
  char line[4096];
  // All pages are started before the first wait, so they come up side by side. fgets stands before
  // the && so that each page's ready line is consumed even after one failed.
  for (FILE* f : node_) subscribed = std::fgets(line, sizeof line, f) != nullptr && subscribed;  // "ready"
  if (!subscribed) std::fprintf(stderr, "a Node page could not subscribe\n");
  return subscribed;
}

std::vector<PageFigures> Pages::Finish() {
  // Joined before native_ is taken, as the threads write their figures into it.
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::vector<PageFigures> out = std::exchange(native_, {});
  char* line = nullptr;
  std::size_t capacity = 0;
  for (FILE* f : node_) {
    // getline grows its buffer, as a line with hundreds of numbers would outgrow a fixed one. A
    // page without a usable line adds no entry, which AllHadFrames notices by the count.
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

bool Pages::StartNative(int healthy) {
  // Sized before any thread starts: each writes only its own element, and a later resize would
  // move them underneath it.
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
      // A page that cannot be pinned leaves its figures empty, so AllHadFrames turns the run down.
      if (PinTo(settings_.page_set)) {
        native_[i] = page->Read(kFrames);
      } else {
        std::fprintf(stderr, "a native page could not run on cores %s\n", settings_.page_cpus.c_str());
      }
    });
  }
  return static_cast<int>(opened.size()) == healthy;
}

// hub_ is declared before server_, so it already exists when the options copy it. The settings are
// held by reference and must outlive this object.
Served::Served(const Settings& settings) : settings_(settings), server_(ServerOptions(hub_)) {}

bool Served::Start(int pages, bool with_stalled) {
  if (!server_.Start()) {
    std::fprintf(stderr, "the data server did not start\n");
    return false;
  }
  readers_.emplace(settings_, server_.Port(), server_.Token());
  return readers_->Start(pages, with_stalled);
}

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

std::optional<cpu_set_t> CpuSet(std::string_view list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  while (!list.empty()) {
    auto item = list.substr(0, list.find(','));
    // Drops the item and its comma; the last item has no comma, so the count is capped at what is
    // left.
    list.remove_prefix(std::min(list.size(), item.size() + 1));
    auto dash = item.find('-');
    int first = 0, last = 0;
    // A single core serves as both ends of its range. "0,2-4" gives cores 0, 2, 3 and 4, while
    // "4-2" and "9,,10" are refused.
    if (!Number(item.substr(0, dash), first) ||
        !Number(dash == std::string_view::npos ? item : item.substr(dash + 1), last) || first > last) {
      return std::nullopt;
    }
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  }
  return set;
}

bool AllHadFrames(const std::vector<PageFigures>& pages, int wanted) {
  // The count catches pages that left no entry at all, the second test those whose entry is empty.
  bool all = static_cast<int>(pages.size()) == wanted &&
             std::ranges::all_of(pages, [](const PageFigures& page) { return !page.latencies.empty(); });
  if (!all) std::fprintf(stderr, "a page had no frames\n");
  return all;
}

bool OneAndTen(const RoadLine& line, const std::function<std::optional<Result>(int pages)>& run,
               const std::function<void(const Result&)>& figures) {
  bool complete = true;
  for (int pages : {1, 10}) {
    auto r = run(pages);
    // The run comes before this test, so the 10 page figures are still tried when the 1 page run
    // had none.
    complete = complete && r;
    std::printf("%s %2d %s ", line.lead, pages, line.noun);
    if (!r) {
      std::printf("no figures\n");
      continue;
    }
    figures(*r);
    if (pages == 1) continue;
    std::printf("  the 1st to %dth page to have a frame, %s ms:", pages, line.turns);
    for (double ms : r->by_turn) std::printf(" %.3f", ms);
    std::printf("\n");
  }
  return complete;
}

}  // namespace kivo::databench
