/*
 * Stands in for five web services, each on an HTTPS server of its own. A request is recorded, then
 * answered with the next scripted reply for its service and path, else the default set for it,
 * else a built-in model; the reply goes out at once, after a delay, piece by piece or when
 * Release() is called. The models share state: sign-in codes become refresh and ID tokens, and the
 * user service accepts only ID tokens handed out here. One mutex guards what tests and requests
 * both touch. URLs and ports can be asked for only after a successful Start().
 */
#include "fake-services/fake_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <openssl/hmac.h>

#include "fake-services/test_pki.h"
#include "pkg/base/encoding.h"
#include "pkg/base/file.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/random.h"
#include "pkg/localserver/server.h"

namespace kivo::fake {
namespace {

std::size_t Index(Service s) { return static_cast<std::size_t>(s); }

// The first of repeated keys wins: a=1&a=2 gives 1 for a. A key with an empty value is found,
// while an absent one gives nullopt.
std::optional<std::string> FirstValue(const Fields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// LoadSignIns() measures kept file names against a token made here, so after a change of length or
// alphabet it passes over the earlier ones.
std::string RandomToken() { return base::RandomHex(24); }

std::string ContentType(std::string_view path) {
  if (path.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

// The names are folder names under the fixtures folder as well as words in error messages, so a
// changed name needs its folder renamed.
std::string_view ServiceName(Service service) {
  switch (service) {
    case Service::kAuth:
      return "auth";
    case Service::kUser:
      return "user";
    case Service::kMember:
      return "member";
    case Service::kSimdata:
      return "simdata";
    case Service::kUpdates:
      return "updates";
  }
  return "unknown";
}

Reply Reply::Status(int status, std::string body, Fields headers) {
  Reply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  reply.body = std::move(body);
  return reply;
}

Reply Reply::Json(int status, const nlohmann::json& body) {
  return Status(status, base::DumpJson(body), {{"Content-Type", "application/json"}});
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  localserver::Request request;
  request.headers = headers;
  return request.Header(name);
}

std::optional<std::string> RecordedRequest::QueryValue(std::string_view key) const {
  return FirstValue(ParseForm(query), key);
}

std::optional<std::string> RecordedRequest::FormValue(std::string_view key) const {
  return FirstValue(ParseForm(body), key);
}

Fields ParseForm(std::string_view text) { return localserver::ParseQuery(text); }

// Day and month names come from fixed tables, since strftime's would follow the process locale.
// Time 0 gives Thu, 01 Jan 1970 00:00:00 GMT.
std::string HttpDate(base::WallTime time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Builds header.claims.signature. The HMAC covers the two encoded parts with the dot between them,
// not the raw JSON. The key is made at the first call and lasts for the process, so all instances
// in it sign alike.
std::string MakeJwt(const nlohmann::json& claims) {
  static const std::string key = base::RandomHex(32);
  std::string signing_input = base::Base64UrlEncode(std::string_view(R"({"alg":"HS256","typ":"JWT"})")) + "." +
                              base::Base64UrlEncode(std::string_view(base::DumpJson(claims)));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_size);
  return signing_input + "." + base::Base64UrlEncode(std::span<const std::uint8_t>(mac, mac_size));
}

// Does the work behind FakeServices. Test calls, requests and timers meet here: servers,
// certificates and options are set up at the start and read without mu_, while the rest of the
// state is used with it held once requests can arrive.
class FakeServices::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {}

  Result<void> Start() {
    // Kept sign-ins are loaded before a server runs, so the first request already finds them and
    // no lock is needed.
    if (auto kept = LoadSignIns(); !kept) return kept;
    auto pki = MakeTestPki();
    if (!pki) return Fail(pki.error());
    pki_ = std::move(*pki);
    for (Service s : kAllServices) {
      localserver::Router router;
      router.HandleOther([this, s](localserver::Request request, localserver::Responder responder) {
        Serve(s, std::move(request), std::move(responder));
      });
      localserver::Options server;
      server.port = options_.ports[Index(s)];
      server.tls = localserver::Tls{pki_.cert_pem, pki_.key_pem};
      server.max_body_bytes = 64 << 20;
      auto started = localserver::Server::Start(std::move(router), server);
      if (!started) return Fail(Wrap(started.error(), fmt::format("fake services: {}", ServiceName(s))));
      servers_[Index(s)] = std::move(*started);
    }
    return {};
  }

  // Servers stop first, so that no new request adds work. Held answers and timers are then swapped
  // out and destroyed after the lock is released; held answers are dropped, not sent. The
  // destructor calls this again, and after an earlier Stop() it finds both lists empty.
  void Stop() {
    for (auto& server : servers_) {
      if (server) server->Stop();
    }
    std::vector<std::function<void()>> held;
    std::vector<std::unique_ptr<base::Timer>> delays;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      held.swap(held_);
      delays.swap(delays_);
    }
  }

  // Held jobs and timers capture this, so they have to go before the members they use.
  ~Impl() { Stop(); }

  std::string Url(Service s) const { return "https://" + servers_[Index(s)]->Address(); }
  std::uint16_t Port(Service s) const { return servers_[Index(s)]->Port(); }
  const std::string& CaPem() const { return pki_.ca_pem; }

  // Paths are keyed without a leading slash, as Serve() strips it: auth/logout, not /auth/logout.
  // Each reply serves one request, in the order they were added.
  void Script(Service s, std::string path, Reply reply) {
    std::lock_guard lock(mu_);
    scripted_[{s, std::move(path)}].push_back(std::move(reply));
  }

  // Serves any number of requests once the scripted replies for the path are used up, and takes
  // the place of the built-in model.
  void SetDefault(Service s, std::string path, Reply reply) {
    std::lock_guard lock(mu_);
    defaults_[{s, std::move(path)}] = std::move(reply);
  }

  // Raises the count even when nothing is held, so a request recorded earlier but still in its
  // delay isn't held afterwards. The held jobs run without mu_, which Hold() and Trickle() take
  // themselves.
  void Release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mu_);
      ++releases_;
      held.swap(held_);
    }
    for (auto& go_on : held) go_on();
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Counts from the start, not from this call: with two already recorded, a count of 3 waits for
  // one more. False means the limit passed first. A request is counted before its answer is
  // chosen, so the client may still be waiting when this returns.
  bool WaitForRequests(Service s, std::string_view path, std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return recorded_.wait_for(lock, limit, [&] {
      return std::ranges::count_if(requests_, [&](const auto& r) { return r.service == s && r.path == path; }) >=
             static_cast<std::ptrdiff_t>(count);
    });
  }

