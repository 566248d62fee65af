// The authenticated client: every call to the maker's services on the user's
// behalf goes through it. It puts the signed-in user's current ID token, alone,
// into the Authorization header and, except for SendAuthenticated, turns an
// answer outside 200-299 into a StatusError. It never retries. A Client holds
// no mutable state; any number of tasks may use one at once.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpclient/client.h"
#include "pkg/login/user_details.h"
#include "pkg/requests/status_error.h"

namespace kivo::requests {

// The same value as login::kNotSignedIn.
inline constexpr const Sentinel& kNotSignedIn = login::kNotSignedIn;

class Client {
 public:
  // Without user details every call fails with kNotSignedIn. `transfer` is
  // the client of the Do/Get/Post calls, TransferClient() when null; `clock`
  // reads Retry-After dates, RealClock() when null.
  explicit Client(std::shared_ptr<login::UserDetails> user_details, const httpclient::Client* transfer = nullptr,
                  base::Clock* clock = nullptr);

  // A GET; a non-empty body goes with it.
  Result<httpclient::Response> GetAuthenticated(std::string url, std::string body = {},
                                                const Context& ctx = Context()) const;
  Result<httpclient::Response> PostAuthenticated(std::string url, std::string content_type, std::string body,
                                                 const Context& ctx = Context()) const;
  // The whole answer when its status is 200-299, else a StatusError (the body
  // is not read).
  Result<httpclient::Response> DoAuthenticated(httpclient::Request request) const;
  // The same, streaming a 2xx body into `sink`.
  Result<httpclient::ResponseHead> DoAuthenticated(httpclient::Request request, httpclient::BodySink& sink) const;
  // Sends on `client` and returns the answer whatever its status.
  Result<httpclient::Response> SendAuthenticated(const httpclient::Client& client, httpclient::Request request) const;
  Result<httpclient::ResponseHead> SendAuthenticated(const httpclient::Client& client, httpclient::Request request,
                                                     httpclient::BodySink& sink) const;

 private:
  Result<void> Authorize(httpclient::Request& request) const;

  std::shared_ptr<login::UserDetails> user_details_;
  const httpclient::Client& transfer_;
  base::Clock& clock_;
};

}  // namespace kivo::requests
