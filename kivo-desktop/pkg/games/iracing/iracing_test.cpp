// The adapter end to end against the stand-in sim (tools/fake-iracing) run
// as a process: the live road onto the hub, the session following the sim,
// pauses and disconnects, the recorder converting what the sim drove, and
// replay seeks arriving as the sim's broadcast messages.
#include "pkg/games/iracing/iracing.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "broadcast_listener.h"
#include "fake-services/fake_services.h"
#include "fake-services/testing/fake_services_test.h"
#include "pkg/base/file.h"
#include "pkg/base/mutex.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/games/iracing/testing/fake_iracing_process.h"
#include "pkg/ibtTelemetry/ibt.h"

namespace kivo::iracing {
namespace {

using namespace std::chrono_literals;

const std::string kIbt = KIVO_FIXTURES_DIR "/iracing/redbullring-w13-offline.ibt";
constexpr auto kLimit = 30s;

// Polls `done` every 20 ms for up to 30 s.
template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The real file's session-info text with another subsession id.
std::string SessionTextWithSubsession(std::int64_t id) {
  auto bytes = base::ReadFile(kIbt);
  auto file = ibtTelemetry::IbtFile::Open(kIbt);
  auto ibt = ibtTelemetry::ReadIbtFile(*file);
  std::string text = bytes->substr(static_cast<std::size_t>(ibt->Header.SessionInfoOffset),
                                   static_cast<std::size_t>(ibt->Header.SessionInfoLen));
  text = text.substr(0, text.find('\0'));
  const std::string key = "SubSessionID: 0";
  if (auto at = text.find(key); at != std::string::npos)
    text.replace(at, key.size(), "SubSessionID: " + std::to_string(id));
  return text;
}

class IracingTest : public fake::testing::FakeServicesTest {
 protected:
  void SetUp() override {
    FakeServicesTest::SetUp();
    if (HasFatalFailure()) return;
    client_.emplace(TrustingTransport(), 30s);
    auto store = recording::Store::Open(dir_.path() / "store", {});
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = *store;
    sim_.emplace(kIbt, dir_.path().string(), SimArgs());
    ASSERT_NE(sim_->Port(), 0);
    Options options;
    options.sdk = sim_->SdkOptions();
    options.sdk.push_back(irsdk::WithStaleTimeout(2s));
    options.client = &*client_;
    options.id_cache = &cache_;
    game_ = NewIracing(logger_, nullptr, nullptr, hub_, store_, *domains_, std::move(options));
    game_->RegisterInSessionCallback([this](int car, int track) {
      std::lock_guard lock(mu_);
      in_session_.emplace_back(car, track);
    });
  }
  void TearDown() override {
    if (game_) game_->Stop();
  }
  virtual std::vector<std::string> SimArgs() const { return {}; }
  void KnownIds() {
    services_->Script(
        fake::Service::kSimdata, "id-lookup",
        fake::Reply::Json(
            200, {{"ids", {{{"type", "car"}, {"standardisedId", 3}}, {{"type", "track"}, {"standardisedId", 4}}}}}));
  }
  bool Running() {
    return Eventually([&] { return game_->CheckRunning({}); });
  }
  std::vector<std::pair<int, int>> InSession() {
    std::lock_guard lock(mu_);
    return in_session_;
  }
  // The next frame, or nothing after 30 s.
  std::optional<live::FramePtr> NextFrame(live::Subscription& sub) {
    std::optional<live::FramePtr> frame;
    Eventually([&] { return (frame = sub.Frames().TryPop()).has_value(); });
    return frame;
  }