  std::size_t Connections(Service s) const { return servers_[Index(s)]->Accepted(); }

  // ID tokens already issued keep their claims; the user service's own answers change at once.
  void SetAccount(Account account) {
    std::lock_guard lock(mu_);
    account_ = std::move(account);
  }

  void SetAuthorizeError(std::string code) {
    std::lock_guard lock(mu_);
    authorize_error_ = std::move(code);
  }

  std::string IssueRefreshToken() {
    std::lock_guard lock(mu_);
    return NewRefreshToken();
  }

  // Files go first, while the set still lists the tokens; clearing it comes last, after the copy
  // into revoked_. ID tokens already issued go on being accepted by UserModel().
  void RevokeAllRefreshTokens() {
    std::lock_guard lock(mu_);
    for (const std::string& token : refresh_tokens_) ForgetSignIn(token);
    revoked_.insert(refresh_tokens_.begin(), refresh_tokens_.end());
    refresh_tokens_.clear();
  }

  bool IsRevoked(std::string_view token) const {
    std::lock_guard lock(mu_);
    return revoked_.contains(std::string(token));
  }

  std::vector<std::string> IssuedIdTokens() const {
    std::lock_guard lock(mu_);
    return id_tokens_;
  }

 private:
  void Serve(Service s, localserver::Request request, localserver::Responder responder) {
    RecordedRequest rec;
    rec.service = s;
    rec.method = std::move(request.method);
    rec.target = std::move(request.target);
    rec.path = std::move(request.path);
    while (rec.path.starts_with('/')) rec.path.erase(0, 1);
    rec.query = std::move(request.query);
    rec.headers = std::move(request.headers);
    rec.body = std::move(request.body);
    rec.received = std::chrono::system_clock::now();
    // The reply and the release count come from one locked step, so a Release() that follows isn't
    // missed, even during a delay.
    auto [reply, since] = Answer(std::move(rec));
    // A dropped request is still recorded and uses up its scripted reply; its delay and holds are
    // ignored.
    if (reply.drop) return responder.Close();
    // The delay runs first, then the wait before the headers, then Send() with its own wait after
    // the body. One Release() ends both waits, because both compare with the same count.
    auto send = [this, reply = std::move(reply), since, responder]() mutable {
      if (!reply.hold_headers) return Send(reply, since, responder);
      Hold(since, [this, reply, since, responder]() mutable { Send(reply, since, responder); });
    };
    // Sends before mu_ is taken below, as Hold() and Trickle() lock it themselves.
    if (reply.delay.count() == 0) return send();
    std::lock_guard lock(mu_);
    delays_.push_back(base::RealClock().AfterFunc(reply.delay, std::move(send)));
  }

