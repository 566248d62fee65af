// Requests, responses and body sinks of the program's HTTP clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace kivo::httpclient {

// Header fields in the order given; names compare without case.
class Headers {
 public:
  // Replaces every value of `name`.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of `name`.
  std::optional<std::string_view> Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// An answer whose decoded body went past its request's body_limit.
inline constexpr Sentinel kTooLarge{"the answer is too large"};

// What a request may read unless it says otherwise: plenty for any JSON
// answer of the services.
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{16} << 20;

// Fills `out` with the next bytes of a request body; 0 means the end.
using BodyReader = std::function<Result<std::size_t>(std::span<char> out)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent when non-empty, unless body_reader is set.
  std::string body;
  // Streams a body instead of `body`; called on the transport's own thread.
  BodyReader body_reader;
  // Length of what body_reader gives, or -1 to send it chunked.
  std::int64_t body_size = -1;
  // Ends the transfer at once when it ends.
  Context ctx;
  // Decoded body bytes the answer may have; past them the request fails with
  // kTooLarge and nothing more is read.
  std::size_t body_limit = kDefaultBodyLimit;
  // A 2xx answer whose Content-Length is past body_limit fails as its
  // headers come; false where the sink keeps the first bytes of a longer one
  // itself, or none.
  bool refuse_declared_past_limit = true;
  // False asks for the body as it is ("identity"); an answer compressed
  // anyway is still decoded, and counted against body_limit as decoded.
  bool compressed = true;

  bool HasBody() const { return body_reader != nullptr || !body.empty(); }
};

// Status and header fields of the final response.
struct ResponseHead {
  int status = 0;
  Headers headers;
  // The URL that answered, after any redirects.
  std::string url;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string url;
  std::string body;
};

// Receives a response as it arrives, on the thread that sent the request.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, when the final response's header fields are in. An error stops the
  // transfer and is what the request returns.
  virtual Result<void> OnHead(const ResponseHead& head) = 0;
  // Each piece of the body, decoded. False stops reading without an error; an
  // error stops the transfer and is what the request returns.
  virtual Result<bool> OnData(std::string_view chunk) = 0;
};

// Whether `url` is an absolute http(s) URL a request can be made from; the
// error names the URL and what is wrong with it.
Result<void> CheckRequestUrl(const std::string& url);

// Form encoding (application/x-www-form-urlencoded) of `fields` in the order given.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// A duration as short text: "30s", "250ms", "1m30s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kivo::httpclient
