/*
 * Sends laps, session files and recorded stints to the membership service and keeps the status the
 * window shows. Game callbacks bring live laps and files, which are sent at once; a lap that
 * cannot go yet is kept on disk for later. A background loop, run only while uploads are on and a
 * recordings store exists, handles what waits, and a second task logs newly recorded stints. The
 * run lock guards the loop and the status lock guards the status and its sender; neither is held
 * while a task is stopped or a status is sent.
 */
#include "pkg/services/telemetryupload/client.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/waiter.h"
#include "pkg/games/ids.h"
#include "pkg/services/telemetryupload/bindings.h"
#include "pkg/settings/settings_handler.h"

namespace kivo::telemetryupload {
namespace {

constexpr std::string_view kLapPath = "member/telemetry/v2/upload";
constexpr std::string_view kSessionFilesPath = "member/telemetry/v2/upload-session-files";

// Passes each switch straight to the settings handler, so a change is seen at the next read. Keeps
// only a reference: the handler must outlive it.
class SettingsOfHandler final : public Settings {
 public:
  explicit SettingsOfHandler(settings::SettingsHandler& handler) : handler_(handler) {}
  bool GetUploadTelemetry() const override { return handler_.GetUploadTelemetry(); }
  bool GetUploadSetups() const override { return handler_.GetUploadSetups(); }
  bool GetUploadLapfiles() const override { return handler_.GetUploadLapfiles(); }
  Result<void> SetUploadTelemetry(bool on) override { return handler_.SetUploadTelemetry(on); }
  Result<void> SetUploadSetups(bool on) override { return handler_.SetUploadSetups(on); }
  Result<void> SetUploadLapfiles(bool on) override { return handler_.SetUploadLapfiles(on); }

