#include "fake-services/fake_services.h"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/hmac.h>

#include "fake-services/test_pki.h"
#include "pkg/base/encoding.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/random.h"

namespace kivo::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::size_t Index(Service s) { return static_cast<std::size_t>(s); }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> FirstValue(const Fields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Unescape(std::string_view text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string RandomToken() { return base::RandomHex(24); }

std::string ContentType(std::string_view path) {
  if (path.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

std::string_view ServiceName(Service service) {
  switch (service) {
    case Service::kAuth: return "auth";
    case Service::kUser: return "user";
    case Service::kMember: return "member";
    case Service::kSimdata: return "simdata";
    case Service::kUpdates: return "updates";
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
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::QueryValue(std::string_view key) const {
  return FirstValue(ParseForm(query), key);
}

std::optional<std::string> RecordedRequest::FormValue(std::string_view key) const {
  return FirstValue(ParseForm(body), key);
}

Fields ParseForm(std::string_view text) {
  Fields fields;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    fields.emplace_back(Unescape(pair.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1)));
  }
  return fields;
}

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

class FakeServices::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {}

  Result<void> Start() {
    auto pki = MakeTestPki();
    if (!pki) return Fail(pki.error());
    pki_ = std::move(*pki);
    boost::system::error_code ec;
    ssl_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    ssl_.use_certificate_chain(asio::buffer(pki_.cert_pem), ec);
    if (!ec) ssl_.use_private_key(asio::buffer(pki_.key_pem), ssl::context::pem, ec);
    if (ec) return Fail("fake services: " + ec.message());
    for (Service s : kAllServices) {
      auto& acceptor = acceptors_[Index(s)];
      acceptor = std::make_unique<tcp::acceptor>(io_);
      tcp::endpoint at(asio::ip::make_address("127.0.0.1"), options_.ports[Index(s)]);
      acceptor->open(at.protocol(), ec);
      if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor->bind(at, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return Fail(fmt::format("fake services: {} on port {}: {}", ServiceName(s), at.port(), ec.message()));
      ports_[Index(s)] = acceptor->local_endpoint().port();
      Accept(s);
    }
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  void Stop() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
    for (auto& acceptor : acceptors_) {
      boost::system::error_code ec;
      if (acceptor) acceptor->close(ec);
    }
  }

  ~Impl() { Stop(); }

  std::string Url(Service s) const { return fmt::format("https://127.0.0.1:{}", ports_[Index(s)]); }
  std::uint16_t Port(Service s) const { return ports_[Index(s)]; }
  const std::string& CaPem() const { return pki_.ca_pem; }

  void Script(Service s, std::string path, Reply reply) {
    std::lock_guard lock(mu_);
    scripted_[{s, std::move(path)}].push_back(std::move(reply));
  }

  void SetDefault(Service s, std::string path, Reply reply) {
    std::lock_guard lock(mu_);
    defaults_[{s, std::move(path)}] = std::move(reply);
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      ++releases_;
    }
    asio::post(io_, [this] {
      for (auto& weak : held_) {
        if (auto timer = weak.lock()) timer->cancel();
      }
      held_.clear();
    });
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  bool WaitForRequests(Service s, std::string_view path, std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return recorded_.wait_for(lock, limit, [&] {
      return std::ranges::count_if(requests_, [&](const auto& r) { return r.service == s && r.path == path; }) >=
             static_cast<std::ptrdiff_t>(count);
    });
  }

  std::size_t Connections(Service s) const {
    std::lock_guard lock(mu_);
    return connections_[Index(s)];
  }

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
    std::string token = RandomToken();
    refresh_tokens_.insert(token);
    return token;
  }

  void RevokeAllRefreshTokens() {
    std::lock_guard lock(mu_);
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
  class Session;

  void Accept(Service s);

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
    return {Model(rec), releases_};
  }

  bool HoldDone(std::uint64_t since) {
    std::lock_guard lock(mu_);
    return releases_ > since;
  }

  // The built-in behaviour of each service; called with mu_ held.
  Reply Model(const RecordedRequest& rec) {
    switch (rec.service) {
      case Service::kAuth: return AuthModel(rec);
      case Service::kUser: return UserModel(rec);
      default: return FileModel(rec);
    }
  }

  Reply AuthModel(const RecordedRequest& rec) {
    if (rec.path == "auth/oauth/authorize") return Authorize(rec);
    if (rec.path == "auth/oauth/token" && rec.method == "POST") return Exchange(rec);
    if (rec.path == "auth/refresh-token" && rec.method == "POST") return RefreshModel(rec);
    if (rec.path == "auth/logout" && rec.method == "POST") {
      auto body = base::ParseJson(rec.body).value_or(nullptr);
      if (body.is_object() && body.value("refreshToken", "") != "") {
        std::string token = body["refreshToken"];
        if (refresh_tokens_.erase(token) > 0) revoked_.insert(token);
      }
      return Reply::Json(200, nlohmann::json::object());
    }
    return Reply::Json(404, {{"error", "not_found"}});
  }

  Reply Authorize(const RecordedRequest& rec) {
    Fields q = ParseForm(rec.query);
    auto get = [&](std::string_view k) { return FirstValue(q, k).value_or(""); };
    std::string redirect = get("redirect_uri");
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
    std::string refresh = RandomToken();
    refresh_tokens_.insert(refresh);
    return Reply::Json(200, TokenAnswer(refresh));
  }

  Reply RefreshModel(const RecordedRequest& rec) {
    auto body = base::ParseJson(rec.body).value_or(nullptr);
    if (!body.is_object() || !body.contains("refreshToken") || !body["refreshToken"].is_string() ||
        !refresh_tokens_.contains(body["refreshToken"].get<std::string>())) {
      return Reply::Json(400, {{"error", "invalid refresh token"}});
    }
    return Reply::Json(200, TokenAnswer(body["refreshToken"].get<std::string>()));
  }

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
    claims.update(account_.extra_claims);
    std::string id_token = MakeJwt(claims);
    id_tokens_.push_back(id_token);
    return {{"localId", account_.local_id},   {"email", account_.email},
            {"displayName", account_.display_name}, {"photoUrl", account_.photo_url},
            {"idToken", id_token},            {"refreshToken", refresh},
            {"expiresIn", std::to_string(options_.id_token_lifetime.count())}};
  }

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

  Reply FileModel(const RecordedRequest& rec) {
    std::string clean = domains::CleanPath("/" + rec.path);
    if (options_.fixtures_dir.empty() || clean == "/") return Reply::Json(404, {{"error", "not_found"}});
    std::ifstream in(options_.fixtures_dir + "/" + std::string(ServiceName(rec.service)) + clean, std::ios::binary);
    if (!in) return Reply::Json(404, {{"error", "not_found"}});
    std::ostringstream body;
    body << in.rdbuf();
    return Reply::Status(200, body.str(), {{"Content-Type", ContentType(clean)}});
  }

  struct PendingCode {
    std::string challenge;
    std::string redirect;
  };

  Options options_;
  TestPki pki_;
  ssl::context ssl_{ssl::context::tls_server};
  asio::io_context io_;
  std::array<std::unique_ptr<tcp::acceptor>, 5> acceptors_;
  std::array<std::uint16_t, 5> ports_{};
  std::thread thread_;
  std::vector<std::weak_ptr<asio::steady_timer>> held_;  // io thread only

  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::map<std::pair<Service, std::string>, std::deque<Reply>> scripted_;
  std::map<std::pair<Service, std::string>, Reply> defaults_;
  std::vector<RecordedRequest> requests_;
  std::array<std::size_t, 5> connections_{};
  std::uint64_t releases_ = 0;
  Account account_;
  std::string authorize_error_;
  std::map<std::string, PendingCode> codes_;
  std::set<std::string> refresh_tokens_;
  std::set<std::string> revoked_;
  std::vector<std::string> id_tokens_;
};

class FakeServices::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& impl, Service service, tcp::socket socket)
      : impl_(impl), service_(service), stream_(std::move(socket), impl.ssl_), timer_(std::make_shared<asio::steady_timer>(impl.io_)) {}

  void Run() {
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  void Read() {
    request_ = {};
    parser_.emplace();
    parser_->body_limit(64 << 20);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->request_ = self->parser_->release();
      self->Handle();
    });
  }

  void Handle() {
    RecordedRequest rec;
    rec.service = service_;
    rec.method = std::string(request_.method_string());
    rec.target = std::string(request_.target());
    std::string_view target = rec.target;
    std::size_t q = target.find('?');
    rec.path = std::string(target.substr(0, q));
    while (rec.path.starts_with('/')) rec.path.erase(0, 1);
    if (q != std::string_view::npos) rec.query = std::string(target.substr(q + 1));
    for (const auto& field : request_) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    rec.body = request_.body();
    keep_alive_ = request_.keep_alive();
    auto [reply, since] = impl_.Answer(std::move(rec));
    reply_ = std::move(reply);
    since_ = since;
    if (reply_.drop) return Close();
    timer_->expires_after(reply_.delay);
    timer_->async_wait([self = shared_from_this()](boost::system::error_code) {
      if (self->reply_.hold_headers) return self->Hold([self] { self->Send(); });
      self->Send();
    });
  }

  // Waits until Release() has been called since this request was recorded.
  void Hold(std::function<void()> then) {
    if (impl_.HoldDone(since_)) return then();
    timer_->expires_at(asio::steady_timer::time_point::max());
    impl_.held_.push_back(timer_);
    timer_->async_wait([self = shared_from_this(), then = std::move(then)](boost::system::error_code) {
      self->Hold(then);
    });
  }

  void Send() {
    std::size_t announced = reply_.body.size() + (reply_.hold_body ? 1 : 0);
    out_ = fmt::format("HTTP/1.1 {} {}\r\n", reply_.status, std::string_view(http::obsolete_reason(static_cast<http::status>(reply_.status))));
    for (const auto& [k, v] : reply_.headers) out_ += k + ": " + v + "\r\n";
    out_ += fmt::format("Content-Length: {}\r\n", announced);
    if (!keep_alive_) out_ += "Connection: close\r\n";
    out_ += "\r\n";
    out_ += reply_.body;
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->Close();
      if (self->reply_.hold_body) return self->Hold([self] { self->Close(); });
      if (!self->keep_alive_) return self->Close();
      self->Read();
    });
  }

  void Close() {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  Impl& impl_;
  Service service_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  std::shared_ptr<asio::steady_timer> timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  bool keep_alive_ = true;
  Reply reply_;
  std::uint64_t since_ = 0;
  std::string out_;
};

