#include "pkg/httpclient/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <ranges>
#include <vector>

#include <curl/curl.h>
#include <fmt/core.h>

#include "pkg/base/mutex.h"
#include "pkg/base/task.h"
#include "pkg/httpclient/curl_init.h"

namespace kivo::httpclient {

namespace {

// Bytes held for a slow reader before the transfer is paused.
constexpr std::size_t kMaxBuffered = 1 << 20;

long Seconds(std::chrono::nanoseconds d) {
  return static_cast<long>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count()));
}

// NO_PROXY from the environment, with loopback always added.
std::string NoProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      list = value;
      break;
    }
  }
  if (!list.empty()) list += ',';
  return list + "localhost,127.0.0.1,::1";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Where a redirect leads: `location` resolved against `from`.
struct Target {
  std::string url;
  std::string scheme;
  std::string host;
};

std::optional<Target> Resolve(const char* from, std::string_view location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, from, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  Target target;
  for (auto [part, out] : {std::pair{CURLUPART_URL, &target.url}, std::pair{CURLUPART_SCHEME, &target.scheme},
                           std::pair{CURLUPART_HOST, &target.host}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, 0) != CURLUE_OK) return std::nullopt;
    *out = text;
    curl_free(text);
  }
  return target;
}

// One request in flight. Fields under `mu` are shared between the caller and
// the pool thread; the rest belong to the pool thread alone.
struct Transfer {
  Transfer(const Request& r, std::optional<std::chrono::nanoseconds> limit, bool loopback_http)
      : request(r),
        overall(limit),
        loopback_http_redirects(loopback_http),
        prefix(fmt::format("{} {}", r.method, r.url)) {}

  const Request& request;  // the caller waits until the transfer is detached
  const std::optional<std::chrono::nanoseconds> overall;
  const bool loopback_http_redirects;
  const std::string prefix;

  base::Mutex mu;
  base::CondVar cv;
  bool head_ready KIVO_GUARDED_BY(mu) = false;
  ResponseHead head KIVO_GUARDED_BY(mu);
  std::deque<std::string> chunks KIVO_GUARDED_BY(mu);
  std::size_t buffered KIVO_GUARDED_BY(mu) = 0;
  bool wants_resume KIVO_GUARDED_BY(mu) = false;  // paused, or about to be, for a full buffer
  bool pause KIVO_GUARDED_BY(mu) = false;
  bool resume KIVO_GUARDED_BY(mu) = false;
  bool abort KIVO_GUARDED_BY(mu) = false;
  bool done KIVO_GUARDED_BY(mu) = false;
  bool detached KIVO_GUARDED_BY(mu) = false;
  std::optional<Error> failure KIVO_GUARDED_BY(mu);
  std::optional<Error> expired KIVO_GUARDED_BY(mu);

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  ResponseHead building;
  bool final_headers = false;
  bool delivered_head = false;
  std::size_t body_sent = 0;
  std::size_t body_received = 0;
  bool too_large = false;
  bool upload_done = false;
  std::optional<Error> read_error;
  // The last redirect followed, and why the transfer stopped at one.
  int redirect_status = 0;
  std::string redirect_url;
  std::optional<Error> redirect_error;
  bool rewind_refused = false;
  // Sockets this transfer opened that are still open.
  std::vector<curl_socket_t> sockets;
  bool connected = false;  // connection set up (TLS included) or reused
  bool tcp_done = false;
  bool tls_done = false;
  bool sent = false;
  std::unique_ptr<base::Timer> connect_timer;
  std::unique_ptr<base::Timer> tls_timer;
  std::unique_ptr<base::Timer> header_timer;
  std::unique_ptr<base::Timer> overall_timer;
};

Error TimeoutError(const Transfer& t, std::string_view what, std::chrono::nanoseconds limit) {
  return Error(fmt::format("{}: {} within {}", t.prefix, what, FormatDuration(limit))).WithCause(kTimedOut);
}