  void Send(const Reply& reply, std::uint64_t since, localserver::Responder& responder) {
    // A send rate takes precedence over hold_body: a trickled body is not held at its end.
    if (reply.send_rate > 0) {
      responder.SendStream(localserver::Response{reply.status, reply.headers, ""});
      return Trickle(responder, std::make_shared<const std::string>(reply.body), 0, reply.send_rate);
    }
    localserver::Response response{reply.status, reply.headers, reply.body};
    if (!reply.hold_body) return responder.Send(std::move(response));
    // The size given is one byte more than the body has, 11 for a body of 10, so the answer stays
    // unfinished until Release() closes it.
    responder.SendUnfinished(std::move(response), reply.body.size() + 1);
    Hold(since, [responder]() mutable { responder.Close(); });
  }

  // Sends `body` from `at` on, a tenth of `rate` every tenth of a second, then closes.
  void Trickle(localserver::Responder responder, std::shared_ptr<const std::string> body, std::size_t at,
               std::size_t rate) {
    // At least one byte, so that a rate under 10 still moves on. At rate 1000 a body of 250 bytes
    // goes as 100, 100 and 50, with the close right after the last piece.
    const std::size_t piece = std::max<std::size_t>(1, rate / 10);
    responder.Append(body->substr(at, piece));
    at += piece;
    if (at >= body->size()) return responder.Close();
    std::lock_guard lock(mu_);
    // Stop() has already emptied delays_ by then, so a timer added now would miss that clean-up.
    if (stopped_) return;
    delays_.push_back(base::RealClock().AfterFunc(
        std::chrono::milliseconds(100), [this, responder, body, at, rate] { Trickle(responder, body, at, rate); }));
  }

  // Runs `go_on` once Release() has been called since the request was recorded.
  void Hold(std::uint64_t since, std::function<void()> go_on) {
    {
      std::lock_guard lock(mu_);
      // Release() takes the same lock, so it either raises the count before this test or finds the
      // job in held_. With since at 2, a count of 2 waits and 3 runs.
      if (releases_ <= since) {
        held_.push_back(std::move(go_on));
        return;
      }
    }
    go_on();
  }

  // Records the request and picks its answer; returns the release count at that moment.
  std::pair<Reply, std::uint64_t> Answer(RecordedRequest rec) {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    recorded_.notify_all();
    auto key = std::make_pair(rec.service, rec.path);
    if (auto it = scripted_.find(key); it != scripted_.end() && !it->second.empty()) {
      Reply reply = std::move(it->second.front());
      it->second.pop_front();
      return {std::move(reply), releases_};
    }
    if (auto it = defaults_.find(key); it != defaults_.end()) return {it->second, releases_};
    // The model runs under the lock, which is why it uses NewRefreshToken() and not
    // IssueRefreshToken(), which would lock again.
    return {Model(rec), releases_};
  }

