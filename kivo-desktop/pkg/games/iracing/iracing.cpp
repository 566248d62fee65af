/*
 * Turns the state of the sim's shared-memory link into starts and stops of the live service and
 * the recorder. Each poll enters through CheckRunning, which compares the link with running_ and
 * acts only on a change, except that a link of kNone is cleared up after on every idle poll. A
 * start also resolves the player's car and track and passes them to the in-session callbacks.
 * NewIracing wires the services, which share one SDK connection, session-info reader and key
 * store, and has to finish before the first poll.
 */
#include "pkg/games/iracing/iracing.h"

#include "pkg/games/ids.h"
#include "pkg/games/iracing/channel_vars.h"
#include "pkg/pathhandler/path_handler.h"

namespace kivo::iracing {

namespace {

// In the app cache folder: the local session key kept for the next start.
constexpr std::string_view kKeptKeyFile = "iracing-session-key.json";

}  // namespace

// Members are initialised in the order the class declares them, so options_ has to stay ahead of
// clock_ and sdk_, and sdk_ ahead of session_info_. The clock and SDK read options_ because the
// parameter has already been moved from.
Iracing::Iracing(std::shared_ptr<base::Logger> logger, const domains::Manager& domains, Options options,
                 std::filesystem::path kept_key)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::RealClock()),
      sdk_(irsdk::IRSDK::New(options_.sdk)),
      session_info_(*sdk_),
      keys_(clock_, std::move(kept_key)),
      domains_(domains) {}

Iracing::~Iracing() { Stop(); }

// Only the numeric ids count, as decimal text: car 195 and track 268 give "195" and "268".
games::LookupKeys Iracing::IdLookupKeys(const games::CarTrack& car_track) const {
  return {std::to_string(car_track.CarID), std::to_string(car_track.TrackID)};
}

bool Iracing::CheckRunning(const std::vector<games::Process>&) {
  if (running_) {
    if (const irsdk::IRSDK::Link link = sdk_->CheckLink(); link != irsdk::IRSDK::Link::kLive) {
      // Has to come before StopServices, which stops the live service and would otherwise end the
      // session on the hub.
      if (link == irsdk::IRSDK::Link::kPaused) live_->KeepSessionAtStop();
      StopServices();
      sdk_->Close();
      session_info_.Reset();
    }
    return running_;
  }
  // A paused sim can still be connected to, but its link is not live, so neither branch runs and
  // the kept session stays until a later poll finds a change.
  const irsdk::IRSDK::Link link = sdk_->Connect() ? sdk_->CheckLink() : irsdk::IRSDK::Link::kNone;
  if (link == irsdk::IRSDK::Link::kLive) {
    StartServices();
  } else if (link == irsdk::IRSDK::Link::kNone) {
    // A paused sim's session is kept only while the sim is still there.
    (void)live_->Stop();
    // Not done on a pause, so a sim that resumes still finds its keys.
    keys_.Forget();
  }
  return running_;
}

// StopServices does nothing when the sim is paused, as running_ is already false; the direct
// live_->Stop() then ends the session kept on the hub.
void Iracing::Stop() {
  StopServices();
  (void)live_->Stop();
  sdk_->Close();
  session_info_.Reset();
}

void Iracing::LogErrors(const games::ServiceErrors& errors) {
  if (!errors.summary) return;
  logger_->Error(errors.summary->message());
  for (const Error& err : errors.failures) logger_->Error(err.message());
}

void Iracing::StartServices() {
  if (running_) return;
  logger_->Debug("Starting " + GetName() + " services");
  // Failures are only logged: the adapter still counts as running, and the start isn't tried again
  // on the next poll.
  LogErrors(games::StartServices(services_));
  FireInSession();
  // Set last, so in-session callbacks still see IsRunning() as false.
  running_ = true;
}

void Iracing::StopServices() {
  if (!running_) return;
  logger_->Debug("Stopping " + GetName() + " services");
  LogErrors(games::StopServices(services_));
  running_ = false;
}

