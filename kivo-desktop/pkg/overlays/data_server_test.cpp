// The data server against a real WebSocket peer: the `ws` package in node.
#include "pkg/overlays/data_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/base/encoding.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/loopback_client.h"
#include "pkg/live/hub.h"

namespace kivo::overlays {
namespace {

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(KIVO_FIXTURES_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One run of the page peer; every read ends within the peer's 60 s limit.
class Peer {
 public:
  Peer(const std::string& url, const std::string& origin, const nlohmann::json& messages, int count,
       bool brief = false) {
    std::string command = "timeout 60 node " KIVO_SOURCE_DIR "/kivo-desktop/pkg/overlays/testing/page_peer.cjs " +
                          ShellQuote(KIVO_SOURCE_DIR) + " " + ShellQuote(url) + " " + ShellQuote(origin) + " " +
                          ShellQuote(base::DumpJson(messages)) + " " + std::to_string(count) + (brief ? " brief" : "");
    pipe_ = popen(command.c_str(), "r");
  }
  ~Peer() {
    if (pipe_) pclose(pipe_);
  }

  // The next event, or null at the peer's end.
  nlohmann::json Next() {
    std::string line;
    char buf[65536];
    while (pipe_ && std::fgets(buf, sizeof buf, pipe_)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    if (line.empty()) return nullptr;
    auto parsed = base::ParseJson(line);
    return parsed ? *parsed : nlohmann::json(nullptr);
  }

  // Events up to the peer's end.
  std::vector<nlohmann::json> Rest() {
    std::vector<nlohmann::json> out;
    for (auto e = Next(); !e.is_null(); e = Next()) out.push_back(e);
    return out;
  }

 private:
  FILE* pipe_ = nullptr;
};

std::string Bytes(const nlohmann::json& event) {
  auto bytes = base::HexDecode(event.value("hex", ""));
  return bytes ? *bytes : std::string();
}

// Opens the stage's WebSocket by hand, with a tiny receive window, and then
// reads nothing: a page whose renderer has stalled. Nothing when it could not.
std::unique_ptr<base::testing::LoopbackClient> OpenStalledPage(std::uint16_t port, const std::string& token) {
  auto page = std::make_unique<base::testing::LoopbackClient>(port, "127.0.0.1", 4096);
  if (!page->Send("GET /ws?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nOrigin: kivo-widget://stage\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n") ||
      !page->ReadAnswer(true).starts_with("HTTP/1.1 101")) {
    return nullptr;
  }
  return page;
}

// Polls (real time, bounded) until the logger has `count` records of `message`.
bool WaitForLog(const base::CapturingLogger& logger, std::string_view message, std::size_t count) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (logger.Find(message).size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class DataServerTest : public ::testing::Test {
 protected:
  void StartServer(bool dev = false, base::Clock* clock = nullptr) {
    DataServer::Options o;
    o.Hub = hub_;
    o.Logger = logger_;
    o.AllowDevOrigins = dev;
    o.Clock = clock;
    server_ = std::make_unique<DataServer>(std::move(o));
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().message();
  }
  std::string Url(const std::string& token) const {
    return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws?token=" + token;
  }
  std::string Url() const { return Url(server_->Token()); }

  std::shared_ptr<live::Hub> hub_ = live::NewHub();
  std::shared_ptr<base::CapturingLogger> logger_ = std::make_shared<base::CapturingLogger>();
  std::unique_ptr<DataServer> server_;
};

TEST_F(DataServerTest, TokenAndOriginDecideBeforeTheUpgrade) {
  StartServer();
  auto token = server_->Token();
  ASSERT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    std::string url, origin;
    int status;  // 0: accepted
  };
  const Case cases[] = {
      {Url(""), "kivo-widget://stage", 403},
      {"ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws", "kivo-widget://stage", 403},
      {Url(wrong), "kivo-widget://stage", 403},
      {Url(), "http://localhost:5173", 403},
      {Url(), "https://localhost", 403},
      {Url(), "-", 403},
      {"ws://127.0.0.1:" + std::to_string(server_->Port()) + "/other?token=" + token, "kivo-widget://stage", 404},
      {Url(), "kivo-widget://stage", 0},
  };
  for (const auto& c : cases) {
    Peer peer(c.url, c.origin, nlohmann::json::array(), 0);
    auto first = peer.Next();
    if (c.status) {
      EXPECT_EQ(first.value("status", 0), c.status) << c.url << " " << c.origin;
    } else {
      EXPECT_TRUE(first.value("open", false)) << first;
    }
  }
  EXPECT_EQ(logger_->AllText().find(token), std::string::npos);
  EXPECT_EQ(logger_->Find("Overlay data server refused a connection").size(), 3u);
}

TEST_F(DataServerTest, DevelopmentBuildsAcceptLoopbackHttpOrigins) {
  StartServer(true);
  const std::pair<std::string, bool> cases[] = {{"http://localhost:5173", true},
                                                {"http://127.0.0.1", true},
                                                {"https://localhost", false},
                                                {"http://192.168.1.5", false},
                                                {"http://localhost.evil:80", false}};
  for (const auto& [origin, accepted] : cases) {
    Peer peer(Url(), origin, nlohmann::json::array(), 0);
    EXPECT_EQ(peer.Next().contains("open"), accepted) << origin;
  }
}

TEST_F(DataServerTest, HelloSubscribeFramesAndHistory) {
  StartServer();
  TrackLayout layout;
  layout.Raw = R"({"trackId": 3})";
  server_->SetTrackLayout(layout);
  server_->SetSignInNeeded(true);
  nlohmann::json messages = {R"({"id":7,"type":"hello"})", R"({"id":8,"type":"subscribe","channels":["speed","nope"]})",
                             R"({"id":11,"type":"history","channels":["speed","nope"],"from":0,"to":5})"};
  Peer peer(Url(), "kivo-widget://stage", messages, 6);
  ASSERT_TRUE(peer.Next().contains("open"));
  auto hello = base::ParseJson(peer.Next().value("text", ""));
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["id"], 7);
  EXPECT_EQ((*hello)["protocol"], 9);
  EXPECT_EQ((*hello)["preferences"], nlohmann::json({{"units", "metric"}}));
  EXPECT_EQ((*hello)["timeline"], nlohmann::json({{"mode", "live"}, {"seekable", false}, {"sessionNum", 0}}));
  EXPECT_EQ((*hello)["signInNeeded"], true);
  EXPECT_EQ(peer.Next().value("text", ""), R"({"trackLayout":{"trackId":3},"type":"trackLayout"})");
  EXPECT_EQ(peer.Next().value("text", ""),
            R"({"channels":["speed","nope"],"id":8,"subscription":1,"type":"subscribed"})");
  EXPECT_EQ(Bytes(peer.Next()), Golden("overlay-protocol/his1-empty.bin"));

  live::Frame frame;
  frame.SessionTime = 123.5;
  frame.Set(*channels::ByName("speed"), 42.25f);
  hub_->Publish(frame);
  auto frm1 = Bytes(peer.Next());
  ASSERT_EQ(frm1.size(), 28u);
  // Subscription 1, sequence 1: the golden is subscription 5.
  auto golden = Golden("overlay-protocol/frm1-two-values.bin");
  golden[4] = 1;
  EXPECT_EQ(frm1, golden);

  // Told again only on a change.
  server_->SetSignInNeeded(true);
  server_->SetSignInNeeded(false);
  EXPECT_EQ(peer.Next().value("text", ""), R"({"signInNeeded":false,"type":"signInNeeded"})");
}

TEST_F(DataServerTest, APausedSimIsToldOnTheLiveTimelineOnly) {
  live::Session session;
  session.Sim = "iracing";
  session.SessionNum = 0;
  hub_->SetSession(session);
  hub_->SetPaused("iracing", true);
  StartServer();
  nlohmann::json messages = {R"({"id":1,"type":"hello"})"};
  Peer peer(Url(), "kivo-widget://stage", messages, 9);
  ASSERT_TRUE(peer.Next().contains("open"));
  auto hello = base::ParseJson(peer.Next().value("text", ""));
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["simPaused"], true) << "a pause from before the start";
  EXPECT_EQ(peer.Next().value("text", ""), R"({"trackLayout":null,"type":"trackLayout"})");

  // Told once per change.
  hub_->SetPaused("iracing", false);
  EXPECT_EQ(peer.Next().value("text", ""), R"({"simPaused":false,"type":"simPaused"})");
  hub_->SetPaused("iracing", true);
  EXPECT_EQ(peer.Next().value("text", ""), R"({"simPaused":true,"type":"simPaused"})");
  hub_->SetPaused("iracing", false);
  EXPECT_EQ(peer.Next().value("text", ""), R"({"simPaused":false,"type":"simPaused"})");

  // A replay that stops is no pause; back on the live timeline it is.
  live::Frame frame;
  frame.Replaying = true;
  frame.ReplaySessionNum = 2;
  hub_->Publish(frame);
  EXPECT_EQ(peer.Next().value("text", ""),
            R"({"timeline":{"mode":"replay","seekable":false,"sessionNum":2},"type":"timeline"})");
  hub_->SetPaused("iracing", true);
  frame.ReplaySessionNum = 3;
  hub_->Publish(frame);
  EXPECT_EQ(peer.Next().value("text", ""),
            R"({"timeline":{"mode":"replay","seekable":false,"sessionNum":3},"type":"timeline"})");
  hub_->Publish(live::Frame{});
  EXPECT_EQ(peer.Next().value("text", ""),
            R"({"timeline":{"mode":"live","seekable":false,"sessionNum":0},"type":"timeline"})");
  EXPECT_EQ(peer.Next().value("text", ""), R"({"simPaused":true,"type":"simPaused"})");
}

TEST_F(DataServerTest, HostileRequestsGetAnErrorOrNothing) {
  StartServer();
  nlohmann::json messages = {
      nlohmann::json{{"hex", "00010203"}},
      R"({"id":"x","type":"hello"})",
      "[1,2,3]",
      R"({"type":"subscribe","channels":[]})",
      R"({"id":3,"type":"Hello"})",
      "null",
      R"({"id":4,"type":"history","channels":["speed"],"from":5,"to":4})",
      R"({"id":5,"type":"lap","channels":[]})",
      R"({"id":6,"type":"constants","names":["a"]})",
      R"({"id":12,"type":"seekReplay","sessionNum":0,"time":-1})",
      R"({"id":13,"type":"unsubscribe","subscription":99})",
      R"({"id":14,"type":"subscribe","channels":["speed"],"maxHz":1e-300})",
  };
  Peer peer(Url(), "kivo-widget://stage", messages, 9);
  ASSERT_TRUE(peer.Next().contains("open"));
  std::vector<std::string> texts;
  for (const auto& e : peer.Rest()) {
    if (e.contains("text")) texts.push_back(e["text"]);
  }
  const std::vector<std::string> expected = {
      R"({"id":0,"message":"subscribe to 1 to 256 channels","type":"error"})",
      R"({"id":3,"message":"unknown request Hello","type":"error"})",
      R"({"id":0,"message":"unknown request ","type":"error"})",
      R"({"id":4,"message":"history needs from <= to","type":"error"})",
      R"({"id":5,"message":"a lap of 1 to 64 channels","type":"error"})",
      R"({"id":6,"type":"constants","values":{"a":null}})",
      R"({"id":12,"message":"the sim isn't showing its replay","type":"error"})",
      R"({"id":13,"type":"ok"})",
      R"({"channels":["speed"],"id":14,"subscription":1,"type":"subscribed"})",
  };
  EXPECT_EQ(texts, expected);

  // A text over the read limit ends the connection, so the hello after it is never answered.
  Peer oversized(Url(), "kivo-widget://stage",
                 nlohmann::json{nlohmann::json{{"repeat", "x"}, {"times", 1 << 20}}, R"({"id":15,"type":"hello"})"}, 1);
  ASSERT_TRUE(oversized.Next().contains("open"));
  bool closed = false;
  for (const auto& e : oversized.Rest()) {
    EXPECT_FALSE(e.contains("text")) << e;
    if (e.contains("close")) closed = true;
  }
  EXPECT_TRUE(closed);
}

class FakeReplay final : public ReplayControl {
 public:
  bool CanSeekReplay() override { return true; }
  Result<void> SeekReplay(std::int64_t session_num, double time) override {
    seeks.emplace_back(session_num, time);
    return {};
  }
  std::vector<std::pair<std::int64_t, double>> seeks;
};

TEST_F(DataServerTest, ReplayFramesMoveTheTimelineAndSeekReachesTheSim) {
  auto replay = std::make_shared<FakeReplay>();
  DataServer::Options o;
  o.Hub = hub_;
  o.Logger = logger_;
  o.Replays = [replay](std::string_view sim) -> Result<std::shared_ptr<ReplayControl>> {
    if (sim != "iracing") return Fail("Game '" + std::string(sim) + "' not found");
    return replay;
  };
  server_ = std::make_unique<DataServer>(std::move(o));
  ASSERT_TRUE(server_->Start());
  live::Session session;
  session.Sim = "iracing";
  session.SessionKey = "event-1";
  session.SessionNum = 1;
  hub_->SetSession(session);
  live::Frame frame;
  frame.Replaying = true;
  frame.ReplayTime = 30;
  frame.ReplaySessionNum = 2;
  hub_->Publish(frame);

  const nlohmann::json replaying = {{"mode", "replay"}, {"seekable", true}, {"sessionNum", 2}};
  nlohmann::json timeline;
  for (int attempt = 0; attempt < 300 && timeline != replaying; ++attempt) {
    Peer probe(Url(), "kivo-widget://stage", nlohmann::json::array({R"({"id":1,"type":"hello"})"}), 1);
    probe.Next();
    auto hello = base::ParseJson(probe.Next().value("text", "{}"));
    if (hello) timeline = (*hello)["timeline"];
  }
  ASSERT_EQ(timeline, replaying);

  nlohmann::json messages = {R"({"id":2,"type":"seekReplay","sessionNum":1,"time":5})",
                             R"({"id":3,"type":"seekReplay","sessionNum":2,"time":-1})",
                             R"({"id":4,"type":"seekReplay","sessionNum":2,"time":12.5})"};
  Peer peer(Url(), "kivo-widget://stage", messages, 3);
  ASSERT_TRUE(peer.Next().contains("open"));
  EXPECT_EQ(peer.Next().value("text", ""),
            R"({"id":2,"message":"the replay is showing another session","type":"error"})");
  EXPECT_EQ(peer.Next().value("text", ""), R"({"id":3,"message":"not a time in the session","type":"error"})");
  EXPECT_EQ(peer.Next().value("text", ""), R"({"id":4,"type":"ok"})");
  ASSERT_EQ(replay->seeks.size(), 1u);
  EXPECT_EQ(replay->seeks[0], std::make_pair(std::int64_t{2}, 12.5));
  EXPECT_TRUE(logger_->Has("Moved the replay for an overlay"));
}

TEST_F(DataServerTest, AStalledPageHoldsUpNeitherTheEventsNorTheOtherPages) {
  base::FakeClock clock;  // the 5 s write limit never passes on its own
  StartServer(false, &clock);
  auto stalled = OpenStalledPage(server_->Port(), server_->Token());
  ASSERT_NE(stalled, nullptr);
  Peer healthy(Url(), "kivo-widget://stage",
               nlohmann::json::array({R"({"id":1,"type":"subscribe","channels":["speed"]})"}), 100000, true);
  ASSERT_TRUE(healthy.Next().contains("open"));
  ASSERT_EQ(healthy.Next().value("text", ""), R"({"channels":["speed"],"id":1,"subscription":1,"type":"subscribed"})");
  ASSERT_TRUE(WaitForLog(*logger_, "Overlay page connected", 2));

  // Each lap is sent while the stalled page's socket, send queue and backlog
  // fill up; the healthy page reads every one as it comes.
  ComparisonLap lap;
  lap.Id = "lap";
  lap.Source = "ownLap";
  lap.Telemetry.assign(64 * 1024, 7);
  bool stuck = false;
  for (int i = 0; i < 600 && !logger_->Has("Closed overlay pages that fell behind"); ++i) {
    auto sent = std::async(std::launch::async, [&] { server_->SetReference(lap); });
    if (sent.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      stuck = true;
      clock.Advance(std::chrono::seconds(6));  // the write limit frees the broadcaster
      server_->Stop();                         // and the healthy page's peer ends
      break;
    }
    auto got = healthy.Next();
    ASSERT_EQ(got.value("hex", "").substr(0, 8), "52454631") << got;
  }
  ASSERT_FALSE(stuck) << "a broadcast waited for the stalled page";
  ASSERT_TRUE(logger_->Has("Closed overlay pages that fell behind"));

  live::Frame frame;
  frame.Set(*channels::ByName("speed"), 1.5f);
  hub_->Publish(frame);
  EXPECT_EQ(healthy.Next().value("hex", "").substr(0, 8), "46524d31");
  server_->Stop();
}

TEST_F(DataServerTest, StopClosesPagesAndIsIdempotent) {
  StartServer();
  Peer peer(Url(), "kivo-widget://stage", nlohmann::json::array({R"({"id":1,"type":"hello"})"}), 100);
  ASSERT_TRUE(peer.Next().contains("open"));
  peer.Next();
  peer.Next();
  server_->Stop();
  server_->Stop();
  auto rest = peer.Rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(rest.back().contains("close"));
}

}  // namespace
}  // namespace kivo::overlays
