// The clients against the loopback stand-in services over real HTTPS.
#include "pkg/httpclient/client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <brotli/encode.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "pkg/base/mutex.h"
#include "pkg/base/testing/bounded_wait.h"

#include "fake-services/fake_services.h"
#include "fake-services/testing/fake_services_test.h"

namespace kivo::httpclient {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using fake::Service;

// Counts the stages transfers reach, so a test can wait for one.
class StageLog {
 public:
  void Record(Stage stage) {
    // The transport's stage hook calls this while a test may be blocked in WaitFor, so the count
    // changes under the mutex and the waiters are woken to recheck their own stage.
    std::lock_guard lock(mu_);
    ++counts_[static_cast<int>(stage)];
    changed_.notify_all();
  }
  // Counts only grow, so a stage reached before the call satisfies the wait at once and no wakeup
  // can be missed. After 10 s the result is false, which the tests assert on rather than hang.
  bool WaitFor(Stage stage, int count = 1) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&]() KIVO_REQUIRES(mu_) { return counts_[static_cast<int>(stage)] >= count; });
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  // Indexed by the numeric value of Stage, so those values must stay within 0 to 3; a further
  // stage needs a longer array.
  int counts_[4] KIVO_GUARDED_BY(mu_) = {};
};

// Keeps the status and body it is handed and counts the calls. A stop_after makes it ask for an
// end once it holds that many bytes, so a test can read just the start of an answer.
class CollectSink final : public BodySink {
 public:
  explicit CollectSink(std::size_t stop_after = kNoBodyLimit) : stop_after_(stop_after) {}
  Result<void> OnHead(const ResponseHead& head) override {
    status = head.status;
    ++heads;
    return {};
  }
  Result<bool> OnData(std::string_view chunk) override {
    // A slow reader, so the transfer has to pause for it.
    if (chunks++ == 0) std::this_thread::sleep_for(50ms);
    body += chunk;
    // The whole chunk is kept before the size is compared, so the body can end up longer than
    // stop_after_: with 100, a first chunk of 4096 bytes leaves 4096 in body and returns false.
    return body.size() < stop_after_;
  }
  int status = 0;
  int heads = 0;
  int chunks = 0;
  std::string body;

 private:
  std::size_t stop_after_;
};

