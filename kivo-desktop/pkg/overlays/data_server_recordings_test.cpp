// The data server over a real recording store: history, laps and replay
// frames read from recorded stints, and the pages told of new recordings.
#include <cmath>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/base/encoding.h"
#include "pkg/base/json.h"
#include "pkg/live/hub.h"
#include "pkg/overlays/data_server.h"
#include "pkg/recording/testing/fixture.h"

namespace kivo::overlays {
namespace {

namespace rt = recording::testing;

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The page peer on the `ws` package; one JSON line per event.
class Peer {
 public:
  Peer(const std::string& url, const nlohmann::json& messages, int count) {
    std::string command = "timeout 60 node " KIVO_SOURCE_DIR "/kivo-desktop/pkg/overlays/testing/page_peer.cjs " +
                          ShellQuote(KIVO_SOURCE_DIR) + " " + ShellQuote(url) + " 'kivo-widget://stage' " +
                          ShellQuote(base::DumpJson(messages)) + " " + std::to_string(count);
    pipe_ = popen(command.c_str(), "r");
  }
  ~Peer() {
    if (pipe_) pclose(pipe_);
  }
  nlohmann::json Next() {
    std::string line;
    char buf[65536];
    while (pipe_ && std::fgets(buf, sizeof buf, pipe_)) {
      line += buf;
      if (line.back() == '\n') break;
    }
    auto parsed = base::ParseJson(line);
    return parsed ? *parsed : nlohmann::json(nullptr);
  }
  std::string Text() { return Next().value("text", ""); }
  std::string Binary() {
    auto bytes = base::HexDecode(Next().value("hex", ""));
    return bytes ? *bytes : std::string();
  }

 private:
  FILE* pipe_ = nullptr;
};

template <class T>
T Read(const std::string& data, std::size_t& at) {
  T v{};
  if (at + sizeof v <= data.size()) std::memcpy(&v, data.data() + at, sizeof v);
  at += sizeof v;
  return v;
}

// A "HIS1" answer read back: its JSON header, and the block's times and columns.
struct History {
  std::uint32_t id = 0;
  nlohmann::json header;
  std::vector<double> times;
  std::map<std::string, std::vector<double>> values;
};

History DecodeHistory(const std::string& data) {
  History h;
  if (data.substr(0, 4) != "HIS1") return h;
  std::size_t at = 4;
  h.id = Read<std::uint32_t>(data, at);
  auto length = Read<std::uint32_t>(data, at);
  h.header = base::ParseJson(data.substr(at, length)).value_or(nullptr);
  at += length;
  if (data.substr(at, 4) != "BLK1") return h;
  at += 4;
  auto count = Read<std::uint32_t>(data, at);
  for (std::uint32_t i = 0; i < count; ++i) h.times.push_back(Read<double>(data, at));
  for (const auto& ch : h.header["channels"]) {
    auto& column = h.values[ch["name"]];
    for (std::uint32_t i = 0; i < count; ++i)
      column.push_back(ch["type"] == "f64" ? Read<double>(data, at) : Read<float>(data, at));
  }
  return h;
}

// speed = 10 t; laps of 4 s from t = 0; no lap times; never in the pits.
double Row(double t, std::size_t c) {
  switch (c) {
    case 0:
      return 10 * t;
    case 1:
      return std::floor(t / 4) + 1;
    case 2:
      return std::nan("");
    default:
      return 0;
  }
}

class DataServerRecordingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = recording::Store::Open(scratch_.path() / "recordings", {});
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    live::Session session;
    session.Sim = "iracing";
    session.SessionKey = "123456";
    hub_->SetSession(session);
  }
  // Stints written before this are not announced: the server hears only of
  // those written after it subscribed to the store.
  void StartServer() {
    DataServer::Options o;
    o.Hub = hub_;
    o.Logger = logger_;
    o.Recordings = store_;
    server_.emplace(std::move(o));
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().message();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (store_) store_->Close();
  }
  std::string Url() const {
    return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws?token=" + server_->Token();
  }
  recording::StintInfo Stint(std::string session_key, std::int64_t session_num) const {
    return rt::Info({rt::Ch("speed", channels::Type::kF32), rt::Ch("lap", channels::Type::kF32),
                     rt::Ch("lapTime", channels::Type::kF64), rt::Ch("carState", channels::Type::kF32)},
                    std::move(session_key), session_num);
  }

