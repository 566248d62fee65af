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
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/core.h>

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
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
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
  Transfer(const Request& r, std::optional<std::chrono::nanoseconds> limit, bool loopbackHttp)
      : request(r),
        overall(limit),
        loopbackHttpRedirects(loopbackHttp),
        prefix(fmt::format("{} {}", r.method, r.url)) {}

  const Request& request;  // the caller waits until the transfer is detached
  const std::optional<std::chrono::nanoseconds> overall;
  const bool loopbackHttpRedirects;
  const std::string prefix;

  std::mutex mu;
  std::condition_variable cv;
  bool headReady = false;
  ResponseHead head;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool wantsResume = false;  // paused for a full buffer
  bool resume = false;
  bool abort = false;
  bool done = false;
  bool detached = false;
  std::optional<Error> failure;
  std::optional<Error> expired;

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  ResponseHead building;
  bool finalHeaders = false;
  bool deliveredHead = false;
  std::size_t bodySent = 0;
  bool uploadDone = false;
  std::optional<Error> readError;
  // The last redirect followed, and why the transfer stopped at one.
  int redirectStatus = 0;
  std::string redirectUrl;
  std::optional<Error> redirectError;
  bool rewindRefused = false;
  // Sockets this transfer opened that are still open.
  std::vector<curl_socket_t> sockets;
  bool connected = false;  // connection set up (TLS included) or reused
  bool tcpDone = false;
  bool tlsDone = false;
  bool sent = false;
  std::unique_ptr<base::Timer> connectTimer;
  std::unique_ptr<base::Timer> tlsTimer;
  std::unique_ptr<base::Timer> headerTimer;
  std::unique_ptr<base::Timer> overallTimer;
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
  t.redirectStatus = t.building.status;
  t.redirectUrl = target->url;
  bool allowed = target->scheme == "https" ||
                 (target->scheme == "http" && t.loopbackHttpRedirects && IsLoopbackHost(target->host));
  if (allowed) return std::nullopt;
  return Error(fmt::format("{}: refused to follow a redirect ({}) to {}: only https addresses are followed", t.prefix,
                           t.building.status, target->url));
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
      t.redirectError = CheckRedirect(t, *location);
      if (t.redirectError) return 0;
    }
    if (t.building.status >= 200 && !redirect) t.finalHeaders = true;
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.building.headers.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return size * count;
}

void SetHeadLocked(Transfer& t) {
  if (t.headReady) return;
  t.head = t.building;
  char* url = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  t.head.url = url != nullptr ? url : t.request.url;
  t.headReady = true;
}