std::string Gzip(std::string_view text) {
  z_stream z{};
  // Window bits of 15 + 16 make zlib write a gzip header and trailer instead of its own wrapper,
  // as Content-Encoding gzip requires.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // compressBound allows for zlib's own wrapper, which is shorter than gzip's, hence the 64 spare
  // bytes. With room for the whole result, one deflate call with Z_FINISH is enough.
  std::string out(compressBound(text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // Goes in as the room available and comes back as the bytes written, which is what the string is
  // then cut to.
  std::size_t size = out.size();
  BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string Zstd(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  // The compression runs first, into the buffer at its full bound, and returns the compressed
  // size; only then does resize shorten the string.
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1));
  return out;
}

// Sets the parts the tests vary and leaves the rest at Request's defaults, among them compressed
// answers and a body_limit of 16 MiB.
Request Req(std::string url, std::string method = "GET", std::string body = {}, Context ctx = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.ctx = std::move(ctx);
  return r;
}

// True holds back the headers and false the body, so a test can stall a transfer at either stage
// until it calls services_->Release().
Reply Held(Reply r, bool headers) {
  (headers ? r.hold_headers : r.hold_body) = true;
  return r;
}

Reply Dropped() {
  Reply r;
  r.drop = true;
  return r;
}

class ClientTest : public fake::testing::FakeServicesTest {
 protected:
  // The stage hook captures this, so a transport must not run transfers after the fixture is gone;
  // the tests keep theirs in local variables. Passing a FakeClock lets a test move the time limits
  // by hand.
  std::shared_ptr<Transport> MakeTransport(base::Clock* clock = nullptr) {
    Options options;
    options.clock = clock;
    options.on_stage = [this](Stage s) { stages_.Record(s); };
    return TrustingTransport(std::move(options));
  }

  // Paths come without a leading slash, the same form the services take as route keys, so one
  // string serves both to set a reply and to request it.
  std::string Url(std::string_view path) { return services_->Url(Service::kMember) + "/" + std::string(path); }

  StageLog stages_;
};

TEST_F(ClientTest, ReadsAnswersAndReusesOneConnection) {
  services_->SetDefault(Service::kMember, "member/a", Reply::Status(200, "hello", {{"X-One", "1"}}));
  Client client(MakeTransport(), 30s);
  for (int i = 0; i < 5; ++i) {
    auto r = client.Do(Req(Url("member/a")));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    // Sent as X-One and looked up as x-one, so this also checks that names compare without case.
    EXPECT_EQ(r->headers.Get("x-one"), "1");
    EXPECT_EQ(r->url, Url("member/a"));
  }
  // Five requests in turn over one connection show that a finished transfer hands its connection
  // back for the next one.
  EXPECT_EQ(services_->Connections(Service::kMember), 1u);
}

TEST_F(ClientTest, ConcurrentRequestsShareThePool) {
  services_->SetDefault(Service::kMember, "member/a", Reply::Status(204));
  auto transport = MakeTransport();
  auto burst = [&](const Client& client, std::size_t n) {
    std::vector<std::future<int>> answers;
    for (std::size_t i = 0; i < n; ++i) {
      // std::launch::async gives each request its own thread. A deferred launch would run them one
      // after another inside get(), and nothing would be concurrent. A failed request yields -1,
      // which can't match the expected 204.
      answers.push_back(std::async(std::launch::async, [&] {
        auto r = client.Do(Req(Url("member/a")));
        return r ? r->status : -1;
      }));
    }
    for (auto& a : answers) EXPECT_EQ(a.get(), 204);
  };
  burst(Client(transport, 30s), 16);
  // How many connections the first burst opens depends on how the threads overlap, from 1 to 16,
  // so the number is recorded and reused as the size of the second burst.
  std::size_t opened = services_->Connections(Service::kMember);
  EXPECT_GE(opened, 1u);
  EXPECT_LE(opened, 16u);
  // As many requests at once as there are connections, on another client of
  // the same pool: each finds one idle in the pool.
  burst(Client(transport, std::nullopt), opened);
  EXPECT_EQ(services_->Connections(Service::kMember), opened);
}

TEST_F(ClientTest, StreamsLargeBodiesToASlowSink) {
  std::string big(5 << 20, 'x');
  // Marks the start of each 4096-byte block with a letter, so neighbouring blocks differ and
  // losing or swapping them shows in the comparison: byte 0 is 'a', byte 4096 is 'b', and byte
  // 106496 is 'a' again.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  services_->SetDefault(Service::kMember, "member/big", Reply::Status(200, big));
  Client client(MakeTransport(), std::nullopt);

  CollectSink all;
  auto head = client.Do(Req(Url("member/big")), all);
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(all.heads, 1);
  EXPECT_EQ(all.body, big);

  // A sink that stops early is a success, not an error. The body only has to be shorter than the
  // full 5 MiB, since the sink keeps all of the chunk that crossed 100 bytes.
  CollectSink part(100);
  ASSERT_TRUE(client.Do(Req(Url("member/big")), part).has_value());
  EXPECT_LT(part.body.size(), big.size());

  // The overload with a byte count cuts the body at exactly that length and succeeds, unlike
  // body_limit, which fails a longer answer with kTooLarge.
  auto cut = client.Do(Req(Url("member/big")), 1000);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->body, big.substr(0, 1000));
}