// Checks a redirect before it is followed; an error stops the transfer.
std::optional<Error> CheckRedirect(Transfer& t, std::string_view location) {
  char* from = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &from);
  auto target = Resolve(from != nullptr ? from : t.request.url.c_str(), location);
  if (!target) return Error(fmt::format("{}: redirected ({}) to an unusable address", t.prefix, t.building.status));
  t.redirect_status = t.building.status;
  t.redirect_url = target->url;
  bool allowed = target->scheme == "https" ||
                 (target->scheme == "http" && t.loopback_http_redirects && IsLoopbackHost(target->host));
  if (allowed) return std::nullopt;
  return Error(fmt::format("{}: refused to follow a redirect ({}) to {}: only https addresses are followed", t.prefix,
                           t.building.status, target->url));
}

// The most a sound encoder makes of `decoded` bytes through each coding the
// answer names (every Content-Encoding field, each a list; "identity" adds
// nothing). Per coding, zlib's bound for deflate, gzip and zlib streams made
// with any settings, decoded/8 + decoded/64 more, is the largest (zstd's is
// decoded/256, brotli's a few bytes in 16 MiB); the fixed part holds each
// format's header and trailer, gzip's optional fields the largest (an extra
// field of up to 65,537 bytes and a file name). A longer body was padded on
// purpose (empty blocks, a long comment): no service sends one.
std::uint64_t EncodedBound(const Headers& headers, std::uint64_t decoded) {
  constexpr std::uint64_t kFixedPart = 128 << 10;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bound = decoded;
  for (const auto& [name, value] : headers.All()) {
    if (!curl_strequal(name.c_str(), "Content-Encoding")) continue;
    for (auto coding : std::views::split(std::string_view(value), ',')) {
      std::string_view token = Trim(std::string_view(coding.begin(), coding.end()));
      constexpr std::string_view kIdentity = "identity";
      if (token.empty() ||
          (token.size() == kIdentity.size() && curl_strnequal(token.data(), kIdentity.data(), kIdentity.size()))) {
        continue;
      }
      const std::uint64_t more = bound / 8 + bound / 64 + kFixedPart;
      bound = bound > kMax - more ? kMax : bound + more;
    }
  }
  return bound;
}

// A body is at most as long as its Content-Length says, and decodes to no
// less than its length less what an encoder adds (EncodedBound): one declared
// past that is refused before any of it comes; a shorter one that decodes
// past the limit is counted as it is decoded. A HEAD answer has no body of
// that length. Only the answer asked for is refused so: any other status
// reaches the sink's head, which its caller reads it by (a refusal's reason,
// a Retry-After).
bool DeclaredPastLimit(const Transfer& t) {
  if (!t.request.refuse_declared_past_limit) return false;
  if (t.request.method == "HEAD" || t.building.status < 200 || t.building.status > 299) return false;
  auto length = t.building.headers.Get("Content-Length");
  if (!length) return false;
  std::uint64_t declared = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
  if (end != length->data() + length->size()) return false;
  return ec == std::errc::result_out_of_range ||
         (ec == std::errc() && declared > EncodedBound(t.building.headers, t.request.body_limit));
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.building = {};
    if (std::size_t space = line.find(' '); space != std::string_view::npos && line.size() >= space + 4) {
      std::string_view code = line.substr(space + 1, 3);
      int status = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
      if (ec == std::errc() && end == code.data() + code.size()) t.building.status = status;
    }
  } else if (Trim(line).empty()) {
    // A redirect that will be followed is not the final answer either.
    auto location = t.building.headers.Get("Location");
    bool redirect = t.building.status >= 300 && t.building.status < 400 && location;
    if (redirect) {
      t.redirect_error = CheckRedirect(t, *location);
      if (t.redirect_error) return 0;
    }
    if (t.building.status >= 200 && !redirect) {
      t.final_headers = true;
      if (DeclaredPastLimit(t)) {
        t.too_large = true;
        return 0;
      }
    }
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.building.headers.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return size * count;
}

void SetHeadLocked(Transfer& t) KIVO_REQUIRES(t.mu) {
  if (t.head_ready) return;
  t.head = t.building;
  char* url = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  t.head.url = url != nullptr ? url : t.request.url;
  t.head_ready = true;
}