  // The built-in behaviour of each service; called with mu_ held.
  Reply Model(const RecordedRequest& rec) {
    switch (rec.service) {
      case Service::kAuth:
        return AuthModel(rec);
      case Service::kUser:
        return UserModel(rec);
      case Service::kSimdata:
        if (rec.path == "id-lookup" && rec.method == "POST") return IdLookupModel(rec);
        return FileModel(rec);
      default:
        return FileModel(rec);
    }
  }

  Reply AuthModel(const RecordedRequest& rec) {
    if (rec.path == "auth/oauth/authorize") return Authorize(rec);
    if (rec.path == "auth/oauth/token" && rec.method == "POST") return Exchange(rec);
    if (rec.path == "auth/refresh-token" && rec.method == "POST") return RefreshModel(rec);
    if (rec.path == "auth/logout" && rec.method == "POST") {
      // A body that doesn't parse becomes JSON null and fails the object test. Logout then still
      // answers 200, as it does for an unknown token; only a live token moves to revoked_.
      auto body = base::ParseJson(rec.body).value_or(nullptr);
      if (body.is_object() && body.value("refreshToken", "") != "") {
        std::string token = body["refreshToken"];
        if (refresh_tokens_.erase(token) > 0) {
          revoked_.insert(token);
          ForgetSignIn(token);
        }
      }
      return Reply::Json(200, nlohmann::json::object());
    }
    return Reply::Json(404, {{"error", "not_found"}});
  }

  // The first half of a sign-in with PKCE: the code remembers the challenge and redirect that
  // Exchange() checks later.
  Reply Authorize(const RecordedRequest& rec) {
    Fields q = ParseForm(rec.query);
    auto get = [&](std::string_view k) { return FirstValue(q, k).value_or(""); };
    std::string redirect = get("redirect_uri");
    // 43 is the length of a SHA-256 digest, 32 bytes, in unpadded base64url. A request that fails
    // the test gets a 400 and no redirect.
    bool valid = get("client_id") == "kivo-desktop" && get("response_type") == "code" &&
                 get("code_challenge_method") == "S256" && get("code_challenge").size() == 43 &&
                 redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback");
    if (!valid) return Reply::Status(400, "bad authorisation request");
    std::string location = redirect + "?";
    if (!authorize_error_.empty()) {
      location += "error=" + authorize_error_;
    } else {
      std::string code = RandomToken();
      codes_[code] = {get("code_challenge"), redirect};
      location += "code=" + code;
    }
    location += "&state=" + get("state");
    Reply reply;
    reply.status = 302;
    reply.headers = {{"Location", location}};
    return reply;
  }

  // A code works once. It is erased before the verifier is checked, so a wrong verifier or
  // redirect spends it, while a wrong grant type or client leaves it in place.
  Reply Exchange(const RecordedRequest& rec) {
    Fields f = ParseForm(rec.body);
    auto get = [&](std::string_view k) { return FirstValue(f, k).value_or(""); };
    auto it = codes_.find(get("code"));
    if (get("grant_type") != "authorization_code" || get("client_id") != "kivo-desktop" || it == codes_.end()) {
      return Reply::Json(400, {{"error", "invalid_grant"}});
    }
    PendingCode pending = it->second;
    codes_.erase(it);
    auto digest = base::Sha256(get("code_verifier"));
    if (pending.redirect != get("redirect_uri") ||
        base::Base64UrlEncode(std::span<const std::uint8_t>(digest)) != pending.challenge) {
      return Reply::Json(400, {{"error", "invalid_grant"}});
    }
    return Reply::Json(200, TokenAnswer(NewRefreshToken()));
  }