TEST_F(ClientTest, SendsBodiesAndHeadersAsGiven) {
  Client client(MakeTransport(), 30s);
  Request form = Req(Url("member/form"), "POST", "a=1");
  form.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  form.headers.Set("User-Agent", "Kivo Desktop");
  ASSERT_TRUE(client.Do(form).has_value());
  Request bare = Req(Url("member/bare"), "PUT", "raw");
  ASSERT_TRUE(client.Do(bare).has_value());
  std::string streamed = "streamed body";
  std::size_t at = 0;
  Request reader = Req(Url("member/reader"), "POST");
  // Hands out what fits and advances at; once at reaches 13, the length of the text, n is 0 and
  // marks the end. With a 5-byte span the calls would give 5, 5, 3 and 0. It refers to locals,
  // which must outlive the request.
  reader.body_reader = [&](std::span<char> out) -> Result<std::size_t> {
    std::size_t n = std::min(out.size(), streamed.size() - at);
    std::copy_n(streamed.data() + at, n, out.data());
    at += n;
    return n;
  };
  reader.body_size = static_cast<std::int64_t>(streamed.size());
  ASSERT_TRUE(client.Do(reader).has_value());

  auto f = services_->Requests(Service::kMember, "member/form").at(0);
  EXPECT_EQ(f.method, "POST");
  EXPECT_EQ(f.body, "a=1");
  EXPECT_EQ(f.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(f.Header("User-Agent"), "Kivo Desktop");
  auto b = services_->Requests(Service::kMember, "member/bare").at(0);
  EXPECT_EQ(b.method, "PUT");
  EXPECT_EQ(b.body, "raw");
  // libcurl adds a form Content-Type of its own to bodies sent through its POST option, so a
  // header the caller left out has to be checked for absence.
  EXPECT_FALSE(b.Header("Content-Type").has_value());
  EXPECT_EQ(services_->Requests(Service::kMember, "member/reader").at(0).body, streamed);
}

TEST_F(ClientTest, DecodesGzipAnswers) {
  std::string text(10000, 'k');
  services_->SetDefault(Service::kMember, "member/z", Reply::Status(200, Gzip(text), {{"Content-Encoding", "gzip"}}));
  auto r = Client(MakeTransport(), 30s).Do(Req(Url("member/z")));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, text);
  // The offer may list other codings next to gzip, so this looks for the name inside the value
  // instead of comparing the whole header.
  EXPECT_NE(services_->Requests().at(0).Header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

// A few dozen kilobytes that inflate to 64 MiB, asked for with and without
// compression: the limit counts the bytes as decoded, and the sink never
// gets more than it allows.
TEST_F(ClientTest, AnAnswerPastItsLimitFailsAsTooLarge) {
  services_->SetDefault(Service::kMember, "member/bomb",
                        Reply::Status(200, Gzip(std::string(64 << 20, '\0')), {{"Content-Encoding", "gzip"}}));
  Client client(MakeTransport(), std::nullopt);
  // Two compression settings times two limits, each asked for once through a sink and once as a
  // whole body, make the 8 requests counted below. The first goes out with compression and the
  // last without, which is why front and back are the ones checked.
  for (bool compressed : {true, false}) {
    // At deflate's best ratio of about 1032 to 1, the 64 MiB still take up some 65 KB, less than
    // even the 100,000 limit. The declared length therefore can't give the answer away, and the
    // failure has to come from counting decoded bytes.
    for (std::size_t limit : {kDefaultBodyLimit, std::size_t{100'000}}) {
      Request request = Req(Url("member/bomb"));
      request.compressed = compressed;
      request.body_limit = limit;
      CollectSink sink;
      auto r = client.Do(request, sink);
      ASSERT_FALSE(r.has_value()) << compressed << " " << limit;
      EXPECT_TRUE(Is(r.error(), kTooLarge)) << r.error().message();
      EXPECT_NE(r.error().message().find("too large"), std::string::npos) << r.error().message();
      EXPECT_LE(sink.body.size(), limit);
      auto whole = client.Do(request);
      ASSERT_FALSE(whole.has_value());
      EXPECT_TRUE(Is(whole.error(), kTooLarge)) << whole.error().message();
    }
  }
  auto sent = services_->Requests(Service::kMember, "member/bomb");
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_NE(sent.front().Header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
  EXPECT_EQ(sent.back().Header("Accept-Encoding"), "identity");

  // Up to the limit is fine.
  std::string text(5000, 'k');
  services_->SetDefault(Service::kMember, "member/z", Reply::Status(200, Gzip(text), {{"Content-Encoding", "gzip"}}));
  Request exact = Req(Url("member/z"));
  // Exactly the decoded size: 5000 bytes against a limit of 5000 must pass, so the limit is
  // inclusive and a check that is off by one would fail here.
  exact.body_limit = text.size();
  auto r = client.Do(exact);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, text);
}

// Brotli and zstd squeeze far more into one read than gzip can: 80 MiB of
// zeros comes in a few kilobytes, decoded at once, past what libcurl holds
// for a paused transfer (64 MiB). Past the limit every encoding says so; a
// limit past the transport's 1 MiB buffer is one that pauses first.
TEST_F(ClientTest, EveryEncodingPastTheLimitFailsAsTooLarge) {
  const std::string zeros(std::size_t{80} << 20, '\0');
  const std::pair<const char*, std::string> bombs[] = {
      {"gzip", Gzip(zeros)}, {"br", Brotli(zeros)}, {"zstd", Zstd(zeros)}};
  Client client(MakeTransport(), std::nullopt);
  for (const auto& [encoding, body] : bombs) {
    services_->SetDefault(Service::kMember, "member/bomb", Reply::Status(200, body, {{"Content-Encoding", encoding}}));
    // The first limit, 4194304 bytes, lies beyond the 1 MiB buffer and the second well inside it,
    // so each encoding is tried both with a pause before the limit and without one.
    for (std::size_t limit : {std::size_t{4} << 20, std::size_t{100'000}}) {
      Request request = Req(Url("member/bomb"));
      request.body_limit = limit;
      CollectSink sink;
      auto r = client.Do(request, sink);
      ASSERT_FALSE(r.has_value()) << encoding;
      EXPECT_TRUE(Is(r.error(), kTooLarge)) << encoding << ": " << r.error().message();
      EXPECT_NE(r.error().message().find(fmt::format("the answer is too large (over {} bytes)", limit)),
                std::string::npos)
          << r.error().message();
      EXPECT_LE(sink.body.size(), limit);
    }
  }
}

// Real time: the read limit counts whole seconds on libcurl's own clock.
TEST_F(ClientTest, AnAnswerThatStopsMovingEndsAtTheReadLimit) {
  Options options;
  options.read_limit = 1s;
  // Without an overall limit on the client, the 1 s read limit is what has to end this request.
  Client client(TrustingTransport(options), std::nullopt);
  services_->SetDefault(Service::kMember, "member/held", Held(Reply::Status(200, "part"), false));
  auto result = std::async(std::launch::async, [&] { return client.Do(Req(Url("member/held"))); });
  // The outcome is stored and the service released before anything is asserted. A failed ASSERT
  // returns at once, and the future's destructor would then block on a request that is still held.
  const bool ended = result.wait_for(30s) == std::future_status::ready;
  services_->Release();
  ASSERT_TRUE(ended);
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kTimedOut)) << r.error().message();
  EXPECT_NE(r.error().message().find("under 1024 bytes a second for 1s"), std::string::npos) << r.error().message();
}

// A loopback peer that answers one request with `head`, then sends the bytes
// of `body` at 2 a second and holds the connection, until the client hangs up
// or the peer is stopped.
class TricklingPeer {
 public:
  // By default the head declares 100000 bytes while the body has 240, so the answer can't complete
  // by itself and the client has to decide when to give up.
  explicit TricklingPeer(std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n",
                         std::string body = std::string(240, 'k'))
      : head_(std::move(head)), body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one, and getsockname at the end of the chain
    // below writes it back into this struct for the URL.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&at), len) == 0 &&
          ::listen(listener_, 4) == 0 && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) == 0;
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/trickle";
    // Serve uses the listener, both strings and the mutex, so the thread starts last, and not at
    // all if the socket setup failed; tests check ok() first.
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~TricklingPeer() {
    {
      // Serve tests the flag with this mutex held. Setting it under the same lock keeps the
      // notification from falling between that test and the wait, where it would be lost.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stop_.notify_all();
    // The notification doesn't interrupt poll, so if no client ever connected, the join can take
    // up to the 30 s of that poll. The listener is closed only afterwards because the thread may
    // still be using it.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return ok_; }
  const std::string& url() const { return url_; }

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    char request[4096];
    // A single recv stands for the whole request, whose content doesn't matter here. If the client
    // hung up or the head didn't go out in full, open is false and the loop below is skipped.
    bool open = ::recv(fd, request, sizeof(request), 0) > 0 &&
                ::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head_.size());
    // Held through the loop, but wait_for gives it up while it sleeps, which lets the destructor
    // set stopping_. Each wait is both the stop check and the 500 ms pause between bytes, so the
    // first body byte leaves half a second after the head.
    std::unique_lock lock(mu_);
    // At most 120 s, far past what the client allows such a peer.
    for (std::size_t i = 0;
         open && i < 240 && !stop_.wait_for(lock, 500ms, [&]() KIVO_REQUIRES(mu_) { return stopping_; }); ++i) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error that ends the loop;
      // otherwise SIGPIPE could kill the test process. Once a short body is used up, the remaining
      // turns send nothing and just keep the connection open.
      if (i < body_.size()) open = ::send(fd, &body_[i], 1, MSG_NOSIGNAL) == 1;
    }
    ::close(fd);
  }

  const std::string head_;
  const std::string body_;
  int listener_ = -1;
  bool ok_ = false;
  std::string url_;
  base::Mutex mu_;
  base::CondVar stop_;
  bool stopping_ KIVO_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Real time: a peer that sends a byte now and then is not making progress.
// Under the minimum rate for the read limit, the transfer ends.
TEST_F(ClientTest, ATrickleBelowTheMinimumRateEndsAtTheReadLimit) {
  TricklingPeer peer;
  ASSERT_TRUE(peer.ok());
  Options options;
  options.read_limit = 1s;
  Client client(std::make_shared<Transport>(options), std::nullopt);
  // This peer needs no release: it closes the connection after at most 120 s, so even if the wait
  // below fails, the request still ends and the future's destructor can't block for good.
  auto result = std::async(std::launch::async, [&] { return client.Do(Req(peer.url())); });
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kTimedOut)) << r.error().message();
  // The rate is taken from the options, so the expected text follows the default minimum if that
  // changes.
  EXPECT_NE(r.error().message().find(fmt::format("under {} bytes a second for 1s", options.min_rate)),
            std::string::npos)
      << r.error().message();
}

// Real time: an answer that declares more than the request's limit is refused
// as its headers come, not after it has trickled until the read limit.
TEST_F(ClientTest, ADeclaredLengthPastTheLimitIsRefusedAtOnce) {
  TricklingPeer peer;
  ASSERT_TRUE(peer.ok());
  Options options;
  // Long enough to tell the two outcomes apart. In 20 s the peer sends about 40 bytes, far from
  // the 1000 allowed, so counting body bytes could never give kTooLarge; without the check on the
  // headers this would end as kTimedOut.
  options.read_limit = 20s;
  Client client(std::make_shared<Transport>(options), std::nullopt);
  Request request = Req(peer.url());
  request.body_limit = 1000;  // the peer declares 100000 bytes
  CollectSink sink;
  auto result = std::async(std::launch::async, [&] { return client.Do(request, sink); });
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kTooLarge)) << r.error().message();
  EXPECT_NE(r.error().message().find("the answer is too large (over 1000 bytes)"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(sink.body, "");
}

// Real time: a compressed answer declared longer than the limit could ever
// be compressed to is refused as its headers come, whatever its coding, not
// after it has trickled (a real stream of that coding) until the read limit.
// One longer than the limit only by what its coding adds is read.
TEST_F(ClientTest, AnEncodedLengthPastTheLimitIsRefusedAtOnce) {
  const std::string text(1000, 'k');
  // The last entry names two codings in one header, so the length check has to cope with a list as
  // well as a single name.
  const std::pair<const char*, std::string> codings[] = {
      {"gzip", Gzip(text)}, {"br", Brotli(text)}, {"zstd", Zstd(text)}, {"identity, gzip", Gzip(text)}};
  Options options;
  options.read_limit = 20s;
  Client client(std::make_shared<Transport>(options), std::nullopt);
  for (const auto& [coding, body] : codings) {
    SCOPED_TRACE(coding);
    // Declares 67108864 bytes, four times the default limit of 16777216 and more than any of these
    // codings would need for a body within it, while the peer really holds just the short
    // compressed text.
    TricklingPeer peer(
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Encoding: {}\r\n\r\n", 64 << 20, coding), body);
    ASSERT_TRUE(peer.ok());
    CollectSink sink;
    auto result = std::async(std::launch::async, [&] { return client.Do(Req(peer.url()), sink); });
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kTooLarge)) << r.error().message();
    EXPECT_NE(r.error().message().find(fmt::format("the answer is too large (over {} bytes)", kDefaultBodyLimit)),
              std::string::npos)
        << r.error().message();
    EXPECT_EQ(sink.body, "");
  }

  // Bytes that don't compress come out of gzip a little longer than they are.
  std::string noise(100'000, '\0');
  // The fixed seed gives the same noise in every run, so the gzipped size doesn't vary between
  // runs either.
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  const std::string gzipped = Gzip(noise);
  // Guards the premise of the case. The declared length must be past the limit of 100,000 while
  // the decoded body is exactly at it; had gzip shrunk the noise, the request below would pass
  // without testing the allowance.
  ASSERT_GT(gzipped.size(), noise.size());
  services_->SetDefault(Service::kMember, "member/noise", Reply::Status(200, gzipped, {{"Content-Encoding", "gzip"}}));
  Request exact = Req(Url("member/noise"));
  exact.body_limit = noise.size();
  auto r = Client(MakeTransport(), std::nullopt).Do(exact);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, noise);
}

