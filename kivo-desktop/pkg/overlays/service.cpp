/*
 * Runs the overlay host process and keeps it, the data server and the settings in step with the
 * live session. The Run task owns the host and the changing state: public calls reach it as
 * commands through Do, which waits for the answer, background lookups hand their results over
 * through Post, and timers only raise signals. Reconcile then starts or stops the host, and
 * SendConfig and SendSession tell a ready host what to show. New builds the parts, Start sets them
 * going once, and a stopped service does not start again.
 */
#include "pkg/overlays/service.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "pkg/base/file.h"
#include "pkg/base/waiter.h"
#include "pkg/overlays/host_exe.h"
#include "pkg/overlays/size.h"
#include "pkg/overlays/webroot.h"

namespace kivo::overlays {

namespace {

using namespace std::chrono_literals;

// With these limits the third unexpected end within 120 seconds stops the restarts; HostExited
// does the counting.
constexpr auto kCrashWindow = 120s;
constexpr std::size_t kCrashLimit = 3;
// Compared with the number in the host's ready message; a difference is logged, and the host is
// used all the same.
constexpr std::int64_t kHostProtocol = 3;

// The inspector serves the stage page, the data server's token in its
// address, to whoever reaches it: a development build opens it only when the
// developer asks.
bool InspectorAsked() {
  const char* asked = std::getenv("KIVO_OVERLAY_DEVTOOLS");
  return asked != nullptr && std::string_view(asked) == "1";
}

// How long a widget's placement must stay unchanged before it is saved.
constexpr auto kPlacementSettles = 1s;

// A game seen through the data server's replay seam.
class GameReplay final : public ReplayControl {
 public:
  explicit GameReplay(std::shared_ptr<games::Game> game) : game_(std::move(game)) {}
  bool CanSeekReplay() override { return game_->CanSeekReplay(); }
  Result<void> SeekReplay(std::int64_t session_num, double session_time) override {
    // The game takes an int, so a number that does not fit is refused here; the cast would
    // otherwise turn it into some other session.
    if (session_num < 0 || session_num > std::numeric_limits<int>::max()) return Fail("no such session");
    return game_->SeekReplay(static_cast<int>(session_num), session_time);
  }

