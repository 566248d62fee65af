// The telemetry upload service: uploads every lap of the signed-in user's
// recorded stints, with the stints' setups and session files, to the member
// service, remembering in the upload ledger what was sent; sends the laps that
// adapters finish live; keeps the status and activity log the main window shows.
//
// Thread-safe. The upload loop and the recorded-stint note task are the
// client's own tasks; the main window, the sign-in paths, the adapters and the
// store's prune task call in from theirs. Each lock is taken alone and nothing
// is called out while one is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/activitylog/log.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"
#include "pkg/domains/manager.h"
#include "pkg/games/game_handler.h"
#include "pkg/httpclient/client.h"
#include "pkg/login/user_details.h"
#include "pkg/recording/store.h"
#include "pkg/requests/client.h"
#include "pkg/services/servicehandler/service_handler.h"
#include "pkg/services/telemetryupload/delivery.h"
#include "pkg/services/telemetryupload/kept_laps.h"
#include "pkg/services/telemetryupload/lap_builder.h"
#include "pkg/services/telemetryupload/ledger.h"
#include "pkg/simdata/lookups.h"

namespace kivo::settings {
class SettingsHandler;
}

namespace kivo::telemetryupload {

inline constexpr std::string_view kServiceId = "telemetry_upload";
inline constexpr base::Duration kPassInterval = std::chrono::minutes(10);
// A hold the member service asked for stopped the pass.
inline constexpr Sentinel kUploadsHeld{"the member service asked for uploads to wait"};

// The user-facing state: "off", "signedOut", "retrying", "uploading" or
// "upToDate", and how many stints wait at the time of the change. While
// retrying, why: the failed upload's error, or the time until which the
// member service asked uploads to wait.
struct Status {
  std::string State = "off";
  std::int64_t Waiting = 0;
  std::string Reason;
  base::WallTime Until{};

  bool operator==(const Status&) const = default;
};

// The upload switches, as the settings file keeps them.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual bool GetUploadTelemetry() const = 0;
  virtual bool GetUploadSetups() const = 0;
  virtual bool GetUploadLapfiles() const = 0;
  virtual Result<void> SetUploadTelemetry(bool on) = 0;
  virtual Result<void> SetUploadSetups(bool on) = 0;
  virtual Result<void> SetUploadLapfiles(bool on) = 0;
};

// The switches of the program's settings handler.
// REQUIRES: `handler` outlives the object.
std::unique_ptr<Settings> HandlerSettings(settings::SettingsHandler& handler);

struct Options {
  // The process logger.
  std::shared_ptr<base::Logger> Logger;
  std::shared_ptr<login::UserDetails> UserDetails;
  // REQUIRES: outlives the client; every game is added before Start.
  games::GameHandler* Games = nullptr;
  domains::Manager Domains;
  // None when the store could not be opened.
  std::shared_ptr<recording::Store> Recordings;
  // The signed-in user's id, empty when nobody is signed in.
  std::function<std::string()> SignedIn;
  // Where "telemetry-uploads.json" lives.
  std::filesystem::path CacheDir;
  // REQUIRES: outlives the client.
  telemetryupload::Settings* Settings = nullptr;
  // RealClock() when null.
  base::Clock* Clock = nullptr;
  // The uploads' client (TransferClient() when null) and the sim-data id
  // look-ups' client (ShortClient() when null).
  const httpclient::Client* Transfer = nullptr;
  const httpclient::Client* Lookups = nullptr;
};

class Client;

// Status {"off", 0}; the ledger is loaded from the cache folder.
std::shared_ptr<Client> NewTelemetryUploadClient(Options options);

class Client final : public servicehandler::Service, public std::enable_shared_from_this<Client> {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string GetServiceId() const override { return std::string(kServiceId); }
  Result<void> RegisterServiceHandler(servicehandler::ServiceHandler&) override { return {}; }
  // Adds the live-lap callbacks to every game (and to games added later),
  // starts the note task when there is a store, and the upload loop when
  // uploads are on.
  void Start() override;
  // Ends the upload loop and the note task and waits for both, cancelling any
  // upload in flight; for shutdown (no upload is sent after it).
  void Stop();