// Any other status than the answer asked for reaches the sink as it did, its
// length declared past the limit or not: a caller that reads a refusal's
// first bytes gets them, and its status.
TEST_F(ClientTest, ARefusalPastTheLimitStillReachesTheSink) {
  for (int status : {403, 404, 503}) {
    SCOPED_TRACE(status);
    services_->SetDefault(Service::kMember, "member/refused", Reply::Status(status, std::string(5000, 'r')));
    Client client(MakeTransport(), std::nullopt);
    Request request = Req(Url("member/refused"));
    request.compressed = false;
    // A 2xx answer declaring 5000 bytes against 1000 would be refused at its headers; these
    // statuses must get through. The sink asks for only 100 bytes, well within the limit.
    request.body_limit = 1000;
    CollectSink sink(100);
    auto r = client.Do(request, sink);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(sink.status, status);
    EXPECT_GE(sink.body.size(), 100u);
  }
}

TEST_F(ClientTest, KeepsAuthorizationFromARedirectToAnotherService) {
  // The redirect leads from one service's address to the other's. What each service recorded shows
  // who saw the header, and the final URL proves that the redirect was followed at all.
  services_->SetDefault(Service::kUser, "account/moved", Reply::Status(302, "", {{"Location", Url("member/landing")}}));
  Request req = Req(services_->Url(Service::kUser) + "/account/moved");
  req.headers.Set("Authorization", "secret-id-token");
  auto r = Client(MakeTransport(), 30s).Do(req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->url, Url("member/landing"));
  EXPECT_EQ(services_->Requests(Service::kUser, "account/moved").at(0).Header("Authorization"), "secret-id-token");
  EXPECT_FALSE(services_->Requests(Service::kMember, "member/landing").at(0).Header("Authorization").has_value());
}