size_t OnBodyData(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::lock_guard lock(t.mu);
  if (t.abort) return 0;
  SetHeadLocked(t);
  // Counted as decoded, so a small compressed answer can't grow past it. The
  // sink still gets every byte up to the limit, then the failure.
  const std::size_t room = t.request.body_limit - t.body_received;
  if (size * count > room) {
    if (room > 0) t.chunks.emplace_back(data, room);
    t.buffered += room;
    t.body_received = t.request.body_limit;
    t.too_large = true;
    t.cv.notify_all();
    return 0;
  }
  t.body_received += size * count;
  t.chunks.emplace_back(data, size * count);
  t.buffered += size * count;
  // A full buffer pauses the transfer once libcurl is back on the pool thread,
  // not from in here: paused in a callback, libcurl keeps all else it decodes
  // from the same read itself, past any limit (a brotli bomb fills its 64 MiB
  // and fails as out of memory).
  if (t.buffered >= kMaxBuffered && !t.wants_resume) t.wants_resume = t.pause = true;
  t.cv.notify_all();
  return size * count;
}

size_t OnBodyRead(char* out, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t room = size * count;
  if (t.request.body_reader) {
    auto n = t.request.body_reader(std::span<char>(out, room));
    if (!n) {
      t.read_error = Wrap(n.error(), t.prefix + ": reading the request body");
      return CURL_READFUNC_ABORT;
    }
    if (*n == 0) t.upload_done = true;
    return std::min(*n, room);
  }
  std::size_t n = std::min(room, t.request.body.size() - t.body_sent);
  std::copy_n(t.request.body.data() + t.body_sent, n, out);
  t.body_sent += n;
  if (t.body_sent == t.request.body.size()) t.upload_done = true;
  return n;
}

// Called when the body has to be sent again (a 307 or 308, a retry on a new
// connection): a body in memory starts over, a streamed one can't.
int OnBodySeek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request.body_reader) {
    t.rewind_refused = true;
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t.request.body.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  t.body_sent = static_cast<std::size_t>(offset);
  t.upload_done = t.body_sent == t.request.body.size();
  return CURL_SEEKFUNC_OK;
}

int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int OnConnected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// libcurl's connect time stays 0 until TLS is done too, so the socket itself
// tells when TCP is up.
bool TcpUp(const Transfer& t) {
  return std::ranges::any_of(t.sockets, [](curl_socket_t fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  });
}

}  // namespace