  // Called with mu_ held, as are the two below.
  std::string NewRefreshToken() {
    std::string token = RandomToken();
    refresh_tokens_.insert(token);
    if (!options_.sign_ins_dir.empty()) {
      const std::filesystem::path path = std::filesystem::path(options_.sign_ins_dir) / token;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    return token;
  }

  void ForgetSignIn(const std::string& token) {
    // With no folder set, the path below would be relative to the working directory.
    if (options_.sign_ins_dir.empty()) return;
    std::error_code ignored;  // a run beside this one may have removed it already
    std::filesystem::remove(std::filesystem::path(options_.sign_ins_dir) / token, ignored);
  }

  // The kept tokens: only names a token of ours can have, in a folder no one
  // else can write.
  Result<void> LoadSignIns() {
    if (options_.sign_ins_dir.empty()) return {};
    const std::string& dir = options_.sign_ins_dir;
    // An existing folder is accepted here and judged by the next test: lstat doesn't follow a
    // link, so a link to a folder fails, and mode 0755 fails because 0755 & 0077 leaves 0055.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Errorf("fake-services: could not make {}: {}", dir, std::strerror(errno)));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 0077) != 0) {
      return Fail(Errorf("fake-services: {} is not a folder of this user's alone", dir));
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.size() == RandomToken().size() &&
          name.find_first_not_of("0123456789abcdef") == std::string::npos) {
        refresh_tokens_.insert(name);
      }
    }
    if (ec) return Fail(Errorf("fake-services: could not read {}: {}", dir, ec.message()));
    return {};
  }

  // The type is checked before the string is read, as get would throw on another. The same refresh
  // token comes back with a new ID token; it isn't exchanged for another.
  Reply RefreshModel(const RecordedRequest& rec) {
    auto body = base::ParseJson(rec.body).value_or(nullptr);
    if (!body.is_object() || !body.contains("refreshToken") || !body["refreshToken"].is_string() ||
        !refresh_tokens_.contains(body["refreshToken"].get<std::string>())) {
      return Reply::Json(400, {{"error", "invalid refresh token"}});
    }
    return Reply::Json(200, TokenAnswer(body["refreshToken"].get<std::string>()));
  }

  // Each call issues a new ID token and remembers it for UserModel(); the random jti keeps two
  // made in the same second apart. With a lifetime of 3600 s, exp is iat + 3600 and expiresIn the
  // string 3600.
  nlohmann::json TokenAnswer(const std::string& refresh) {
    auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    nlohmann::json claims = {{"iss", Url(Service::kAuth)},
                             {"aud", "kivo-desktop"},
                             {"sub", account_.local_id},
                             {"user_id", account_.local_id},
                             {"email", account_.email},
                             {"email_verified", account_.email_verified},
                             {"iat", seconds},
                             {"exp", seconds + options_.id_token_lifetime.count()},
                             {"jti", RandomToken()}};
    // Merged last, so extra claims can replace the ones above, exp or sub among them; expiresIn
    // isn't affected.
    claims.update(account_.extra_claims);
    std::string id_token = MakeJwt(claims);
    id_tokens_.push_back(id_token);
    return {{"localId", account_.local_id},
            {"email", account_.email},
            {"displayName", account_.display_name},
            {"photoUrl", account_.photo_url},
            {"idToken", id_token},
            {"refreshToken", refresh},
            {"expiresIn", std::to_string(options_.id_token_lifetime.count())}};
  }

  // The whole header value has to equal an issued ID token, without a Bearer prefix. The list is
  // searched rather than the token read, so its exp claim plays no part here.
  Reply UserModel(const RecordedRequest& rec) {
    std::string auth = rec.Header("Authorization").value_or("");
    if (std::ranges::find(id_tokens_, auth) == id_tokens_.end()) return Reply::Json(401, {{"error", "unauthorised"}});
    if (rec.path == "account/get-user-details") {
      return Reply::Json(200, {{"userId", account_.local_id},
                               {"displayName", account_.display_name},
                               {"builds", {{"dev", account_.dev_builds}}}});
    }
    if (rec.path == "account/is-admin") return Reply::Json(200, {{"isAdmin", account_.is_admin}});
    if (rec.path == "account/is-coach") return Reply::Json(200, {{"isCoach", account_.is_coach}});
    return Reply::Json(404, {{"error", "not_found"}});
  }