TEST_F(ClientTest, FollowsRedirectsToHttpsOnly) {
  // Answers one plain-http request on loopback.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(at);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  std::string plain = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/plain";
  // Waits up to 30 s for a connection and returns true only if a request was read and the reply
  // went out in full.
  auto answer_one = [listener] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return false;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char request[4096];
    bool read = ::recv(fd, request, sizeof(request), 0) > 0;
    std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    bool written = read && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
    ::close(fd);
    return written;
  };
  // A poll with no timeout tells whether a connection is already queued. The kernel completes the
  // handshake for a listening socket, so a client that connected shows up here without an accept.
  auto waiting = [listener] {
    pollfd p{listener, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };

  struct Case {
    bool loopback_http;
    std::string target;
    bool followed;
  };
  // Plain http to loopback is refused with the option off. With it on, plain http to another host
  // and a scheme other than http are still refused, and only the last case, http to loopback, is
  // followed.
  for (const Case& c : {Case{false, plain, false}, Case{true, "http://example.test/plain", false},
                        Case{true, "ftp://127.0.0.1/plain", false}, Case{true, plain, true}}) {
    SCOPED_TRACE(c.target);
    services_->Script(Service::kMember, "member/moved", Reply::Status(302, "", {{"Location", c.target}}));
    Options options;
    options.ca_pem = services_->CaPem();
    options.loopback_http_redirects = c.loopback_http;
    // For a refused case the && stops before answer_one, so the task leaves the listener alone and
    // a connection made by mistake stays queued for waiting() to find.
    auto answered = std::async(std::launch::async, [&] { return c.followed && answer_one(); });
    auto r = Client(std::make_shared<Transport>(options), 30s).Do(Req(Url("member/moved")));
    if (c.followed) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, "ok");
      EXPECT_EQ(r->url, plain);
      EXPECT_TRUE(base::testing::GetWithin(answered, "the plain server"));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message().find("refused to follow a redirect (302) to " + c.target), std::string::npos)
          << r.error().message();
      EXPECT_FALSE(waiting());
      (void)base::testing::GetWithin(answered, "the plain server");  // it answered nothing
    }
  }
  ::close(listener);
}