  rt::ScratchDir scratch_{"data-server-recordings"};
  std::shared_ptr<recording::Store> store_;
  std::shared_ptr<live::Hub> hub_ = live::NewHub();
  std::shared_ptr<base::CapturingLogger> logger_ = std::make_shared<base::CapturingLogger>();
  std::optional<DataServer> server_;
};

TEST_F(DataServerRecordingsTest, HistoryLapsAndReplayFramesComeFromTheStore) {
  rt::WriteStint(*store_, Stint("123456", 0), rt::Range(0, 0.5, 21), Row);
  rt::WriteStint(*store_, Stint("other", 0), rt::Range(0, 0.5, 21), [](double, std::size_t) { return 99.0; });
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Peer peer(
      Url(),
      {R"({"id":1,"type":"history","channels":["speed","nope"],"from":1,"to":2})",
       R"({"id":2,"type":"lap","channels":["speed"],"at":5})", R"({"id":3,"type":"lap","channels":["speed"],"at":99})",
       R"({"id":4,"type":"history","channels":["speed"],"from":0,"to":5000})",
       R"({"id":5,"type":"subscribe","channels":["speed"]})"},
      7);
  ASSERT_TRUE(peer.Next().contains("open"));

  auto window = DecodeHistory(peer.Binary());
  EXPECT_EQ(window.id, 1u);
  EXPECT_EQ(window.header["from"], 1);
  EXPECT_EQ(window.header["to"], 2);
  EXPECT_EQ(window.times, (std::vector<double>{1, 1.5, 2}));
  EXPECT_EQ(window.values["speed"], (std::vector<double>{10, 15, 20}));
  ASSERT_EQ(window.values["nope"].size(), 3u);
  EXPECT_TRUE(std::isnan(window.values["nope"][0]));

  auto lap = DecodeHistory(peer.Binary());
  EXPECT_EQ(lap.id, 2u);
  EXPECT_EQ(lap.header["lap"], nlohmann::json({{"start", 4}, {"end", 8}, {"flags", 0}}));
  EXPECT_EQ(lap.times, rt::Range(4, 0.5, 8));
  EXPECT_EQ(lap.values["speed"].front(), 40);
  EXPECT_EQ(lap.values["speed"].back(), 75);

  auto none = DecodeHistory(peer.Binary());
  EXPECT_EQ(none.header["lap"], nullptr);
  EXPECT_TRUE(none.times.empty());

  // A window over the 600 s limit is cut to its last 600 s.
  auto cut = DecodeHistory(peer.Binary());
  EXPECT_EQ(cut.header["from"], 4400);
  EXPECT_TRUE(cut.times.empty());

  ASSERT_EQ(peer.Text(), R"({"channels":["speed"],"id":5,"subscription":1,"type":"subscribed"})");
  live::Frame frame;
  frame.Replaying = true;
  frame.ReplayTime = 5;
  frame.ReplaySessionNum = 0;
  frame.Set(*channels::ByName("speed"), 1234.0f);  // the live value, not shown in a replay
  hub_->Publish(frame);
  // The timeline event comes first: the frame is the replay's.
  EXPECT_EQ(peer.Text(), R"({"timeline":{"mode":"replay","seekable":false,"sessionNum":0},"type":"timeline"})");
  std::string frm1 = peer.Binary();
  ASSERT_EQ(frm1.size(), 24u);
  std::size_t at = 12;
  EXPECT_EQ(Read<double>(frm1, at), 5);
  EXPECT_EQ(Read<float>(frm1, at), 50.0f);
}

