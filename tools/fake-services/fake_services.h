// Loopback HTTPS stand-ins for the maker's five web services (auth, user,
// member, sim data, updates), for tests and the demo. Each service listens on
// 127.0.0.1 with a certificate from a CA made for this run. Requests are
// recorded; answers come from replies a test scripts per path, else from the
// built-in models: OAuth 2 authorisation with PKCE, token exchange, refresh
// and logout on auth; account details and roles on user; files under the
// fixtures folder on member, sim data and updates. Safe for concurrent use.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/domains/manager.h"

namespace kivo::fake {

enum class Service { kAuth, kUser, kMember, kSimdata, kUpdates };
inline constexpr std::array kAllServices = {Service::kAuth, Service::kUser, Service::kMember, Service::kSimdata,
                                            Service::kUpdates};
// "auth", "user", "member", "simdata", "updates".
std::string_view ServiceName(Service service);

using Fields = std::vector<std::pair<std::string, std::string>>;

// A scripted answer.
struct Reply {
  int status = 200;
  Fields headers;
  std::string body;
  // Waited (in real time) before anything is sent.
  std::chrono::milliseconds delay{0};
  // Nothing is sent until Release() or Stop.
  bool hold_headers = false;
  // Headers and `body` are sent, announcing one byte more; the end is held
  // until Release() or Stop, then the connection closes.
  bool hold_body = false;
  // The connection is closed without an answer.
  bool drop = false;
  // Above 0: `body` goes out this many bytes a second, a tenth of them at a
  // time, with no Content-Length (the end closes the connection).
  std::size_t send_rate = 0;

  static Reply Status(int status, std::string body = {}, Fields headers = {});
  static Reply Json(int status, const nlohmann::json& body);
};

struct RecordedRequest {
  Service service = Service::kAuth;
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the leading slash and the query
  std::string query;
  Fields headers;
  std::string body;
  std::chrono::system_clock::time_point received;  // when its body was in

  std::optional<std::string> Header(std::string_view name) const;
  // First value of a query or form field.
  std::optional<std::string> QueryValue(std::string_view key) const;
  std::optional<std::string> FormValue(std::string_view key) const;
};

// Who signs in on the auth model.
struct Account {
  std::string local_id = "user-1";
  std::string email = "driver@example.test";
  std::string display_name = "Test Driver";
  std::string photo_url = "https://example.test/photo.png";
  bool email_verified = true;
  bool is_admin = false;
  bool is_coach = false;
  bool dev_builds = false;
  // Added to (or replacing) the ID token's claims.
  nlohmann::json extra_claims = nlohmann::json::object();
};

struct Options {
  // 0 picks a free port.
  std::array<std::uint16_t, 5> ports{};
  // Member, sim-data and updates answers: <fixtures_dir>/<service>/<path>.
  std::string fixtures_dir;
  std::chrono::seconds id_token_lifetime{3600};
  // Time written into ID tokens; the system clock when empty.
  std::function<base::WallTime()> now;
  // A folder of this user's own (made 0700 when missing) where the refresh
  // tokens the auth model accepts are kept, one empty file each, so that a
  // later run's stand-ins still accept an earlier run's sign-ins; empty:
  // sign-ins live in memory only.
  std::string sign_ins_dir;
};

// Form decoding of "a=1&b=x%20y".
Fields ParseForm(std::string_view text);
// IMF-fixdate text of `time` ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(base::WallTime time);
// A JWT with these claims, signed with a throw-away key.
std::string MakeJwt(const nlohmann::json& claims);

class FakeServices {
 public:
  static Result<std::unique_ptr<FakeServices>> Start(Options options = {});
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  // Ends held replies and open connections, then the server thread.
  void Stop();

  std::string Url(Service service) const;
  domains::BaseUrls Urls() const;
  domains::Manager Domains() const;
  std::uint16_t Port(Service service) const;
  const std::string& CaPem() const;

  // The next request for `path` (no leading slash, no query) gets `reply`;
  // several scripted replies for one path go out in order.
  void Script(Service service, std::string path, Reply reply);
  // Requests for `path` get `reply` whenever nothing is scripted.
  void SetDefault(Service service, std::string path, Reply reply);
  // Lets every held reply go on.
  void Release();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(Service service, std::string_view path) const;
  // Blocks (real time, up to `limit`) until `count` requests for the path have been recorded.
  bool WaitForRequests(Service service, std::string_view path, std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // TCP connections accepted by the service.
  std::size_t Connections(Service service) const;

  // The auth model.
  void SetAccount(Account account);
  // Authorisation redirects with this OAuth error instead of a code ("" for none).
  void SetAuthorizeError(std::string code);
  // A refresh token the model accepts, as if signed in earlier.
  std::string IssueRefreshToken();
  // Refresh tokens the model no longer accepts (refresh answers 400).
  void RevokeAllRefreshTokens();
  bool IsRevoked(std::string_view refresh_token) const;
  // ID tokens issued so far, newest last.
  std::vector<std::string> IssuedIdTokens() const;

 private:
  class Impl;
  explicit FakeServices(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::fake