class Transport::Pool {
 public:
  explicit Pool(Options options)
      : options_(std::move(options)),
        clock_(options_.clock != nullptr ? *options_.clock : base::RealClock()),
        no_proxy_(NoProxyList()) {
    InitCurl();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.max_idle_connections);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    (void)thread_.Start([this](const Context&) { Run(); });  // a new task: nothing to refuse
  }

  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.Stop();
    curl_multi_cleanup(multi_);
  }

  Result<ResponseHead> Perform(const Request& request, BodySink& sink,
                               std::optional<std::chrono::nanoseconds> overall) {
    auto t = std::make_shared<Transfer>(request, overall, options_.loopback_http_redirects);
    if (auto err = request.ctx.Err()) return Fail(Wrap(*err, t->prefix));
    {
      std::lock_guard lock(mu_);
      if (stopping_) return Fail(t->prefix + ": the transport is closed");
      incoming_.push_back(t);
    }
    curl_multi_wakeup(multi_);
    CancelRegistration on_cancel = request.ctx.OnCancel([t] {
      std::lock_guard lock(t->mu);
      t->cv.notify_all();
    });
    return Drain(*t, sink);
  }

 private:
  // Hands the answer to the sink on the caller's thread as it comes in.
  Result<ResponseHead> Drain(Transfer& t, BodySink& sink) {
    std::unique_lock lock(t.mu);
    bool head_given = false;
    for (;;) {
      t.cv.wait(lock, [&]() KIVO_REQUIRES(t.mu) {
        return t.done || t.expired || t.request.ctx.Done() || (t.head_ready && !head_given) || !t.chunks.empty();
      });
      if (auto err = t.request.ctx.Err()) return Abort(t, lock, Fail(Wrap(*err, t.prefix)));
      if (t.expired) return Abort(t, lock, Fail(*t.expired));
      if (t.head_ready && !head_given) {
        head_given = true;
        ResponseHead head = t.head;
        lock.unlock();
        auto ok = sink.OnHead(head);
        lock.lock();
        if (!ok) return Abort(t, lock, Fail(ok.error()));
      }
      if (!t.chunks.empty()) {
        std::deque<std::string> chunks = std::exchange(t.chunks, {});
        t.buffered = 0;
        bool resume = std::exchange(t.wants_resume, false);
        t.resume = t.resume || resume;
        lock.unlock();
        if (resume) curl_multi_wakeup(multi_);
        for (const std::string& chunk : chunks) {
          auto more = sink.OnData(chunk);
          if (!more || !*more) {
            lock.lock();
            if (!more) return Abort(t, lock, Fail(more.error()));
            return Abort(t, lock, t.head);
          }
        }
        lock.lock();
        continue;
      }
      if (t.done) {
        if (t.failure) return Fail(*t.failure);
        return t.head;
      }
    }
  }

  // Asks the pool thread to drop the transfer and waits until it has.
  Result<ResponseHead> Abort(Transfer& t, std::unique_lock<base::Mutex>& lock, Result<ResponseHead> result)
      KIVO_REQUIRES(t.mu) {
    if (!t.detached) {
      t.abort = true;
      curl_multi_wakeup(multi_);
      t.cv.wait(lock, [&]() KIVO_REQUIRES(t.mu) { return t.detached; });
    }
    return result;
  }

  void Run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> starting;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        starting.swap(incoming_);
      }
      for (auto& t : starting) {
        if (Start(*t)) active_.push_back(std::move(t));
      }
      for (auto& t : active_) {
        bool abort = false;
        bool pause = false;
        bool resume = false;
        {
          std::lock_guard lock(t->mu);
          abort = t->abort;
          pause = std::exchange(t->pause, false);
          resume = std::exchange(t->resume, false);
        }
        // A buffer drained before its pause came needs neither.
        if (abort) {
          Detach(*t, std::nullopt);
        } else if (pause && !resume) {
          curl_easy_pause(t->easy, CURLPAUSE_RECV);
        } else if (resume && !pause) {
          curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
      }
      std::erase_if(active_, [](const auto& t) { return t->easy == nullptr; });
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        Finish(*t, msg->data.result);
      }
      std::erase_if(active_, [](const auto& t) { return t->easy == nullptr; });
      for (auto& t : active_) UpdateStages(*t);
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& t : active_) Detach(*t, Error(t->prefix + ": the transport is closed"));
    active_.clear();
    std::lock_guard lock(mu_);
    for (auto& t : incoming_) {
      std::lock_guard tlock(t->mu);
      t->failure = Error(t->prefix + ": the transport is closed");
      t->done = t->detached = true;
      t->cv.notify_all();
    }
  }

  bool Start(Transfer& t) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) {
      std::lock_guard lock(t.mu);
      t.failure = Error(t.prefix + ": could not make a transfer");
      t.done = t.detached = true;
      t.cv.notify_all();
      return false;
    }
    Configure(t);
    t.connect_timer = Arm(t, options_.connect_limit, "no connection");
    if (t.overall) t.overall_timer = Arm(t, *t.overall, "no complete answer");
    if (options_.on_stage) options_.on_stage(Stage::kConnecting);
    curl_multi_add_handle(multi_, t.easy);
    return true;
  }

  std::unique_ptr<base::Timer> Arm(Transfer& t, std::chrono::nanoseconds limit, std::string_view what) {
    Error err = TimeoutError(t, what, limit);
    return clock_.AfterFunc(limit, [&t, err] {
      std::lock_guard lock(t.mu);
      if (!t.expired) t.expired = err;
      t.cv.notify_all();
    });
  }

  // Connections outlive their transfers, so libcurl closes their sockets
  // through the pool, which forgets them in the transfer that opened them.
  static int OnCloseSocket(void* user, curl_socket_t fd) {
    for (auto& t : static_cast<Pool*>(user)->active_) std::erase(t->sockets, fd);
    return ::close(fd);
  }

  void Configure(Transfer& t) {
    CURL* e = t.easy;
    const Request& r = t.request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBodyData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, options_.loopback_http_redirects ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // The Authorization header stays with the host it was meant for.
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, r.compressed ? "" : "identity");
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options_.min_rate);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, Seconds(options_.read_limit));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, Seconds(options_.keep_alive));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, Seconds(options_.keep_alive));
    curl_easy_setopt(
        e, CURLOPT_EXPECT_100_TIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.expect_continue).count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, Seconds(options_.idle_lifetime));
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_.c_str());
    if (!options_.ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    } else if (!options_.ca_file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    }

    bool has_body = r.HasBody();
    t.upload_done = !has_body;
    if (has_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, OnBodyRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnBodySeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      curl_off_t size = r.body_reader ? r.body_size : static_cast<curl_off_t>(r.body.size());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    for (const auto& [name, value] : r.headers.All()) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    // curl would otherwise label every body as a form.
    if (has_body && !r.headers.Get("Content-Type")) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  }

  void UpdateStages(Transfer& t) {
    if (!t.tcp_done && (t.connected || TcpUp(t))) {
      t.tcp_done = true;
      t.connect_timer.reset();
      if (t.request.url.starts_with("https:") && !t.connected) {
        t.tls_timer = Arm(t, options_.tls_limit, "no TLS handshake");
        if (options_.on_stage) options_.on_stage(Stage::kHandshaking);
      }
    }
    if (!t.tls_done && t.connected) {
      t.tls_done = true;
      t.tls_timer.reset();
    }
    if (!t.sent && t.connected && t.upload_done && !t.final_headers) {
      t.sent = true;
      t.header_timer = Arm(t, options_.header_limit, "no response headers");
      if (options_.on_stage) options_.on_stage(Stage::kAwaitingHeaders);
    }
    if (t.final_headers && !t.delivered_head) {
      t.delivered_head = true;
      t.connect_timer.reset();
      t.tls_timer.reset();
      t.header_timer.reset();
      if (options_.on_stage) options_.on_stage(Stage::kReadingBody);
    }
  }

  void Finish(Transfer& t, CURLcode code) {
    std::optional<Error> failure;
    if (code != CURLE_OK) {
      if (t.read_error) {
        failure = *t.read_error;
      } else if (t.too_large) {
        failure = Error(fmt::format("{}: the answer is too large (over {} bytes)", t.prefix, t.request.body_limit))
                      .WithCause(kTooLarge);
      } else if (code == CURLE_OPERATION_TIMEDOUT) {
        failure = Error(fmt::format("{}: under {} bytes a second for {}", t.prefix, options_.min_rate,
                                    FormatDuration(options_.read_limit)))
                      .WithCause(kTimedOut);
      } else if (t.redirect_error) {
        failure = *t.redirect_error;
      } else if (t.rewind_refused && t.redirect_status != 0) {
        failure =
            Error(fmt::format("{}: redirected ({}) to {}, which needs the request body again: a streamed body "
                              "can't be sent twice",
                              t.prefix, t.redirect_status, t.redirect_url));
      } else {
        std::string detail = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(code);
        failure = Error(fmt::format("{}: {}", t.prefix, detail));
      }
    }
    Detach(t, failure);
  }

  // Takes the transfer off the multi handle; `failure` set means it failed,
  // nothing means it ended (completed, or dropped on the caller's request).
  void Detach(Transfer& t, std::optional<Error> failure) {
    bool completed = !failure;
    curl_multi_remove_handle(multi_, t.easy);
    {
      std::lock_guard lock(t.mu);
      if (completed && !t.abort) SetHeadLocked(t);
    }
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
    t.sockets.clear();
    t.connect_timer.reset();
    t.tls_timer.reset();
    t.header_timer.reset();
    t.overall_timer.reset();
    std::lock_guard lock(t.mu);
    t.failure = std::move(failure);
    t.done = t.detached = true;
    t.cv.notify_all();
  }

  Options options_;
  base::Clock& clock_;
  const std::string no_proxy_;
  CURLM* multi_ = nullptr;
  base::Mutex mu_;
  bool stopping_ KIVO_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Transfer>> incoming_ KIVO_GUARDED_BY(mu_);
  // Pool thread only.
  std::vector<std::shared_ptr<Transfer>> active_;
  base::Task thread_;
};

Transport::Transport(Options options) : pool_(std::make_unique<Pool>(std::move(options))) {}

Transport::~Transport() = default;

Result<ResponseHead> Transport::Perform(const Request& request, BodySink& sink,
                                        std::optional<std::chrono::nanoseconds> overall) const {
  return pool_->Perform(request, sink, overall);
}

}  // namespace kivo::httpclient