void FakeServices::Impl::Accept(Service s) {
  acceptors_[Index(s)]->async_accept([this, s](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      ++connections_[Index(s)];
    }
    std::make_shared<Session>(*this, s, std::move(socket))->Run();
    Accept(s);
  });
}

FakeServices::FakeServices(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeServices::~FakeServices() = default;

Result<std::unique_ptr<FakeServices>> FakeServices::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto ok = impl->Start(); !ok) return Fail(ok.error());
  return std::unique_ptr<FakeServices>(new FakeServices(std::move(impl)));
}

void FakeServices::Stop() { impl_->Stop(); }
std::string FakeServices::Url(Service s) const { return impl_->Url(s); }
std::uint16_t FakeServices::Port(Service s) const { return impl_->Port(s); }
const std::string& FakeServices::CaPem() const { return impl_->CaPem(); }

domains::BaseUrls FakeServices::Urls() const {
  return {Url(Service::kAuth), Url(Service::kUser), Url(Service::kMember), Url(Service::kSimdata),
          Url(Service::kUpdates)};
}

domains::Manager FakeServices::Domains() const { return *domains::Manager::Parse(Urls()); }

void FakeServices::Script(Service s, std::string path, Reply reply) { impl_->Script(s, std::move(path), std::move(reply)); }
void FakeServices::SetDefault(Service s, std::string path, Reply reply) {
  impl_->SetDefault(s, std::move(path), std::move(reply));
}
void FakeServices::Release() { impl_->Release(); }
std::vector<RecordedRequest> FakeServices::Requests() const { return impl_->Requests(); }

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