 private:
  settings::SettingsHandler& handler_;
};

// File types 2 and 3 count as lapfiles; type 1 is the setup, as UploadLap tests it.
bool IsLapfile(const kivotelemetry::FileDataV2& file) { return file.FileType == 2 || file.FileType == 3; }

}  // namespace

std::unique_ptr<Settings> HandlerSettings(settings::SettingsHandler& handler) {
  return std::make_unique<SettingsOfHandler>(handler);
}

// Only a count of 1 gets the singular: (1, true) gives "Uploaded 1 lap with the setup", (0, false)
// gives "Uploaded 0 laps".
std::string LapsUploaded(std::int64_t count, bool with_setup) {
  std::string text = count == 1 ? "Uploaded 1 lap" : fmt::format("Uploaded {} laps", count);
  if (with_setup) text += " with the setup";
  return text;
}

// The client must be owned by a shared_ptr, because its callbacks are built from weak_from_this.
std::shared_ptr<Client> NewTelemetryUploadClient(Options options) {
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

// Settings must not be null, as it is dereferenced here. Delivery is built from the requests, the
// logger and the ledger, so those members have to be declared before it. Its posts run under the
// context that Stop cancels.
Client::Client(Options options)
    : options_(std::move(options)),
      clock_(options_.Clock ? *options_.Clock : base::RealClock()),
      settings_(*options_.Settings),
      activity_(activitylog::New(base::Level::kInfo)),
      logger_(activity_->Logger(options_.Logger ? options_.Logger : base::NullLogger(), kServiceId)),
      requests_(options_.UserDetails, options_.Transfer, &clock_),
      ledger_(Ledger::Load(options_.CacheDir / kLedgerFileName, options_.Logger)),
      delivery_(DeliveryOptions{.Post = PostAuthenticated(requests_, stopping_.ctx),
                                .LapURL = options_.Domains.Membership(kLapPath),
                                .SessionFilesURL = options_.Domains.Membership(kSessionFilesPath),
                                .Clock = &clock_,
                                .Logger = logger_,
                                .Ledger = ledger_.get()}),
      kept_(options_.CacheDir / kKeptLapsFolder, clock_) {
  // Without a source of the user, everybody counts as signed out; later calls then need no null
  // check.
  if (!options_.SignedIn) options_.SignedIn = [] { return std::string(); };
}

Client::~Client() { Stop(); }

void Client::Start() {
  logger_->Debug("Starting telemetry upload service");
  // A sign-in restored at start counts as the first after laps kept signed out.
  ClaimKeptLaps(options_.SignedIn());
  // Games already known get their callbacks here, and the registration below covers those added
  // later. It holds the client weakly, so it neither keeps it alive nor calls it after its end.
  for (const auto& game : options_.Games->Games()) AddGameCallbacks(*game);
  options_.Games->RegisterAddGameCallback([weak = weak_from_this()](games::Game& game) {
    if (auto self = weak.lock()) self->AddGameCallbacks(game);
  });
  if (options_.Recordings) {
    // Start runs on the service's caller, never in the task.
    (void)notes_.Start([this, events = std::shared_ptr(options_.Recordings->Subscribe())](const Context& ctx) {
      NoteRecordings(ctx, *events);
    });
  }
  if (settings_.GetUploadTelemetry()) {
    StartUploading();
  } else {
    // With uploads off no loop runs, so the number of waiting stints is worked out once here.
    SetStatus("off", WaitingCount());
  }
}

void Client::Stop() {
  // Cancelled before the tasks are stopped, so that a post in progress does not hold up the end.
  stopping_.cancel();
  std::unique_ptr<base::Task> loop;
  {
    std::lock_guard lock(run_mu_);
    // Taken out under the lock but stopped after its release, because Uploading needs the same
    // lock. A second call, such as the destructor's after an explicit Stop, finds no loop and
    // skips it.
    loop = std::move(loop_);
  }
  if (loop) loop->Stop();
  // The task holds a plain pointer to the client, so it has to end before the client does.
  notes_.Stop();
}

void Client::AddGameCallbacks(games::Game& game) {
  std::weak_ptr<Client> weak = weak_from_this();
  game.RegisterLapCallback([weak](const kivotelemetry::Lap& lap) {
    if (auto self = weak.lock()) self->UploadLap(lap);
  });
  game.RegisterSessionFilesCallback([weak](const std::string& key, std::uint16_t sim, std::uint16_t car,
                                           std::uint16_t track, const std::vector<kivotelemetry::FileDataV2>& files) {
    if (auto self = weak.lock()) self->UploadSessionFiles(key, sim, car, track, files);
  });
}

// From here on log entries and status changes go to the app. The present status is not sent; a
// window asks for it with GetStatus.
void Client::SetApp(std::shared_ptr<activitylog::Emitter> app) {
  activity_->SendTo(activitylog::EmitAs(app, "telemetryUploadLog"));
  std::lock_guard lock(status_mu_);
  send_status_ = [app](const Status& status) { app->Emit("telemetryUploadStatus", ToJson(status)); };
}

bool Client::Uploading() const {
  std::lock_guard lock(run_mu_);
  return loop_ != nullptr;
}

void Client::StartUploading() {
  {
    std::lock_guard lock(run_mu_);
    // A second start while the loop runs changes nothing, so there is at most one loop.
    if (loop_) return;
    if (options_.Recordings) {
      loop_ = std::make_unique<base::Task>([this](const Context& ctx) { Upload(ctx); });
      return;
    }
  }
  // Reached only without a recordings store: there is nothing to wait for, and the status alone
  // shows that uploads are on.
  SetStatus("upToDate", 0);
}

void Client::StopUploading() {
  std::unique_ptr<base::Task> loop;
  {
    std::lock_guard lock(run_mu_);
    loop = std::move(loop_);
  }
  if (loop) loop->Stop();
  // Set after the loop's Stop, so that a status the loop set while ending is replaced by "off".
  SetStatus("off", WaitingCount());
}

void Client::SignedIn() {
  // The kept laps are claimed before the loop is woken, so that its next pass can find them under
  // this user.
  ClaimKeptLaps(options_.SignedIn());
  Poke();
}

void Client::ClaimKeptLaps(std::string_view user) {
  // A failed claim is logged and nothing more: neither the start nor the sign-in fails because of
  // it.
  if (auto claimed = kept_.Claim(user); !claimed) {
    logger_->Warn("Couldn't take over the laps kept while signed out", {{"error", claimed.error().message()}});
  }
}

void Client::Poke() {
  if (Uploading()) {
    nudge_.Notify();
  } else {
    // The count depends on who is signed in, so it is worked out again even while uploads are off.
    SetStatus("off", WaitingCount());
  }
}

// A stint is pending when its game is known, its recorder may upload it and the ledger does not
// have it as done.
bool Client::Pending(const recording::StintInfo& stint) const {
  return GameSimId(stint.Sim) != 0 && stint.UploadableByRecorder() && !ledger_->StintDone(stint.ID);
}

std::int64_t Client::WaitingCount() const {
  if (!options_.Recordings) return 0;
  const std::string user = options_.SignedIn();
  const std::vector<recording::StintInfo> stints = options_.Recordings->AllStints();
  // Signed out, every pending stint counts; signed in, only those this user may upload. Of 3
  // pending stints, 2 of them the user's, the count is 3 before the sign-in and 2 after.
  return std::ranges::count_if(
      stints, [&](const recording::StintInfo& s) { return Pending(s) && (user.empty() || s.Uploadable(user)); });
}

Status Client::GetStatus() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void Client::SetStatus(std::string_view state, std::int64_t waiting, std::string reason, base::WallTime until) {
  Status next{std::string(state), waiting, std::move(reason), until};
  std::function<void(const Status&)> send;
  {
    std::lock_guard lock(status_mu_);
    // An unchanged status is not sent again, so callers may set it as often as they like.
    if (next == status_) return;
    status_ = next;
    // The sender is copied under the lock and called after it, so that it can read GetStatus
    // without deadlocking.
    send = send_status_;
  }
  if (send) send(next);
}

void Client::NoteRecordings(const Context& ctx, recording::Subscription& events) {
  base::Waiter waiter(clock_);
  waiter.Add(ctx.DoneSource());
  waiter.Add(events.Events());
  // The context was added first, so index 0 means the task is to end; any other wake-up comes from
  // the events.
  while (waiter.Wait() != 0) {
    for (const recording::Event& event : events.Events().TryPopAll()) {
      if (event.Kind == recording::EventKind::stintRecorded) NoteRecorded(event.Stint);
    }
    // A closed queue that still holds events goes round once more, so those are noted before the
    // task ends.
    if (events.Events().Closed() && events.Events().Size() == 0) return;
  }
}

void Client::NoteRecorded(const recording::StintInfo& stint) {
  base::Attrs attrs = {
      activitylog::Kind("recorded"), {"car", stint.CarName}, {"track", stint.TrackName}, {"stint", stint.ID}};
  // Tested first, so a stint recorded while signed out gets this text even if it also lacks the
  // position.
  if (stint.RecordedBy.empty()) {
    logger_->Info("Recorded a stint while signed out: it won't be uploaded", std::move(attrs));
  } else if (stint.UploadableByRecorder()) {
    logger_->Info("Recorded a stint", std::move(attrs));
  } else {
    logger_->Info("Recorded a stint without the car's position: it can't be uploaded", std::move(attrs));
  }
  // With uploads off no loop renews the count, so the new stint is added to the status here.
  if (!Uploading()) SetStatus("off", WaitingCount());
}

std::uint16_t Client::GameSimId(std::string_view game) const {
  auto found = options_.Games->GetGame(game);
  // 0 stands for an unknown game, and Pending relies on it.
  return found ? (*found)->SimId() : 0;
}

Result<simdata::StandardIds> Client::GameIds(const recording::StintInfo& stint) const {
  auto game = options_.Games->GetGame(stint.Sim);
  if (!game) return Fail(std::move(game.error()));
  // The lookup works from the names and ids the stint was recorded with, so it needs the game to
  // be registered but not running.
  const games::CarTrack car_track{stint.CarID, stint.TrackID, stint.CarName, stint.TrackName};
  return games::StandardisedIds(Context(), options_.Domains, **game, car_track,
                                options_.Lookups ? *options_.Lookups : httpclient::ShortClient());
}

bool Client::SwitchedOn() const {
  if (options_.Recordings) return Uploading();
  // No loop can run without a store: the status alone shows the switch.
  return GetStatus().State != "off";
}

Result<void> Client::SetUploadTelemetry(bool on) {
  // Saved first: if that fails, the loop and the status stay as they were.
  if (auto saved = settings_.SetUploadTelemetry(on); !saved) return saved;
  // Already in the wanted state, so nothing is started, stopped or logged.
  if (on == SwitchedOn()) return {};
  if (on) {
    logger_->Info("Uploads turned on");
    StartUploading();
  } else {
    // Stopped before the log line, so that entries the loop still writes come ahead of "Uploads
    // turned off".
    StopUploading();
    logger_->Info("Uploads turned off");
  }
  return {};
}

Result<void> Client::SetUploadSetups(bool on) {
  if (auto saved = settings_.SetUploadSetups(on); !saved) return saved;
  logger_->Info(on ? "Setups will be uploaded with the laps" : "Setups won't be uploaded");
  return {};
}

Result<void> Client::SetUploadLapfiles(bool on) {
  if (auto saved = settings_.SetUploadLapfiles(on); !saved) return saved;
  logger_->Info(on ? "Lapfiles will be uploaded with the laps" : "Lapfiles won't be uploaded");
  return {};
}

Result<void> Client::AddIracingTelemetryFile(const std::string& path) {
  auto game = options_.Games->GetGame("iracing");
  if (!game) return Fail(std::move(game.error()));
  const std::string name = std::filesystem::path(path).filename().string();
  auto imported = (*game)->ImportTelemetryFile(path);
  // Tested before the general failure, so that a repeated import is logged as information and not
  // as a warning. The caller still gets an error, with a text fit to show.
  if (!imported && Is(imported.error(), games::kAlreadyImported)) {
    // Imported before, or recorded from the sim: either way nothing is new.
    const std::string text = "The stints of " + name + " are in the recordings already";
    logger_->Info(text);
    return Fail(text);
  }
  if (!imported) {
    logger_->Warn("Couldn't add the laps from " + name, {{"error", imported.error().message()}});
    return imported;
  }
  logger_->Info("Added the laps from " + name, {activitylog::Kind("imported")});
  return {};
}

// Takes its own copy of the lap because the files may be removed from it.
void Client::UploadLap(kivotelemetry::Lap lap) {
  if (!settings_.GetUploadTelemetry()) return;
  // Done before the record is built, so that the setup is not part of what is sent or kept.
  if (!settings_.GetUploadSetups()) lap.Files.clear();
  auto record = delivery_.LapRecord(lap);
  if (!record) return;
  // Read once, so that the lap is sent and kept under the same user even if the sign-in changes
  // meanwhile.
  const std::string user = options_.SignedIn();
  auto sent = SendLiveLap(*record, user);
  if (sent) {
    const bool with_setup = std::ranges::any_of(lap.Files, [](const auto& f) { return f.FileType == 1; });
    logger_->Info(LapsUploaded(1, with_setup),
                  {activitylog::Kind("laps"), {"laps", 1}, {"car", lap.CarName}, {"track", lap.TrackName}});
    return;
  }
  // A dropped upload is neither logged nor kept.
  if (Is(sent.error(), kUploadDropped)) return;
  // A refusal would be repeated on a later try, so the lap is not kept.
  if (Is(sent.error(), kUploadsRefused)) {
    logger_->Warn("Kivo doesn't take uploads from this account: this lap won't be uploaded");
    return;
  }
  // Keeps the finished record, under an empty user when signed out; ClaimKeptLaps takes those over
  // at the next sign-in. Only when keeping fails too is the lap lost, and then both errors are
  // logged.
  if (auto kept = kept_.Keep(*record, user); !kept) {
    logger_->Error("Failed to upload telemetry",
                   {{"error", sent.error().message()}, {"keeping", kept.error().message()}});
    return;
  }
  // The loop's next pass sends it: after a sign-in, a hold's end or the interval.
  logger_->Info("Couldn't upload a lap yet: it will be sent later", {{"error", sent.error().message()}});
}

// Signed out or during a hold it fails without a post. Neither error is a drop or a refusal, so
// UploadLap keeps the lap.
Result<void> Client::SendLiveLap(const kivotelemetry::Bytes& record, std::string_view user) {
  if (user.empty()) return Fail(Error(requests::kNotSignedIn));
  if (delivery_.Held().Active) return Fail(Error(kUploadsHeld));
  return delivery_.DeliverLap(record);
}

void Client::UploadSessionFiles(const std::string& session_key, std::uint16_t sim_id, std::uint16_t car_id,
                                std::uint16_t track_id, std::vector<kivotelemetry::FileDataV2> files) {
  if (!settings_.GetUploadTelemetry()) return;
  // Works on the method's own copy; files of types other than 2 and 3 stay.
  if (!settings_.GetUploadLapfiles()) std::erase_if(files, IsLapfile);
  auto sent = delivery_.SendSessionFiles(*logger_, session_key, sim_id, car_id, track_id, files);
  // Unlike a lap, session files that fail are not kept for a later try.
  if (!sent) logger_->Error("Failed to upload session files", {{"error", sent.error().message()}});
}

}  // namespace kivo::telemetryupload