  // From now on log entries and status changes go to `app` as the events
  // "telemetryUploadLog" and "telemetryUploadStatus".
  void SetApp(std::shared_ptr<activitylog::Emitter> app);
  // The laps kept while signed out become the new account's.
  void SignedIn();
  void SignedOut() { Poke(); }

  // The recording store's keep rule: the stint's sim has an id, it is
  // uploadable by its recorder and the ledger does not have it done.
  bool Pending(const recording::StintInfo& stint) const;
  Status GetStatus() const;
  std::vector<activitylog::Entry> GetLogs() const { return activity_->Entries(); }
  bool Uploading() const;

  // The switches. Turning uploads off blocks until the loop has ended.
  const telemetryupload::Settings& Switches() const { return settings_; }
  Result<void> SetUploadTelemetry(bool on);
  Result<void> SetUploadSetups(bool on);
  Result<void> SetUploadLapfiles(bool on);
  // Converts an iRacing telemetry file into recorded stints.
  Result<void> AddIracingTelemetryFile(const std::string& path);

  // The live callbacks every game gets; run on the adapter's task. A lap
  // that can't be sent now (signed out, no answer, a hold) is kept for the
  // upload loop, as the signed-in user's.
  void UploadLap(kivotelemetry::Lap lap);
  void UploadSessionFiles(const std::string& session_key, std::uint16_t sim_id, std::uint16_t car_id,
                          std::uint16_t track_id, std::vector<kivotelemetry::FileDataV2> files);

  // How many stints wait: the signed-in user's pending stints, or every
  // pending stint while nobody is signed in.
  std::int64_t WaitingCount() const;
  const Delivery& Sending() const { return delivery_; }

 private:
  friend std::shared_ptr<Client> NewTelemetryUploadClient(Options options);
  explicit Client(Options options);

  void AddGameCallbacks(games::Game& game);
  // Sends a live lap at once, unless nobody is signed in or a hold is on.
  Result<void> SendLiveLap(const kivotelemetry::Bytes& record, std::string_view user);
  void ClaimKeptLaps(std::string_view user);
  bool SwitchedOn() const;
  void StartUploading();
  void StopUploading();
  void Poke();
  void SetStatus(std::string_view state, std::int64_t waiting, std::string reason = {}, base::WallTime until = {});
  void NoteRecordings(const Context& ctx, recording::Subscription& events);
  void NoteRecorded(const recording::StintInfo& stint);
  std::uint16_t GameSimId(std::string_view game) const;
  Result<simdata::StandardIds> GameIds(const recording::StintInfo& stint) const;

  // The loop and its passes (upload_loop.cpp).
  void Upload(const Context& ctx);
  void UploadWaiting(const Context& ctx);
  Result<void> SendKeptLaps(const Context& ctx, const std::string& user);
  Result<void> UploadStint(const Context& ctx, const recording::StintInfo& stint);
  struct LapsSent {
    std::int64_t Count = 0;
    bool WithSetup = false;
  };
  Result<void> SendLaps(const Context& ctx, const recording::StintInfo& stint, std::vector<RecordedLap>& laps,
                        bool with_setups, LapsSent& sent);
  bool Eligible(const recording::StintInfo& stint, std::string_view user) const;

  Options options_;
  base::Clock& clock_;
  telemetryupload::Settings& settings_;
  const std::shared_ptr<activitylog::Log> activity_;
  const std::shared_ptr<base::Logger> logger_;
  requests::Client requests_;
  // Cancelled by Stop: every upload's context.
  const ContextWithCancel stopping_ = WithCancel(Context());
  const std::unique_ptr<Ledger> ledger_;
  Delivery delivery_;
  KeptLaps kept_;

  mutable base::Mutex run_mu_;
  std::unique_ptr<base::Task> loop_ KIVO_GUARDED_BY(run_mu_);  // set exactly while the loop runs
  base::Signal nudge_;
  base::Task notes_;

  // The loop's own.
  bool failing_ = false;
  bool waiting_for_sign_in_ = false;

  mutable base::Mutex status_mu_;
  Status status_ KIVO_GUARDED_BY(status_mu_);
  std::function<void(const Status&)> send_status_ KIVO_GUARDED_BY(status_mu_);
};

// "Uploaded 1 lap" or "Uploaded <n> laps", then " with the setup" when asked.
std::string LapsUploaded(std::int64_t count, bool with_setup);

}  // namespace kivo::telemetryupload
