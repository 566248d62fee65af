// One request to the sim-data service and the decoding of its answer.
#pragma once

#include <string>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/record_json.h"
#include "pkg/httpclient/client.h"
#include "pkg/simdata/lookups.h"

namespace kivo::simdata {

// The body of a 200 answer read up to kAnswerLimit; any other status is
// "<method> <url> returned status code <status>".
Result<std::string> FetchBody(const httpclient::Client& client, const httpclient::Request& request);

// FetchBody, then the body decoded into T.
template <class T>
Result<T> DoJson(const httpclient::Client& client, const httpclient::Request& request) {
  auto body = FetchBody(client, request);
  if (!body) return Fail(std::move(body.error()));
  return base::DecodeJson<T>(*body);
}

}  // namespace kivo::simdata
