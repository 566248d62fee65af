// HTTP clients on a Transport: the two the program shares (ShortClient with a
// 30 s overall limit, TransferClient without one) and any a component makes
// for itself. A Client is immutable and safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>

#include "pkg/base/error.h"
#include "pkg/httpclient/http.h"
#include "pkg/httpclient/transport.h"

namespace kivo::httpclient {

inline constexpr std::size_t kNoBodyLimit = std::numeric_limits<std::size_t>::max();

class Client {
 public:
  // `overall` bounds each exchange from sending to the end of the body.
  Client(std::shared_ptr<Transport> transport, std::optional<std::chrono::nanoseconds> overall);

  // Streams the answer into `sink` (any status); see Transport::Perform.
  Result<ResponseHead> Do(const Request& request, BodySink& sink) const;
  // Reads the whole answer (any status); a body longer than `body_limit` is
  // cut there and the rest is not read.
  Result<Response> Do(const Request& request, std::size_t body_limit = kNoBodyLimit) const;

 private:
  std::shared_ptr<Transport> transport_;
  std::optional<std::chrono::nanoseconds> overall_;
};

inline constexpr std::chrono::seconds kShortLimit{30};

// Default connection settings plus what this build must trust to reach its
// services (the stand-ins' CA in development builds).
Options BuildOptions();
// The one pool of the program's own service traffic.
std::shared_ptr<Transport> SharedTransport();
// On SharedTransport, with a 30 s overall limit.
const Client& ShortClient();
// On SharedTransport, bounded only by the request's context.
const Client& TransferClient();

}  // namespace kivo::httpclient