size_t OnBodyData(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::lock_guard lock(t.mu);
  if (t.abort) return 0;
  SetHeadLocked(t);
  if (t.buffered >= kMaxBuffered) {
    t.wantsResume = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.chunks.emplace_back(data, size * count);
  t.buffered += size * count;
  t.cv.notify_all();
  return size * count;
}

size_t OnBodyRead(char* out, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t room = size * count;
  if (t.request.bodyReader) {
    auto n = t.request.bodyReader(std::span<char>(out, room));
    if (!n) {
      t.readError = Wrap(n.error(), t.prefix + ": reading the request body");
      return CURL_READFUNC_ABORT;
    }
    if (*n == 0) t.uploadDone = true;
    return std::min(*n, room);
  }
  std::size_t n = std::min(room, t.request.body.size() - t.bodySent);
  std::copy_n(t.request.body.data() + t.bodySent, n, out);
  t.bodySent += n;
  if (t.bodySent == t.request.body.size()) t.uploadDone = true;
  return n;
}

// Called when the body has to be sent again (a 307 or 308, a retry on a new
// connection): a body in memory starts over, a streamed one can't.
int OnBodySeek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request.bodyReader) {
    t.rewindRefused = true;
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t.request.body.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  t.bodySent = static_cast<std::size_t>(offset);
  t.uploadDone = t.bodySent == t.request.body.size();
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
        noProxy_(NoProxyList()) {
    InitCurl();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.maxIdleConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    thread_ = std::jthread([this] { Run(); });
  }

  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  Result<ResponseHead> Perform(const Request& request, BodySink& sink,
                               std::optional<std::chrono::nanoseconds> overall) {
    auto t = std::make_shared<Transfer>(request, overall, options_.loopbackHttpRedirects);
    if (auto err = request.ctx.Err()) return Fail(Wrap(*err, t->prefix));
    {
      std::lock_guard lock(mu_);
      if (stopping_) return Fail(t->prefix + ": the transport is closed");
      incoming_.push_back(t);
    }
    curl_multi_wakeup(multi_);
    CancelRegistration onCancel = request.ctx.OnCancel([t] {
      std::lock_guard lock(t->mu);
      t->cv.notify_all();
    });
    return Drain(*t, sink);
  }

 private:
  // Hands the answer to the sink on the caller's thread as it comes in.
  Result<ResponseHead> Drain(Transfer& t, BodySink& sink) {
    std::unique_lock lock(t.mu);
    bool headGiven = false;
    for (;;) {
      t.cv.wait(lock, [&] {
        return t.done || t.expired || t.request.ctx.Done() || (t.headReady && !headGiven) || !t.chunks.empty();
      });
      if (auto err = t.request.ctx.Err()) return Abort(t, lock, Fail(Wrap(*err, t.prefix)));
      if (t.expired) return Abort(t, lock, Fail(*t.expired));
      if (t.headReady && !headGiven) {
        headGiven = true;
        ResponseHead head = t.head;
        lock.unlock();
        auto ok = sink.OnHead(head);
        lock.lock();
        if (!ok) return Abort(t, lock, Fail(ok.error()));
      }
      if (!t.chunks.empty()) {
        std::deque<std::string> chunks = std::exchange(t.chunks, {});
        t.buffered = 0;
        bool resume = std::exchange(t.wantsResume, false);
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
  Result<ResponseHead> Abort(Transfer& t, std::unique_lock<std::mutex>& lock, Result<ResponseHead> result) {
    if (!t.detached) {
      t.abort = true;
      curl_multi_wakeup(multi_);
      t.cv.wait(lock, [&] { return t.detached; });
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
        bool resume = false;
        {
          std::lock_guard lock(t->mu);
          abort = t->abort;
          resume = std::exchange(t->resume, false);
        }
        if (abort) {
          Detach(*t, std::nullopt);
        } else if (resume) {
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
    t.connectTimer = Arm(t, options_.connectLimit, "no connection");
    if (t.overall) t.overallTimer = Arm(t, *t.overall, "no complete answer");
    if (options_.onStage) options_.onStage(Stage::kConnecting);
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
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, options_.loopbackHttpRedirects ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // The Authorization header stays with the host it was meant for.
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, Seconds(options_.keepAlive));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, Seconds(options_.keepAlive));
    curl_easy_setopt(
        e, CURLOPT_EXPECT_100_TIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.expectContinue).count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, Seconds(options_.idleLifetime));
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy_.c_str());
    if (!options_.caPem.empty()) {
      curl_blob blob{const_cast<char*>(options_.caPem.data()), options_.caPem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    } else if (!options_.caFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
    }

    bool hasBody = r.HasBody();
    t.uploadDone = !hasBody;
    if (hasBody) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, OnBodyRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnBodySeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      curl_off_t size = r.bodyReader ? r.bodySize : static_cast<curl_off_t>(r.body.size());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    for (const auto& [name, value] : r.headers.All()) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    // curl would otherwise label every body as a form.
    if (hasBody && !r.headers.Get("Content-Type")) t.headerList = curl_slist_append(t.headerList, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
  }

  void UpdateStages(Transfer& t) {
    if (!t.tcpDone && (t.connected || TcpUp(t))) {
      t.tcpDone = true;
      t.connectTimer.reset();
      if (t.request.url.starts_with("https:") && !t.connected) {
        t.tlsTimer = Arm(t, options_.tlsLimit, "no TLS handshake");
        if (options_.onStage) options_.onStage(Stage::kHandshaking);
      }
    }
    if (!t.tlsDone && t.connected) {
      t.tlsDone = true;
      t.tlsTimer.reset();
    }
    if (!t.sent && t.connected && t.uploadDone && !t.finalHeaders) {
      t.sent = true;
      t.headerTimer = Arm(t, options_.headerLimit, "no response headers");
      if (options_.onStage) options_.onStage(Stage::kAwaitingHeaders);
    }
    if (t.finalHeaders && !t.deliveredHead) {
      t.deliveredHead = true;
      t.connectTimer.reset();
      t.tlsTimer.reset();
      t.headerTimer.reset();
      if (options_.onStage) options_.onStage(Stage::kReadingBody);
    }
  }

  void Finish(Transfer& t, CURLcode code) {
    std::optional<Error> failure;
    if (code != CURLE_OK) {
      if (t.readError) {
        failure = *t.readError;
      } else if (t.redirectError) {
        failure = *t.redirectError;
      } else if (t.rewindRefused && t.redirectStatus != 0) {
        failure =
            Error(fmt::format("{}: redirected ({}) to {}, which needs the request body again: a streamed body "
                              "can't be sent twice",
                              t.prefix, t.redirectStatus, t.redirectUrl));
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
    curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
    t.sockets.clear();
    t.connectTimer.reset();
    t.tlsTimer.reset();
    t.headerTimer.reset();
    t.overallTimer.reset();
    std::lock_guard lock(t.mu);
    t.failure = std::move(failure);
    t.done = t.detached = true;
    t.cv.notify_all();
  }

  Options options_;
  base::Clock& clock_;
  const std::string noProxy_;
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  // Pool thread only.
  std::vector<std::shared_ptr<Transfer>> active_;
  std::jthread thread_;
};

Transport::Transport(Options options) : pool_(std::make_unique<Pool>(std::move(options))) {}

Transport::~Transport() = default;

Result<ResponseHead> Transport::Perform(const Request& request, BodySink& sink,
                                        std::optional<std::chrono::nanoseconds> overall) const {
  return pool_->Perform(request, sink, overall);
}

}  // namespace kivo::httpclient