TEST_F(ClientTest, A307Or308SendsTheBodyAgain) {
  Client client(MakeTransport(), 30s);
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    // The Location is relative, so the client also has to resolve it against the request's URL to
    // report the absolute address expected below.
    services_->Script(Service::kMember, "member/old", Reply::Status(status, "", {{"Location", "/member/new"}}));
    Request post = Req(Url("member/old"), "POST", "payload");
    post.headers.Set("Content-Type", "text/plain");
    auto r = client.Do(post);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->url, Url("member/new"));
    auto landed = services_->Requests(Service::kMember, "member/new");
    ASSERT_FALSE(landed.empty());
    // Both rounds land on the same path, so the last recorded request is the one that belongs to
    // this round.
    EXPECT_EQ(landed.back().method, "POST");
    EXPECT_EQ(landed.back().body, "payload");
  }

  // A streamed body can't be sent twice: the error names the redirect.
  services_->Script(Service::kMember, "member/old", Reply::Status(307, "", {{"Location", "/member/new"}}));
  std::string streamed = "streamed body";
  // The reader only moves forward: after the first send this is 13 and a second pass would yield
  // no bytes, so a redirect that wants the body again has to fail.
  std::size_t at = 0;
  Request reader = Req(Url("member/old"), "POST");
  reader.body_reader = [&](std::span<char> out) -> Result<std::size_t> {
    std::size_t n = std::min(out.size(), streamed.size() - at);
    std::copy_n(streamed.data() + at, n, out.data());
    at += n;
    return n;
  };
  reader.body_size = static_cast<std::int64_t>(streamed.size());
  auto r = client.Do(reader);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(
      r.error().message().find("redirected (307) to " + Url("member/new") + ", which needs the request body again"),
      std::string::npos)
      << r.error().message();
  // Still the two from the 307 and 308 rounds, so the streamed request never reached the new
  // address.
  EXPECT_EQ(services_->Requests(Service::kMember, "member/new").size(), 2u);
}

