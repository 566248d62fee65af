// The connection pool behind the program's shared web clients. One libcurl
// multi handle, driven by the transport's own thread, owns every connection,
// so connections are reused across requests and components. Request bodies,
// responses and sinks stay on the calling thread; only body readers run on
// the transport's thread. Safe for concurrent use.
//
// Redirects are followed to https addresses only (and, when the options allow
// it, to plain http on loopback). A 307 or 308 sends the request's body again;
// a streamed body can't be, and the request fails naming the redirect. The
// Authorization header never goes to another host or port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/httpclient/http.h"

namespace kivo::httpclient {

// A request that ran past one of its time limits.
inline constexpr Sentinel kTimedOut{"timed out"};

// Stages a transfer goes through, reported to Options::on_stage.
enum class Stage {
  kConnecting,       // waiting for the TCP connection
  kHandshaking,      // TCP is up, waiting for the TLS handshake
  kAwaitingHeaders,  // the request has been sent
  kReadingBody,      // the final response's headers are in
};

struct Options {
  // TCP connection, then TLS handshake: each has a limit of its own.
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(10);
  std::chrono::nanoseconds tls_limit = std::chrono::seconds(10);
  // Counted from the moment the request has been sent.
  std::chrono::nanoseconds header_limit = std::chrono::seconds(30);
  // Fewer than min_rate bytes a second, sent or received, for this long ends
  // a transfer (whole seconds; a transfer paused for a slow reader is not
  // counted): a peer trickling a byte now and then makes no progress.
  std::chrono::nanoseconds read_limit = std::chrono::seconds(30);
  long min_rate = 1024;
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(30);
  std::chrono::nanoseconds expect_continue = std::chrono::seconds(1);
  std::chrono::nanoseconds idle_lifetime = std::chrono::seconds(90);
  long max_idle_connections = 32;
  // Also follow redirects to plain http on a loopback address (builds whose
  // services are the loopback stand-ins).
  bool loopback_http_redirects = false;
  // PEM certificates trusted in place of the system store's (tests).
  std::string ca_pem;
  // A PEM file trusted besides the system store.
  std::string ca_file;
  // Times every limit; RealClock() when null.
  base::Clock* clock = nullptr;
  // Called on the transport's thread as a transfer enters each stage (tests).
  std::function<void(Stage)> on_stage;
};

class Transport {
 public:
  explicit Transport(Options options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `request` and streams the answer into `sink`, blocking until the
  // body has been read, the sink stops, a limit passes (the body's size
  // included) or the request's context ends. `overall` bounds the whole exchange when set.
  Result<ResponseHead> Perform(const Request& request, BodySink& sink,
                               std::optional<std::chrono::nanoseconds> overall) const;

 private:
  class Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace kivo::httpclient