  base::testing::ScratchDir dir_{"kivo-iracing-e2e"};
  std::optional<httpclient::Client> client_;
  simdata::IdCache cache_;
  std::shared_ptr<base::CapturingLogger> logger_ = std::make_shared<base::CapturingLogger>();
  std::shared_ptr<live::Hub> hub_ = live::NewHub();
  std::shared_ptr<recording::Store> store_;
  std::optional<testing::FakeIracingProcess> sim_;
  std::shared_ptr<Iracing> game_;
  base::Mutex mu_;
  std::vector<std::pair<int, int>> in_session_;
};

TEST_F(IracingTest, TheLiveRoadFollowsTheSim) {
  EXPECT_EQ(game_->GetId(), "iracing");
  EXPECT_EQ(game_->SimId(), 2);
  EXPECT_EQ(game_->IdLookupKeys({195, 268, "car", "track"}).car, "195");
  KnownIds();
  auto sub = hub_->Subscribe(512);
  ASSERT_TRUE(Running());
  EXPECT_TRUE(game_->IsRunning());
  EXPECT_EQ(InSession(), (std::vector<std::pair<int, int>>{{3, 4}}));
  EXPECT_EQ(game_->GetServices().Live->Start().error().message(), "iRacing live service already running");
  EXPECT_EQ(game_->GetServices().Recorder->Start().error().message(), "iRacing recorder already running");

  // One frame per tick, each with the lap channels; the session came first.
  auto first = NextFrame(*sub);
  ASSERT_TRUE(first.has_value());
  auto session = hub_->Session();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->Sim, "iracing");
  EXPECT_TRUE(session->SessionKey.starts_with("local-")) << session->SessionKey;
  EXPECT_EQ(session->TrackID, 403);
  EXPECT_GT(session->TrackLength, 0);
  double previous = (**first).SessionTime;
  for (int i = 0; i < 30; ++i) {
    auto frame = NextFrame(*sub);
    ASSERT_TRUE(frame.has_value());
    const live::Frame& f = **frame;
    EXPECT_NE(f.SessionTime, previous);
    previous = f.SessionTime;
    EXPECT_TRUE(f.Get(channels::kLap).has_value());
    EXPECT_TRUE(f.Get(channels::kCarState).has_value());
    EXPECT_TRUE(f.Get(channels::kSpeed).has_value());
    EXPECT_FALSE(f.Get(channels::kTyreTempLFInner).has_value());
  }

  // The stand-in's replay loops: its session time goes back, which counts as
  // a restart of a session without a subsession id and makes a new local key.
  const std::string first_key = session->SessionKey;
  ASSERT_TRUE(Eventually([&] {
    auto now = hub_->Session();
    return now && now->SessionKey.starts_with("local-") && now->SessionKey != first_key;
  }));

  // A new session in the sim becomes the hub's session.
  const auto text_path = dir_.path() / "session.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(text_path, SessionTextWithSubsession(4242), "session.yaml.tmp").has_value());
  ASSERT_TRUE(sim_->Command("session-info " + text_path.string()));
  ASSERT_TRUE(Eventually([&] { return hub_->Session() && hub_->Session()->SessionKey == "4242"; }));

  // What the sim drives is recorded once the sim lets go of the file.
  sim_->Send("drive");
  std::string driving = sim_->Expect("driving path=");
  ASSERT_FALSE(driving.empty());
  std::this_thread::sleep_for(700ms);
  sim_->Send("park");
  std::string parked = sim_->Expect("parked ");
  ASSERT_FALSE(parked.empty());
  ASSERT_TRUE(Eventually([&] { return !store_->AllStints().empty(); }));
  auto stints = store_->AllStints();
  ASSERT_EQ(stints.size(), 1u);
  EXPECT_EQ(stints[0].SessionKey, "4242");
  auto samples = store_->Read(stints[0], -1e9, 1e9, {"speed", "lap"});
  ASSERT_TRUE(samples.ok());
  EXPECT_GT(samples.value.Times.size(), 0u);
  // The recorder logs once the store has taken the stint: later, on its own task.
  EXPECT_TRUE(Eventually([&] { return logger_->Has("Recorded iRacing's telemetry file"); }));

  // Outside the replay a seek is refused and nothing reaches the sim.
  EXPECT_EQ(game_->SeekReplay(0, 10).error().message(), "iRacing isn't showing its replay");