// A replay whose frames would change nothing on the page sends none: paused
// (the same time again), or running past what was recorded (one frame without
// a value, then nothing until the replay is back where there are values). A
// page that subscribes while the replay is paused still gets its frame.
TEST_F(DataServerRecordingsTest, AStillReplaySendsOnlyFramesThatChangeSomething) {
  rt::WriteStint(*store_, Stint("123456", 0), rt::Range(0, 0.5, 21), Row);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const nlohmann::json subscribe = {R"({"id":1,"type":"subscribe","channels":["speed"]})"};
  Peer early(Url(), subscribe, 6);
  ASSERT_TRUE(early.Next().contains("open"));
  ASSERT_EQ(early.Text(), R"({"channels":["speed"],"id":1,"subscription":1,"type":"subscribed"})");
  auto publish = [&](std::initializer_list<double> times) {
    for (double t : times) {
      live::Frame frame;
      frame.Replaying = true;
      frame.ReplayTime = t;
      hub_->Publish(frame);
    }
  };
  struct Sent {
    double time;
    float speed;
  };
  auto next = [](Peer& peer) {
    std::string frame = peer.Binary();
    EXPECT_EQ(frame.size(), 24u);
    std::size_t at = 12;
    double time = Read<double>(frame, at);
    return Sent{time, Read<float>(frame, at)};
  };
  // Each page's frames: the recorded car at 5 s, none past the stint's end
  // until it is back at 6 s, and none at 40 s.
  auto expect = [](const std::vector<Sent>& sent) {
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].time, 5);
    EXPECT_EQ(sent[0].speed, 50.0f);
    EXPECT_EQ(sent[1].time, 30);
    EXPECT_TRUE(std::isnan(sent[1].speed));
    EXPECT_EQ(sent[2].time, 6);
    EXPECT_EQ(sent[2].speed, 60.0f);
    EXPECT_EQ(sent[3].time, 40);
    EXPECT_TRUE(std::isnan(sent[3].speed));
  };
  publish({5.0, 5.0});
  ASSERT_TRUE(base::ParseJson(early.Text()).has_value());  // the timeline
  std::vector<Sent> first = {next(early)};
  Peer late(Url(), subscribe, 5);
  ASSERT_TRUE(late.Next().contains("open"));
  ASSERT_EQ(late.Text(), R"({"channels":["speed"],"id":1,"subscription":1,"type":"subscribed"})");
  publish({5.0, 30.0, 30.5, 31.0, 6.0, 6.0, 40.0});
  std::vector<Sent> second;
  for (int i = 0; i < 3; ++i) first.push_back(next(early));
  for (int i = 0; i < 4; ++i) second.push_back(next(late));
  {
    SCOPED_TRACE("subscribed before the replay");
    expect(first);
  }
  SCOPED_TRACE("subscribed while it was paused");
  expect(second);
}

TEST_F(DataServerRecordingsTest, PagesHearOfNewRecordingsOfTheirEventOnly) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Peer peer(Url(), {R"({"id":1,"type":"hello"})"}, 4);
  ASSERT_TRUE(peer.Next().contains("open"));
  ASSERT_TRUE(base::ParseJson(peer.Text()).has_value());
  ASSERT_EQ(peer.Text(), R"({"trackLayout":null,"type":"trackLayout"})");

  rt::WriteStint(*store_, Stint("123456", 3), rt::Range(0, 1, 3), Row);
  EXPECT_EQ(peer.Text(), R"({"sessionNum":3,"type":"recording"})");
  // Another event's stint says nothing; the next one of ours comes through.
  rt::WriteStint(*store_, Stint("other", 4), rt::Range(0, 1, 3), Row);
  rt::WriteStint(*store_, Stint("123456", 5), rt::Range(0, 1, 3), Row);
  EXPECT_EQ(peer.Text(), R"({"sessionNum":5,"type":"recording"})");
}

}  // namespace
}  // namespace kivo::overlays