  // A request naming a sim (simId=N) reads that sim's own answer,
  // <service>/sim-N/<path>, and one naming a lap (a JSON body's "lapId")
  // that lap's own, <service>/lap-ID/<path>, where there is one.
  Reply FileModel(const RecordedRequest& rec) {
    std::string clean = domains::CleanPath("/" + rec.path);
    if (options_.fixtures_dir.empty() || clean == "/") return Reply::Json(404, {{"error", "not_found"}});
    const std::string dir = options_.fixtures_dir + "/" + std::string(ServiceName(rec.service));
    std::ifstream in;
    // The sim's folder is tried before the lap's, and the shared file is read when neither has the
    // path.
    for (const std::string& own : OwnAnswerFolders(rec)) {
      in.open(dir + "/" + own + clean, std::ios::binary);
      if (in.is_open()) break;
      in.clear();
    }
    if (!in.is_open()) in.open(dir + clean, std::ios::binary);
    if (!in.is_open()) return Reply::Json(404, {{"error", "not_found"}});
    std::ostringstream body;
    body << in.rdbuf();
    return Reply::Status(200, body.str(), {{"Content-Type", ContentType(clean)}});
  }

  // Only names of plain characters ever become part of a path.
  static std::vector<std::string> OwnAnswerFolders(const RecordedRequest& rec) {
    const auto plain = [](const std::string& name, std::string_view allowed) {
      return !name.empty() && name.size() <= 64 &&
             std::ranges::all_of(name, [&](char c) { return allowed.find(c) != std::string_view::npos; });
    };
    constexpr std::string_view kDigits = "0123456789";
    constexpr std::string_view kIdChars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-";
    std::vector<std::string> folders;
    if (auto sim = rec.QueryValue("simId"); sim && sim->size() < 6 && plain(*sim, kDigits))
      folders.push_back("sim-" + *sim);
    auto body = base::ParseJson(rec.body).value_or(nullptr);
    if (body.is_object() && body.contains("lapId") && body["lapId"].is_string() &&
        plain(body["lapId"].get<std::string>(), kIdChars)) {
      folders.push_back("lap-" + body["lapId"].get<std::string>());
    }
    return folders;
  }

  // The fixture's "id-lookup" is a table: each asked-for car or track gets
  // the first entry of its type and sim with its id, or with the id "*"
  // (any); one without an entry is left out of the answer.
  Reply IdLookupModel(const RecordedRequest& rec) {
    const std::string path = options_.fixtures_dir + "/simdata/id-lookup";
    auto table = base::ReadFile(path);
    if (!table) return Reply::Json(404, {{"error", "not_found"}});
    auto entries = base::ParseJson(*table);
    auto asked = base::ParseJson(rec.body);
    if (!entries || !entries->is_object() || !entries->contains("ids") || !(*entries)["ids"].is_array()) {
      return Reply::Json(500, {{"error", "the id-lookup table isn't one"}});
    }
    if (!asked || !asked->is_object() || !asked->contains("ids") || !(*asked)["ids"].is_array()) {
      return Reply::Json(400, {{"error", "bad request"}});
    }
    // Whatever the request holds: a field of another type reads as missing.
    auto text = [](const nlohmann::json& j, const char* key) {
      return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    // -1 stands for a missing simId. Items with it are skipped below, so they can't match a table
    // entry that lacks one too.
    auto sim = [](const nlohmann::json& j) {
      return j.is_object() && j.contains("simId") && j["simId"].is_number_integer() ? j["simId"].get<std::int64_t>()
                                                                                    : -1;
    };
    nlohmann::json found = nlohmann::json::array();
    for (const nlohmann::json& item : (*asked)["ids"]) {
      if (text(item, "type").empty() || sim(item) < 0) continue;
      for (const nlohmann::json& entry : (*entries)["ids"]) {
        if (text(entry, "type") != text(item, "type") || sim(entry) != sim(item)) continue;
        // The first match ends the search, so an entry with * hides a later one with the exact id.
        if (text(entry, "id") != "*" && text(entry, "id") != text(item, "id")) continue;
        nlohmann::json answer = entry;
        // The entry's id may be *, so the answer carries the id asked for.
        answer["id"] = text(item, "id");
        found.push_back(std::move(answer));
        break;
      }
    }
    return Reply::Json(200, {{"ids", std::move(found)}});
  }

  // What Exchange() needs to check a code, kept from Authorize() until the code is used.
  struct PendingCode {
    std::string challenge;
    std::string redirect;
  };

  Options options_;
  TestPki pki_;
  std::array<std::unique_ptr<localserver::Server>, 5> servers_;

  mutable base::Mutex mu_;
  mutable base::CondVar recorded_;
  std::map<std::pair<Service, std::string>, std::deque<Reply>> scripted_;
  std::map<std::pair<Service, std::string>, Reply> defaults_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::function<void()>> held_;
  // Timers stay here after they have fired, until Stop() takes them; a trickled body adds one for
  // each piece but the last.
  std::vector<std::unique_ptr<base::Timer>> delays_;
  bool stopped_ = false;
  // The number of Release() calls so far; the copy taken with a request tells Hold() whether one
  // came after it.
  std::uint64_t releases_ = 0;
  Account account_;
  std::string authorize_error_;
  std::map<std::string, PendingCode> codes_;
  std::set<std::string> refresh_tokens_;
  std::set<std::string> revoked_;
  std::vector<std::string> id_tokens_;
};

FakeServices::FakeServices(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, as the unique_ptr's deleter needs.
FakeServices::~FakeServices() = default;

// On a failure impl goes out of scope, and its destructor stops the servers that had already
// started.
Result<std::unique_ptr<FakeServices>> FakeServices::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto ok = impl->Start(); !ok) return Fail(ok.error());
  return std::unique_ptr<FakeServices>(new FakeServices(std::move(impl)));
}