 private:
  std::shared_ptr<games::Game> game_;
};

ReplayLookup ReplaysOf(GameLookup games) {
  // An empty lookup stays empty. Wrapped in the lambda it would look usable and then throw
  // std::bad_function_call when called.
  if (!games) return {};
  return [games = std::move(games)](std::string_view sim) -> Result<std::shared_ptr<ReplayControl>> {
    auto game = games(sim);
    if (!game) return Fail(std::move(game.error()));
    // The adapter shares ownership of the game, so the game lives at least as long as the replay
    // control handed out.
    return std::make_shared<GameReplay>(std::move(*game));
  };
}

}  // namespace

// Picks the warning by two things: what was wrong with overlays.json, and whether it could be set
// aside. aside holds either the new path or the reason it failed, and the order of the branches
// matters, because the later ones read the path only after a failure has been ruled out.
void Service::WarnDamaged(const Error& fault, const Result<std::filesystem::path>& aside) const {
  if (Is(fault, base::kNotRegular)) {
    if (!aside) {
      logger_->Warn("overlays.json is not a file and can't be set aside: the overlays run on their defaults",
                    {{"error", fault.message()}, {"aside", aside.error().message()}});
    } else {
      logger_->Warn("overlays.json is not a file: the overlays run on their defaults, and what was there is kept as " +
                        aside->filename().string(),
                    {{"error", fault.message()}, {"file", aside->string()}});
    }
  } else if (!aside) {
    logger_->Warn(
        std::string(Is(fault, base::kPastLimit) ? "overlays.json is too large to be read: the defaults are used"
                                                : "The overlays' settings couldn't be read whole: what could "
                                                  "be read of them is used") +
            " for now, and overlays.json stays as it was until a change can be saved",
        {{"error", fault.message()}, {"aside", aside.error().message()}});
  } else if (Is(fault, base::kPastLimit)) {
    logger_->Warn("overlays.json is too large to be read: the defaults are used, and the file as it was is kept as " +
                      aside->filename().string(),
                  {{"error", fault.message()}, {"file", aside->string()}});
  } else {
    logger_->Warn(
        "The overlays' settings couldn't be read whole: what could be read of them is used, and "
        "overlays.json as it was is kept as " +
            aside->filename().string(),
        {{"error", fault.message()}, {"file", aside->string()}});
  }
}

// Builds all the parts without starting any. It fails only without a hub or logger, or when the
// settings store cannot be opened. Trouble with the overlay files or the host program goes into
// setup_err_ instead: the service is still returned, its settings can still be changed, and
// GetState can give the reason.
Result<std::unique_ptr<Service>> Service::New(Options options) {
  if (!options.Hub || !options.Logger) return Fail("overlays: a hub and a logger are required");
  // Made before the store is opened because the callbacks below log through it.
  std::unique_ptr<Service> s(new Service(std::move(options)));
  auto store = ConfigStore::Open(
      s->opts_.CacheDir,
      [&](const Error& err, const Result<std::filesystem::path>& aside) { s->WarnDamaged(err, aside); },
      [&](const Error& err) {
        s->logger_->Warn("A remembered comparison lap could not be read: forgetting it", {{"error", err.message()}});
      });
  if (!store) return Fail(Wrap(std::move(store.error()), "overlays"));
  s->config_ = std::move(*store);
  s->data_ = std::make_unique<DataServer>(DataServer::Options{.Hub = s->opts_.Hub,
                                                              .Logger = s->logger_,
                                                              .AllowDevOrigins = s->opts_.Dev,
                                                              .Recordings = s->opts_.Recordings,
                                                              .Replays = ReplaysOf(s->opts_.Game),
                                                              .Clock = s->opts_.Clock});
  // The long-lived callbacks hold the object's address. Capturing s by reference would leave them
  // with a dead local once New returns.
  Service* raw = s.get();
  // The lookups get Post as their way back to the Run task, where the state they change is used
  // without a lock.
  auto post = [raw](const Context& ctx, std::function<void()> fn) { raw->Post(ctx, std::move(fn)); };
  s->comparison_ = std::make_unique<ComparisonSelection>(ComparisonSelection::Options{
      .Source = s->opts_.Comparison,
      .CacheDir = s->opts_.CacheDir / "comparison-laps",
      .Config = s->config_.get(),
      .Show = [raw](std::optional<ComparisonLap> lap) { raw->data_->SetReference(std::move(lap)); },
      .SignInNeeded = [raw](bool needed) { raw->data_->SetSignInNeeded(needed); },
      .Post = post,
      .Logger = s->logger_,
      .Clock = s->opts_.Clock});
  s->layouts_ = std::make_unique<TrackLayoutLookup>(TrackLayoutLookup::Options{
      .Source = s->opts_.TrackLayouts,
      .Show = [raw](std::optional<TrackLayout> layout) { raw->data_->SetTrackLayout(std::move(layout)); },
      .Post = post,
      .Logger = s->logger_});

  if (!s->opts_.WebFiles) {
    // From here on the first fault is the one kept: the later steps run only while setup_err_ is
    // empty.
    s->setup_err_ = "the overlay files could not be prepared: no overlay files in this build";
  } else if (auto root = PrepareWebRoot(*s->opts_.WebFiles, s->opts_.CacheDir); !root) {
    s->setup_err_ = "the overlay files could not be prepared: " + root.error().message();
  } else {
    s->web_root_ = root->Folder;
    LoadedManifests loaded = LoadManifests(*root->Files);
    for (const std::string& problem : loaded.problems)
      s->logger_->Warn("Overlay widget problem", {{"problem", problem}});
    s->manifests_ = std::move(loaded.manifests);
    if (s->manifests_.empty()) s->setup_err_ = "no overlay widgets were found (build overlays/web)";
    // Needs manifests_ to be filled, since it holds each manifest against the saved settings.
    s->ShowSomePart();
  }
  if (s->setup_err_.empty()) {
    // An empty ProgramDir option means the directory is looked up; a failure of either step ends
    // up in exe and so in setup_err_.
    auto dir = s->opts_.ProgramDir.empty() ? ProgramDir() : Result<std::filesystem::path>(s->opts_.ProgramDir);
    auto exe = dir ? FindHostExe(*dir, s->opts_.Dev) : Fail(std::move(dir.error()));
    if (exe) {
      s->host_exe_ = *exe;
    } else {
      s->setup_err_ = exe.error().message();
    }
  }
  if (!s->setup_err_.empty()) s->logger_->Error("Overlays unavailable", {{"reason", s->setup_err_}});
  return s;
}

Service::Service(Options options)
    : opts_(std::move(options)),
      clock_(opts_.Clock != nullptr ? *opts_.Clock : base::RealClock()),
      logger_(opts_.Logger) {}

Service::~Service() { Stop(); }

void Service::Start() {
  // The lock makes Start and Stop take turns, so neither can see the other half done.
  std::lock_guard lock(phase_mu_);
  // A second Start, or one after Stop, does nothing.
  if (phase_ != Phase::kCreated) return;
  // Comes before the Run task because the host is given the server's port, and because Run reads
  // setup_err_ without a lock. A failure does not end the start: commands still work, and
  // setup_err_ keeps WantHost false.
  if (Result<void> started = data_->Start(); !started) {
    setup_err_ = "the overlay data server could not start: " + started.error().message();
    logger_->Error("Overlays unavailable", {{"reason", setup_err_}});
  }
  phase_ = Phase::kRunning;
  (void)run_.Start([this](const Context& ctx) { Run(ctx); });  // once, from kCreated, never from Run
}

void Service::Stop() {
  std::lock_guard lock(phase_mu_);
  // The exchange turns new Do calls away from this moment, and only the call that found the
  // service running goes on. A service that never started just becomes stopped.
  if (phase_.exchange(Phase::kStopped) != Phase::kRunning) return;
  auto reply = std::make_shared<base::Queue<Result<void>>>(1);
  // The shutdown is itself a command, because host_ and the two lookups belong to the Run task. It
  // is pushed directly since Do already refuses. The lookups stop before the host does, and the
  // settings are saved last, so a placement whose timer has not fired yet is not lost.
  commands_.Push({[this]() -> Result<void> {
                    stopping_ = true;
                    comparison_->Stop();
                    layouts_->Stop();
                    StopHost();
                    SavePlacement();
                    return {};
                  },
                  reply});
  reply->Pop();
  run_.Stop();
  // The queue is closed before it is emptied, so that no command can slip in behind. Closing the
  // reply of each one left over wakes its caller in Do, which then answers that the service is not
  // running.
  commands_.Close();
  for (Command& left : commands_.TryPopAll()) left.reply->Close();
  data_->Stop();
}

// Hands fn to the Run task and waits for its result. That wait is what lets callers capture their
// arguments and locals by reference. It must not be called from the Run task, which would then
// wait for an answer only it can give.
Result<void> Service::Do(std::function<Result<void>()> fn) {
  if (phase_ != Phase::kRunning) return Fail(kNotRunning);
  auto reply = std::make_shared<base::Queue<Result<void>>>(1);
  // The service may stop between the check above and this push; a closed queue gives the same
  // answer.
  if (!commands_.Push({std::move(fn), reply})) return Fail(kNotRunning);
  auto result = reply->Pop();
  if (!result) return Fail(kNotRunning);
  return std::move(*result);
}

// Leaves work for the Run task and returns without waiting, unlike Do. The context goes with it,
// so that RunPosted can drop work whose context has ended in the meantime.
void Service::Post(const Context& ctx, std::function<void()> fn) {
  {
    std::lock_guard lock(posted_mu_);
    posted_.emplace_back(ctx, std::move(fn));
  }
  // Signalled after the entry is in the list, so the woken task finds it there.
  posted_signal_.Notify();
}

void Service::RunPosted() {
  std::vector<std::pair<Context, std::function<void()>>> posted;
  {
    std::lock_guard lock(posted_mu_);
    // The list is taken in one swap and run without the lock, so a posted function may call Post
    // itself; what it adds waits for the next signal.
    posted.swap(posted_);
  }
  for (auto& [ctx, fn] : posted) {
    if (!ctx.Done()) fn();
  }
}

// The body of the service's task. It brings the lookups and the host up to date once, then waits
// for one source at a time and handles it, until a command sets stopping_ or the frames end.
void Service::Run(const Context&) {
  // Subscribing before the session is read means a change between the two still arrives as an
  // event.
  std::unique_ptr<live::Subscription> sub = opts_.Hub->Subscribe(4);
  session_ = opts_.Hub->Session();
  comparison_->SessionChanged(session_);
  layouts_->SessionChanged(session_);
  Reconcile();
  while (!stopping_) {
    // The waiter goes before anything is handled: handling may end the host it watches.
    enum Source : std::size_t { kCommand, kRestart, kPlacement, kPosted, kSession, kFrames, kMessages, kExited };
    const std::size_t ready = [&] {
      base::Waiter waiter;
      // Wait's answer is used as a position in the order of adding, so this list must match the
      // Source enum. The two host sources come last because they are there only while a host is.
      for (base::Waitable* w :
           std::initializer_list<base::Waitable*>{&commands_, &restart_signal_, &placement_signal_, &posted_signal_,
                                                  &sub->SessionChanged(), &sub->Frames()}) {
        waiter.Add(*w);
      }
      if (host_) {
        waiter.Add(host_->Messages());
        waiter.Add(host_->Exited());
      }
      return waiter.Wait();
    }();
    if (ready == kCommand) {
      if (auto cmd = commands_.TryPop()) cmd->reply->Push(cmd->fn());
    } else if (ready == kRestart) {
      restart_signal_.TryTake();
      // Cleared before Reconcile, which starts no host while a restart is pending.
      restart_pending_ = false;
      restart_timer_.reset();
      Reconcile();
    } else if (ready == kPlacement) {
      placement_signal_.TryTake();
      SavePlacement();
    } else if (ready == kPosted) {
      posted_signal_.TryTake();
      RunPosted();
    } else if (ready == kSession) {
      sub->SessionChanged().TryPop();
      OnSessionChanged();
    } else if (ready == kFrames) {
      auto frame = sub->Frames().TryPop();
      if (!frame) break;  // the hub closed the subscription
      OnFrame(**frame);
    } else if (ready == kMessages) {
      if (auto message = host_->Messages().TryPop()) HandleHostMessage(*message);
    } else if (ready == kExited) {
      host_->Exited().TryTake();
      // What the host wrote before it ended is handled before its end.
      for (const HostMessage& message : host_->Messages().TryPopAll()) {
        // An error message makes Reconcile stop the host, so host_ can become empty halfway
        // through this batch. The rest is then skipped, and the end is not counted as a crash.
        if (host_) HandleHostMessage(message);
      }
      if (host_) HostExited();
    }
  }
  sub->Close();
}

void Service::OnSessionChanged() {
  session_ = opts_.Hub->Session();
  // Without a session the flags of its last frame mean nothing and must not carry over to the next
  // one.
  if (!session_) hide_overlays_ = replaying_ = false;
  comparison_->SessionChanged(session_);
  layouts_->SessionChanged(session_);
  Reconcile();
  // Reaches a host that is already ready. One that Reconcile has just started gets the session
  // once it reports ready.
  SendSession();
}

void Service::OnFrame(const live::Frame& frame) {
  // The host hears about a frame only when one of these two flags changes, not for each frame.
  if (frame.HideOverlays == hide_overlays_ && frame.Replaying == replaying_) return;
  hide_overlays_ = frame.HideOverlays;
  replaying_ = frame.Replaying;
  SendSession();
}

// The one rule for whether a host should run: overlays enabled, no setup error, no standing
// problem, and either a live session or edit mode. Edit mode counts by itself, so widgets can be
// arranged with no session.
bool Service::WantHost() const {
  bool enabled = false;
  config_->Read([&](const Config& c) { enabled = c.Enabled; });
  return enabled && setup_err_.empty() && problem_.empty() && (session_.has_value() || edit_mode_);
}

// Brings the host in line with WantHost, and changes nothing when it already is. A pending restart
// holds the start back, so a session change cannot cut the delay after a crash short.
void Service::Reconcile() {
  if (WantHost()) {
    if (!host_ && !restart_pending_) StartHost();
  } else if (host_) {
    StopHost();
  }
}

// Starts the host and gives it the token; host_ is set only when both have worked. A failure sets
// problem_, which keeps WantHost false, so later calls of Reconcile do not try again until
// SetEnabled clears it.
void Service::StartHost() {
  const std::filesystem::path cef = opts_.CacheDir / "overlay-cef";
  std::error_code ignored;
  // A failure here is passed over, and the host is started with the path either way.
  std::filesystem::create_directories(cef, ignored);
  std::vector<std::string> args = {
      fmt::format("--data-port={}", data_->Port()),
      "--web-root=" + web_root_.string(),
      "--cache-dir=" + cef.string(),
      "--log-file=" + (opts_.LogDir / "overlay-host.log").string(),
  };
  // Takes both a development build and the environment variable; either one alone opens nothing.
  if (opts_.Dev && InspectorAsked()) args.emplace_back("--devtools");
  auto host = HostProcess::Start(host_exe_, args, opts_.HostLimits);
  if (!host) {
    problem_ = "the overlay host could not start: " + host.error().message();
    logger_->Error("Overlay host failed to start", {{"error", host.error().message()}});
    return;
  }
  // Every local user can read a command line, so the token goes over the
  // pipe, as the first message, before the host reads anything else.
  if (auto sent = (*host)->Send({{"type", "token"}, {"token", data_->Token()}}); !sent) {
    problem_ = "the overlay host could not start: " + sent.error().message();
    logger_->Error("Overlay host failed to start", {{"error", sent.error().message()}});
    (*host)->Stop();
    return;
  }
  logger_->Info("Overlay host started", {{"exe", host_exe_.string()}});
  host_ = std::move(*host);
  // Until the host's ready message arrives, SendConfig and SendSession send nothing.
  host_ready_ = false;
}

// Ends the host on purpose. host_ is emptied, so the next round of Run no longer watches this
// process and HostExited never counts the stop as a crash.
void Service::StopHost() {
  if (!host_) return;
  std::unique_ptr<HostProcess> host = std::move(host_);
  host_ready_ = false;
  host->Stop();
  logger_->Info("Overlay host stopped");
}

// Handles an end that the service did not ask for: it is counted as a crash, then either a delayed
// restart is set up or, at the limit, the host stays down.
void Service::HostExited() {
  // Read before host_ is reset, which destroys the process object that holds it.
  std::optional<Error> err = host_->ExitError();
  const std::string text = err ? err->message() : "exited";
  host_.reset();
  host_ready_ = false;
  // If no host is wanted any more, its end is neither a crash nor a reason to restart.
  if (!WantHost()) return;
  const base::TimePoint now = clock_.Now();
  // Only recent crashes count. With ends at 0, 50 and 130 seconds, the first is 130 seconds old at
  // the third and is dropped; two remain, so the host is started again.
  std::erase_if(crashes_, [&](base::TimePoint t) { return now - t >= kCrashWindow; });
  crashes_.push_back(now);
  logger_->Error("Overlay host crashed", {{"error", text}, {"recentCrashes", crashes_.size()}});
  // The count includes the crash just added. problem_ then blocks new starts until SetEnabled
  // clears it together with the list.
  if (crashes_.size() >= kCrashLimit) {
    // With how it ended last ("signal: trace/breakpoint trap" where the
    // toolkit ends it): the user sees a crash, not a stop.
    problem_ = fmt::format(
        "the overlay host kept crashing (last: {}), so it was stopped. Turn overlays off and on to try again.", text);
    return;
  }
  restart_pending_ = true;
  // The delay doubles with each crash that still counts: 1 second after the first, 2 after the
  // second, while a third reaches the limit above. The timer only raises a signal, so the restart
  // itself happens on the Run task.
  restart_timer_ = clock_.AfterFunc(1s * (1 << (crashes_.size() - 1)), [this] { restart_signal_.Notify(); });
}

void Service::HandleHostMessage(const HostMessage& message) {
  if (message.Type == "ready") {
    if (message.Protocol != kHostProtocol) {
      logger_->Warn("Overlay host speaks another protocol version", {{"host", message.Protocol}});
    }
    // Must be set before the two calls below, which send nothing to a host that is not ready.
    host_ready_ = true;
    SendConfig();
    SendSession();
  } else if (message.Type == "error") {
    logger_->Error("Overlay host error", {{"message", message.Message}});
    // Makes WantHost false, so the call below stops the host and nothing starts it again until
    // SetEnabled clears the problem.
    problem_ = message.Message;
    // The host can show nothing more: its windows would keep the last
    // picture while the state says the overlays are stopped.
    Reconcile();
  } else if (message.Type == "placement") {
    // A placement for an unknown widget is ignored, so the settings get no entry without a
    // manifest.
    if (FindManifest(message.Instance) == nullptr) return;
    config_->Change([&](Config& c) {
      WidgetConfig& entry = EntryFor(c, message.Instance);
      entry.Anchor = message.Anchor;
      entry.OffsetX = message.OffsetX;
      entry.OffsetY = message.OffsetY;
      entry.Width = message.Width;
      entry.Height = message.Height;
    });
    // A widget may resize in a loop: the placement is saved once it settles.
    placement_timer_ = clock_.AfterFunc(kPlacementSettles, [this] { placement_signal_.Notify(); });
  }
}

// Writes out the placements changed so far. It runs when the settling timer has signalled, and
// once more from Stop.
void Service::SavePlacement() {
  placement_timer_.reset();
  if (auto saved = config_->Flush(); !saved) {
    logger_->Warn("Could not save the overlays' settings", {{"error", saved.error().message()}});
  }
}

// Describes one widget for the host: the saved entry's values where it has them, the manifest's
// otherwise. entry is null for a widget that has never been changed.
nlohmann::json Service::WidgetSpec(const Manifest& m, const Config& config) const {
  auto it = config.Widgets.find(m.Id);
  const WidgetConfig* entry = it == config.Widgets.end() ? nullptr : &it->second;
  Values values = m.SettingValues(entry != nullptr ? entry->Settings : Values{});
  nlohmann::json modes = nlohmann::json::array();
  for (const auto& [mode, shown] : m.ShownModes(entry)) {
    if (shown) modes.push_back(mode);
  }
  // The two offsets count only as a pair, so a saved one is not mixed with the manifest's other
  // one. They are tested for being present, not for their value: a saved 0 is a real position.
  bool placed = entry != nullptr && entry->OffsetX && entry->OffsetY;
  const Size size = OverlaySize(m, entry, values);
  nlohmann::json settings = nlohmann::json::object();
  for (const auto& [id, value] : values) settings[id] = value;
  // Written after the widget's own values, so a shared setting wins where both have the same id.
  for (const auto& [id, value] : SharedValues(config.Shared)) settings[id] = value;
  return {
      {"instance", m.Id},
      {"widget", m.Id},
      {"title", m.Name},
      {"modes", modes},
      {"anchor", entry != nullptr && !entry->Anchor.empty() ? entry->Anchor : m.Position.Anchor},
      {"offsetX", placed ? *entry->OffsetX : m.Position.OffsetX},
      {"offsetY", placed ? *entry->OffsetY : m.Position.OffsetY},
      {"width", size.Width},
      {"height", size.Height},
      {"minWidth", m.Size.MinWidth},
      {"minHeight", m.Size.MinHeight},
      {"maxHeight", m.Size.MaxHeight},
      {"minAspectRatio", MinAspectRatio(m, values)},
      {"settings", settings},
  };
}

// Sends the full list of widgets, not just what changed. Without a ready host nothing is sent or
// queued, because the ready message brings the current settings anyway.
void Service::SendConfig() {
  if (!host_ || !host_ready_) return;
  nlohmann::json widgets = nlohmann::json::array();
  config_->Read([&](const Config& c) {
    for (const Manifest& m : manifests_) widgets.push_back(WidgetSpec(m, c));
  });
  SendToHost({{"type", "config"}, {"editMode", edit_mode_}, {"widgets", widgets}});
}

void Service::SendSession() {
  if (!host_ || !host_ready_) return;
  nlohmann::json message = {{"type", "session"},
                            {"active", session_.has_value()},
                            {"mode", replaying_ ? "replay" : "live"},
                            {"hideOverlays", hide_overlays_}};
  // The title is in the message only while there is a session; a game that cannot be found gives
  // an empty one.
  if (session_) {
    auto game = opts_.Game ? opts_.Game(session_->Sim) : Fail("no game");
    message["windowTitle"] = game ? (*game)->WindowTitle() : "";
  }
  SendToHost(message);
}

// Callers have checked that host_ is set. A failed send is only logged, as the end of the host
// reaches Run through its exit signal.
void Service::SendToHost(const nlohmann::json& message) {
  if (auto sent = host_->Send(message); !sent) {
    logger_->Warn("Overlay host unreachable", {{"error", sent.error().message()}});
  }
}

// Turns one part back on for each widget whose saved settings have all its parts off. It looks
// first and changes afterwards, so the settings are not written when there is nothing to mend.
void Service::ShowSomePart() {
  std::vector<const Manifest*> noted;
  config_->Read([&](const Config& c) {
    for (const Manifest& m : manifests_) {
      auto it = c.Widgets.find(m.Id);
      // Widgets without a fallback part are left alone, and so are those never changed, which run
      // on the manifest's defaults.
      if (m.FallbackPart.empty() || it == c.Widgets.end()) continue;
      Values values = CoercedValues(m.Settings, it->second.Settings);
      bool any_on = std::ranges::any_of(m.Settings, [&](const Setting& s) { return s.Part && values[s.Id] == true; });
      if (!any_on) noted.push_back(&m);
    }
  });
  if (noted.empty()) return;
  auto saved = config_->Update([&](Config& c) {
    for (const Manifest* m : noted) c.Widgets[m->Id].Settings[m->FallbackPart] = true;
  });
  for (const Manifest* m : noted) {
    logger_->Warn("An overlay's settings showed none of its parts: turned one back on",
                  {{"overlay", m->Id}, {"setting", m->FallbackPart}});
  }
  if (!saved) logger_->Warn("Could not save the overlays' settings", {{"error", saved.error().message()}});
}

// Null for an unknown id. The pointer leads into manifests_, so it holds only as long as that list
// is not changed.
const Manifest* Service::FindManifest(const std::string& id) const {
  auto it = std::ranges::find(manifests_, id, &Manifest::Id);
  return it == manifests_.end() ? nullptr : &*it;
}

// The order sets which state wins: a fault is reported even when overlays are off. The last line
// is reached when overlays are on but have no host: starting while a restart is due, waiting when
// nothing calls for one yet.
std::string Service::Status() const {
  bool enabled = false;
  config_->Read([&](const Config& c) { enabled = c.Enabled; });
  if (!setup_err_.empty() || !problem_.empty()) return "unavailable";
  if (!enabled) return "off";
  if (host_) return host_ready_ ? "running" : "starting";
  return restart_pending_ ? "starting" : "waiting";
}

// Everything is gathered in one command, so no other command or event can change the service's
// state in between.
Result<State> Service::GetState() {
  State state;
  auto done = Do([&]() -> Result<void> {
    config_->Read([&](const Config& c) {
      state.Enabled = c.Enabled;
      state.Shared = {SharedSettings(), SharedValues(c.Shared)};
      for (const Manifest& m : manifests_) {
        auto it = c.Widgets.find(m.Id);
        const WidgetConfig* entry = it == c.Widgets.end() ? nullptr : &it->second;
        WidgetState w{m.Id,           m.Id, m.Name,     m.Description,
                      m.ReferenceLap, {},   m.Settings, m.SettingValues(entry != nullptr ? entry->Settings : Values{})};
        for (const auto& [mode, shown] : m.ShownModes(entry)) w.Modes.push_back({mode, shown});
        state.Widgets.push_back(std::move(w));
      }
    });
    state.EditMode = edit_mode_;
    state.Status = Status();
    // A setup error comes first, since SetEnabled can clear problem_ but not that.
    state.Problem = !setup_err_.empty() ? setup_err_ : problem_;
    state.Session = session_;
    state.Comparison = comparison_->State(session_);
    return {};
  });
  if (!done) return Fail(std::move(done.error()));
  return state;
}

Result<void> Service::SetComparisonLap(const std::string& id) {
  return Do([&] { return comparison_->SetComparisonLap(id); });
}

Result<void> Service::RefreshComparisonLaps() {
  return Do([&]() -> Result<void> {
    comparison_->LookAgain(session_);
    return {};
  });
}

void Service::SignedIn() {
  // A service that is not running has nothing to look up.
  static_cast<void>(Do([&]() -> Result<void> {
    // Both lookups try again after a sign-in, while RefreshComparisonLaps repeats only the one for
    // comparison laps.
    comparison_->LookAgain(session_);
    layouts_->LookAgain(session_);
    return {};
  }));
}

Result<void> Service::SetEnabled(bool on) {
  return Do([=, this]() -> Result<void> {
    // The change is saved first; if that fails, the running host and edit mode are left as they
    // are.
    if (auto saved = config_->Update([&](Config& c) { c.Enabled = on; }); !saved) return saved;
    // Either direction wipes the crash count and the problem, which is how a user gets overlays
    // back after repeated crashes.
    crashes_.clear();
    problem_.clear();
    // Left on, edit mode would call for a host as soon as overlays are enabled again, even without
    // a session.
    if (!on) edit_mode_ = false;
    Reconcile();
    return {};
  });
}

Result<void> Service::SetEditMode(bool on) {
  return Do([=, this]() -> Result<void> {
    edit_mode_ = on;
    // Edit mode may be the only reason for a host, so this can start or stop one. SendConfig then
    // tells a host that was already ready; a new one learns the mode when it reports ready.
    Reconcile();
    SendConfig();
    return {};
  });
}

Result<void> Service::SetWidgetShown(const std::string& widget, const std::string& mode, bool shown) {
  return Do([&]() -> Result<void> {
    const Manifest* m = FindManifest(widget);
    if (m == nullptr) return Fail("no overlay " + Quoted(widget));
    // Checked before the update, so a mode that the manifest does not list never gets into the
    // settings.
    if (std::ranges::find(m->Modes, mode) == m->Modes.end()) {
      return Fail(fmt::format("overlay {} has no mode {}", Quoted(widget), Quoted(mode)));
    }
    if (auto saved = config_->Update([&](Config& c) { EntryFor(c, widget).Shown[mode] = shown; }); !saved) return saved;
    SendConfig();
    return {};
  });
}

Result<void> Service::SetWidgetSetting(const std::string& widget, const std::string& setting,
                                       const nlohmann::json& value) {
  return Do([&]() -> Result<void> {
    const Manifest* m = FindManifest(widget);
    if (m == nullptr) return Fail("no overlay " + Quoted(widget));
    const Setting* s = m->FindSetting(setting);
    if (s == nullptr) return Fail(fmt::format("overlay {} has no setting {}", Quoted(widget), Quoted(setting)));
    // Uses TryUpdate because the change itself can be refused, by ShowPart below, and that error
    // has to reach the caller.
    auto saved = config_->TryUpdate([&](Config& c) -> Result<void> {
      nlohmann::json coerced = s->Validate(value);
      if (s->Part) {
        // A part is switched on a copy of the entry, or on a fresh one if there is none. The copy
        // is put back only after ShowPart agrees, so a refusal leaves the settings untouched.
        WidgetConfig entry;
        entry.Widget = widget;
        if (auto it = c.Widgets.find(widget); it != c.Widgets.end()) entry = it->second;
        if (auto shown = ShowPart(*m, entry, coerced.get<bool>(), *s); !shown) return shown;
        c.Widgets[widget] = std::move(entry);
      } else {
        EntryFor(c, widget).Settings[setting] = std::move(coerced);
      }
      return {};
    });
    if (!saved) return saved;
    SendConfig();
    return {};
  });
}

Result<void> Service::SetSharedSetting(const std::string& setting, const nlohmann::json& value) {
  return Do([&]() -> Result<void> {
    const Setting* s = FindSharedSetting(setting);
    if (s == nullptr) return Fail("no shared overlay setting " + Quoted(setting));
    // One value serves every widget: the following SendConfig copies it into the settings of each
    // through WidgetSpec.
    if (auto saved = config_->Update([&](Config& c) { c.Shared[setting] = s->Validate(value); }); !saved) return saved;
    SendConfig();
    return {};
  });
}

Result<void> Service::ResetWidget(const std::string& widget) {
  return Do([&]() -> Result<void> {
    if (FindManifest(widget) == nullptr) return Fail("no overlay " + Quoted(widget));
    // Replaces the entry with a fresh one that keeps only the modes the widget is shown in.
    // Placement, size and settings fall back to the manifest's.
    auto saved = config_->Update([&](Config& c) {
      WidgetConfig& entry = EntryFor(c, widget);
      WidgetConfig reset;
      reset.Widget = widget;
      // Moved out first, because the assignment below overwrites the entry that holds it.
      reset.Shown = std::move(entry.Shown);
      entry = std::move(reset);
    });
    if (!saved) return saved;
    SendConfig();
    return {};
  });
}

}  // namespace kivo::overlays