// Runs once per start, a resume after a pause included. Without session info or a player entry no
// callback is called, and nothing retries until the next start.
void Iracing::FireInSession() {
  auto info = session_info_.Get();
  if (!info) {
    logger_->Error("Failed to read iRacing session info", {{"error", info.error().message()}});
    return;
  }
  const irsdk::Driver* player = PlayerDriver(**info);
  if (player == nullptr) {
    logger_->Error("iRacing session info has no entry for the player's car");
    return;
  }
  games::CarTrack car_track;
  car_track.CarID = player->CarID;
  car_track.TrackID = (*info)->WeekendInfo.TrackID;
  const httpclient::Client& client = options_.client != nullptr ? *options_.client : httpclient::ShortClient();
  simdata::IdCache& cache = options_.id_cache != nullptr ? *options_.id_cache : simdata::ProcessIdCache();
  // Stays at zero when the look-up fails, and the callbacks are still called, with 0 and 0.
  simdata::StandardIds ids;
  if (auto found = games::StandardisedIds(Context(), domains_, *this, car_track, client, cache)) {
    ids = *found;
  } else {
    logger_->Error("Failed to get standardised IDs", {{"error", found.error().message()}});
  }
  for (const auto& callback : in_session_callbacks_) callback(ids.car, ids.track);
}

Result<void> Iracing::ImportTelemetryFile(const std::string& path) { return recorder_->Import(path); }

Result<void> Iracing::SeekReplay(int session_num, double session_time) {
  IrsdkReplay replay(*sdk_);
  // Qualified because the member of the same name hides the free function.
  return iracing::SeekReplay(
      replay, [this] { return session_info_.Get(); }, *logger_, session_num, session_time);
}

void Iracing::RegisterLapCallback(games::LapCallback callback) { lap_callbacks_.push_back(std::move(callback)); }

void Iracing::RegisterSessionFilesCallback(games::SessionFilesCallback callback) {
  session_files_callbacks_.push_back(std::move(callback));
}

void Iracing::RegisterLiveTimingCallback(games::LiveTimingCallback callback) {
  live_timing_callbacks_.push_back(std::move(callback));
}

void Iracing::RegisterInSessionCallback(games::InSessionCallback callback) {
  in_session_callbacks_.push_back(std::move(callback));
}

std::shared_ptr<Iracing> NewIracing(std::shared_ptr<base::Logger> logger, const login::UserDetails*,
                                    const pathhandler::PathHandler* folders, std::shared_ptr<live::Hub> hub,
                                    std::shared_ptr<recording::Store> store, const domains::Manager& domains,
                                    Options options) {
  std::filesystem::path kept_key =
      folders != nullptr ? folders->GetAppCachePath() / kKeptKeyFile : std::filesystem::path();
  // The constructor is private, so make_shared can't reach it; this function is a friend.
  std::shared_ptr<Iracing> game(new Iracing(logger, domains, std::move(options), std::move(kept_key)));
  std::shared_ptr<IbtConverter> converter;
  if (store) {
    std::filesystem::path documents = folders != nullptr ? folders->GetDocumentsPath() : std::filesystem::path();
    converter = std::make_shared<IbtConverter>(std::move(store), std::move(documents), logger, game->clock_);
  }
  // The recorder's lambda holds a plain reference: a shared_ptr to the game inside an object the
  // game owns would be a cycle, and neither would be freed.
  Iracing& self = *game;
  game->recorder_ = std::make_shared<Recorder>([&self] { return self.session_info_.Get(); }, game->keys_,
                                               std::move(converter), logger, game->clock_);
  game->services_.Recorder = game->recorder_;
  // CheckRunning and Stop use live_ without a null check, so it has to be set before the game is
  // handed out.
  game->live_ = std::make_shared<LiveService>(*game->sdk_, game->session_info_, std::move(hub), game->keys_, logger,
                                              game->clock_);
  game->services_.Live = game->live_;
  return game;
}

}  // namespace kivo::iracing