TEST_F(ClientTest, LoopbackIsNeverProxied) {
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("NO_PROXY", "example.test", 1);
  // The variables are set before the transport exists and cleared after the request has finished,
  // so they apply whether they are read at setup or for each transfer. NO_PROXY names another
  // host, so it can't be what exempts loopback.
  auto transport = MakeTransport();
  auto r = Client(transport, 30s).Do(Req(Url("member/x")));
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // No reply is set for this path, so the 404 is the service's own answer and shows that the
  // request reached it directly.
  EXPECT_EQ(r->status, 404);
}

TEST_F(ClientTest, StalledHeadersFailAfterTheLimitOnEitherClient) {
  base::FakeClock clock;
  auto transport = MakeTransport(&clock);
  for (std::optional<std::chrono::nanoseconds> overall :
       {std::optional<std::chrono::nanoseconds>(), std::optional<std::chrono::nanoseconds>(30s)}) {
    services_->Script(Service::kMember, "member/stall", Held(Reply::Status(200), true));
    // Both rounds share one transport and one log, so the second must wait for a second arrival.
    // Waiting for 1 again would return at once, and the clock could move before the request had
    // started waiting.
    int waited = overall ? 2 : 1;
    auto result =
        std::async(std::launch::async, [&] { return Client(transport, overall).Do(Req(Url("member/stall"))); });
    ASSERT_TRUE(stages_.WaitFor(Stage::kAwaitingHeaders, waited));
    clock.Advance(29s);
    // At 29 s of fake time the request must still be pending; the 50 ms of real time gives a
    // premature failure a chance to show. One more second reaches the limit.
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    clock.Advance(1s);
    auto r = base::testing::GetWithin(result, "the stalled request", [this] { services_->Release(); });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kTimedOut)) << r.error().message();
    EXPECT_NE(r.error().message().find("within 30s"), std::string::npos) << r.error().message();
    services_->Release();
  }
}