void FakeServices::Stop() { impl_->Stop(); }
std::string FakeServices::Url(Service s) const { return impl_->Url(s); }
std::uint16_t FakeServices::Port(Service s) const { return impl_->Port(s); }
const std::string& FakeServices::CaPem() const { return impl_->CaPem(); }

// The order must follow the fields of BaseUrls, which are filled by position.
domains::BaseUrls FakeServices::Urls() const {
  return {Url(Service::kAuth), Url(Service::kUser), Url(Service::kMember), Url(Service::kSimdata),
          Url(Service::kUpdates)};
}

domains::Manager FakeServices::Domains() const { return *domains::Manager::Parse(Urls()); }

void FakeServices::Script(Service s, std::string path, Reply reply) {
  impl_->Script(s, std::move(path), std::move(reply));
}
void FakeServices::SetDefault(Service s, std::string path, Reply reply) {
  impl_->SetDefault(s, std::move(path), std::move(reply));
}
void FakeServices::Release() { impl_->Release(); }
std::vector<RecordedRequest> FakeServices::Requests() const { return impl_->Requests(); }

// Impl returns a copy of the records, so moving them out leaves its own list as it was. The path
// is compared without a leading slash.
std::vector<RecordedRequest> FakeServices::Requests(Service s, std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->Requests()) {
    if (r.service == s && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

bool FakeServices::WaitForRequests(Service s, std::string_view path, std::size_t count,
                                   std::chrono::milliseconds limit) const {
  return impl_->WaitForRequests(s, path, count, limit);
}

std::size_t FakeServices::Connections(Service s) const { return impl_->Connections(s); }
void FakeServices::SetAccount(Account account) { impl_->SetAccount(std::move(account)); }
void FakeServices::SetAuthorizeError(std::string code) { impl_->SetAuthorizeError(std::move(code)); }
std::string FakeServices::IssueRefreshToken() { return impl_->IssueRefreshToken(); }
void FakeServices::RevokeAllRefreshTokens() { impl_->RevokeAllRefreshTokens(); }
bool FakeServices::IsRevoked(std::string_view token) const { return impl_->IsRevoked(token); }
std::vector<std::string> FakeServices::IssuedIdTokens() const { return impl_->IssuedIdTokens(); }

}  // namespace kivo::fake