  // A paused sim goes stale: the services stop, the hub keeps its session
  // (the overlays stay up), and attaching again to the paused sim is no new
  // tick, so the services stay stopped however often the sim is polled.
  // The sim drives through the pause: the stint is recorded once parked.
  sim_->Send("drive");
  ASSERT_FALSE(sim_->Expect("driving path=").empty());
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(sim_->Command("pause"));
  ASSERT_TRUE(Eventually([&] { return !game_->CheckRunning({}); }));
  for (int poll = 0; poll < 4; ++poll) {
    EXPECT_FALSE(game_->CheckRunning({})) << poll;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(InSession().size(), 1u);
  ASSERT_TRUE(hub_->Session().has_value());
  EXPECT_EQ(hub_->Session()->SessionKey, "4242");
  EXPECT_TRUE(hub_->Paused()) << "the hub tells its readers that no frames come";
  ASSERT_TRUE(sim_->Command("resume"));
  ASSERT_TRUE(Running());
  EXPECT_EQ(InSession().size(), 2u);
  ASSERT_TRUE(Eventually([&] { return hub_->Session().has_value(); }));
  EXPECT_TRUE(Eventually([&] { return !hub_->Paused(); })) << "the first fresh tick ends the pause";
  std::this_thread::sleep_for(700ms);
  sim_->Send("park");
  ASSERT_FALSE(sim_->Expect("parked ").empty());
  EXPECT_TRUE(Eventually([&] { return store_->AllStints().size() == 2; }));
  EXPECT_TRUE(logger_->Has("Stopped waiting for iRacing's telemetry file: the sim still holds it"));

  // A disconnect stops everything again.
  ASSERT_TRUE(sim_->Command("disconnect"));
  EXPECT_FALSE(game_->CheckRunning({}));
  EXPECT_FALSE(game_->IsRunning());
  EXPECT_FALSE(hub_->Session().has_value());

  // A paused sim that then goes takes its kept session with it.
  ASSERT_TRUE(sim_->Command("connect"));
  ASSERT_TRUE(Running());
  ASSERT_TRUE(Eventually([&] { return hub_->Session().has_value(); }));
  ASSERT_TRUE(sim_->Command("pause"));
  ASSERT_TRUE(Eventually([&] { return !game_->CheckRunning({}); }));
  EXPECT_TRUE(hub_->Session().has_value());
  EXPECT_TRUE(hub_->Paused());
  ASSERT_TRUE(sim_->Command("disconnect"));
  EXPECT_FALSE(game_->CheckRunning({}));
  EXPECT_FALSE(hub_->Session().has_value());
  EXPECT_FALSE(hub_->Paused()) << "a sim that went is not paused";

  // Paused while another sim comes: that sim's session is live at once, and
  // the paused one going ends nothing of it.
  ASSERT_TRUE(sim_->Command("connect"));
  ASSERT_TRUE(sim_->Command("resume"));
  ASSERT_TRUE(Running());
  ASSERT_TRUE(Eventually([&] { return hub_->Session().has_value(); }));
  ASSERT_TRUE(sim_->Command("pause"));
  ASSERT_TRUE(Eventually([&] { return !game_->CheckRunning({}); }));
  ASSERT_TRUE(hub_->Paused());
  live::Session other;
  other.Sim = "rf2";
  other.SessionKey = "rf2-20260101-120000";
  hub_->SetSession(other);
  EXPECT_FALSE(hub_->Paused());
  ASSERT_TRUE(sim_->Command("disconnect"));
  EXPECT_FALSE(game_->CheckRunning({}));
  ASSERT_TRUE(hub_->Session().has_value());
  EXPECT_EQ(hub_->Session()->SessionKey, other.SessionKey);
  EXPECT_FALSE(hub_->Paused());
}

// The stand-in driving laps of a few seconds round the services' track.
class IracingDrivenTest : public IracingTest {
 protected:
  std::vector<std::string> SimArgs() const override {
    return {"--drive-track", KIVO_SOURCE_DIR "/tools/fake-services/fixtures/simdata/track-layout", "--time-scale", "20",
            "--drive-now"};
  }
  // Skips frames until one comes that carries a lap time (the first line crossed).
  bool UntilALapTime(live::Subscription& sub) {
    return Eventually([&] {
      auto frame = sub.Frames().TryPop();
      return frame && !(**frame).Replaying && (**frame).Get(channels::kLapTime).has_value();
    });
  }
  // Every frame from now up to the first live one that carries a lap time;
  // empty when none comes within 30 s.
  std::vector<live::FramePtr> UpToTheFirstLapTime(live::Subscription& sub) {
    std::vector<live::FramePtr> frames;
    const bool came = Eventually([&] {
      for (live::FramePtr& frame : sub.Frames().TryPopAll()) {
        frames.push_back(std::move(frame));
        if (!frames.back()->Replaying && frames.back()->Get(channels::kLapTime)) return true;
      }
      return false;
    });
    if (!came) frames.clear();
    return frames;
  }
};

// A paused sim resumes on the lap it was driving: the lap time comes on with
// the first frame. Back from the sim's replay, the lap state starts again from
// nothing: no lap time until the car crosses the line, where a new lap begins.
TEST_F(IracingDrivenTest, TheLapGoesOnOverAPauseAndStartsAtTheLineAfterAReplay) {
  auto sub = hub_->Subscribe(1 << 14);
  ASSERT_TRUE(Running());
  ASSERT_TRUE(UntilALapTime(*sub));

  ASSERT_TRUE(sim_->Command("pause"));
  ASSERT_TRUE(Eventually([&] { return !game_->CheckRunning({}); }));
  std::optional<float> before;
  for (const live::FramePtr& frame : sub->Frames().TryPopAll()) before = frame->Get(channels::kLapTime);
  ASSERT_TRUE(before) << "the last frame before the pause had a lap time";
  ASSERT_TRUE(sim_->Command("resume"));
  ASSERT_TRUE(Running());
  auto resumed = NextFrame(*sub);
  ASSERT_TRUE(resumed);
  ASSERT_TRUE((**resumed).Get(channels::kLapTime)) << "after the pause";
  EXPECT_GE(*(**resumed).Get(channels::kLapTime), *before) << "the same lap";

  ASSERT_TRUE(UntilALapTime(*sub));
  auto now = NextFrame(*sub);
  ASSERT_TRUE(now);
  sim_->Send(fmt::format("replay {:.3f}", (**now).SessionTime - 1));
  ASSERT_FALSE(sim_->Expect("replaying from=").empty());
  ASSERT_TRUE(Eventually([&] {
    auto frame = sub->Frames().TryPop();
    return frame && (**frame).Replaying;
  }));
  ASSERT_TRUE(sim_->Command("live"));
  const std::vector<live::FramePtr> back = UpToTheFirstLapTime(*sub);
  ASSERT_FALSE(back.empty()) << "no lap time came after the replay";
  const auto live = std::ranges::find_if(back, [](const live::FramePtr& f) { return !f->Replaying; });
  ASSERT_NE(live, back.end() - 1) << "the first live frame after the replay had a lap time";
  for (auto frame = live; frame != back.end(); ++frame) {
    SCOPED_TRACE((*frame)->SessionTime);
    ASSERT_FALSE((*frame)->Replaying);
    EXPECT_TRUE((*frame)->Get(channels::kCarState));
  }
  // The line was crossed between the last two frames, and the lap began there.
  const live::Frame& split = *back.back();
  const double since = split.SessionTime - (*(back.end() - 2))->SessionTime;
  EXPECT_TRUE(static_cast<std::uint32_t>(*split.Get(channels::kCarState)) & kCarLapSplit);
  EXPECT_LE(*split.Get(channels::kLapTime), since + 1e-3);
}

TEST_F(IracingTest, ALookupThatFailsGivesZeroIds) {
  services_->Script(fake::Service::kSimdata, "id-lookup", fake::Reply::Json(500, {{"error", "down"}}));
  ASSERT_TRUE(Running());
  EXPECT_EQ(InSession(), (std::vector<std::pair<int, int>>{{0, 0}}));
  EXPECT_TRUE(logger_->Has("Failed to get standardised IDs"));
}

TEST_F(IracingTest, WithoutAStoreTheRecorderIsAShell) {
  auto game = NewIracing(logger_, nullptr, nullptr, hub_, nullptr, *domains_);
  EXPECT_FALSE(game->GetServices().Recorder->IsImplemented());
  EXPECT_TRUE(game->GetServices().Live->IsImplemented());
  EXPECT_FALSE(game->GetServices().TelemetryUpload);
  EXPECT_EQ(game->ImportTelemetryFile(kIbt).error().message(), "recordings are unavailable");
  EXPECT_TRUE(game->ChangeFocusCar(3).has_value());
  EXPECT_TRUE(game->SetCamera(1, 2).has_value());
  EXPECT_EQ(game->WindowTitle(), "iRacing.com Simulator");
}

// The seek against the sim's own image of a replay, heard by the stand-in's listener.
TEST(IracingReplayTest, ASeekArrivesAsTheSimsBroadcastPair) {
  const std::string message = fmt::format("kivo-iracing-replay-{}", getpid());
  base::Mutex mu;
  std::vector<fakeiracing::Unpacked> heard;
  auto listener = fakeiracing::BroadcastListener::Start(message, [&](const fakeiracing::Broadcast& b) {
    std::lock_guard lock(mu);
    heard.push_back(fakeiracing::Unpack(b.params));
  });
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  auto sdk = irsdk::IRSDK::New({irsdk::WithBroadcastMessage(message)});
  ASSERT_TRUE(sdk->ConnectFromFile(KIVO_FIXTURES_DIR "/iracing/monza-w13-memory.bin").has_value());
  SessionInfoReader info(*sdk);
  IrsdkReplay replay(*sdk);
  base::CapturingLogger logger;
  ASSERT_TRUE(SeekReplay(
                  replay, [&] { return info.Get(); }, logger, 1, 12.3456)
                  .has_value());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !heard.empty();
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(heard.size(), 1u) << "the camera is already on the player's car";
  EXPECT_EQ(heard[0].command, static_cast<int>(irsdk::BroadcastCommand::kReplaySearchSessionTime));
  EXPECT_EQ(heard[0].arg1, 1);
  EXPECT_EQ(heard[0].lParam, 12346);
}

}  // namespace
}  // namespace kivo::iracing