TEST_F(ClientTest, StalledBodyEndsTheShortClientButNotTheTransferClient) {
  base::FakeClock clock;
  auto transport = MakeTransport(&clock);
  services_->SetDefault(Service::kMember, "member/slow", Held(Reply::Status(200, "part"), false));

  auto shortr = std::async(std::launch::async, [&] { return Client(transport, 30s).Do(Req(Url("member/slow"))); });
  ASSERT_TRUE(stages_.WaitFor(Stage::kReadingBody, 1));
  clock.Advance(30s);
  auto s = base::testing::GetWithin(shortr, "the short client's request", [this] { services_->Release(); });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kTimedOut)) << s.error().message();

  auto [ctx, cancel] = WithCancel(Context());
  // The task gets its own copy of the context, and calling cancel() on the test thread still ends
  // it.
  auto transfer = std::async(std::launch::async, [&, ctx = ctx] {
    return Client(transport, std::nullopt).Do(Req(Url("member/slow"), "GET", "", ctx));
  });
  ASSERT_TRUE(stages_.WaitFor(Stage::kReadingBody, 2));
  // An hour on the fake clock must not end this client's transfer: it has no overall limit, its
  // headers are already in, and the read limit runs on libcurl's clock instead.
  clock.Advance(1h);
  EXPECT_EQ(transfer.wait_for(50ms), std::future_status::timeout);
  cancel();
  auto t = base::testing::GetWithin(transfer, "the cancelled transfer", [this] { services_->Release(); });
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(Is(t.error(), kCanceled)) << t.error().message();
  services_->Release();
}

TEST_F(ClientTest, AnEndedContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(Context());
  // The context ends before Do is called, so the request must fail without contacting any service,
  // which the empty record below confirms.
  cancel();
  auto r = Client(MakeTransport(), 30s).Do(Req(Url("member/x"), "GET", "", ctx));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kCanceled));
  EXPECT_TRUE(services_->Requests().empty());
}

TEST_F(ClientTest, TransportFailuresNameTheRequest) {
  services_->Script(Service::kMember, "member/drop", Dropped());
  auto dropped = Client(MakeTransport(), 30s).Do(Req(Url("member/drop")));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().message().starts_with("GET " + Url("member/drop") + ": ")) << dropped.error().message();
  // A dropped connection must not look like a timeout, since callers tell failures apart with Is.
  EXPECT_FALSE(Is(dropped.error(), kTimedOut));

  // Read while the services still run. After Stop nothing should listen on that port, so the next
  // request has to fail to connect.
  auto port = services_->Port(Service::kUpdates);
  services_->Stop();
  auto refused = Client(MakeTransport(), 30s).Do(Req("https://127.0.0.1:" + std::to_string(port) + "/x"));
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace kivo::httpclient
