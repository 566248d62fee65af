// The setup sync service: keeps the user's iRacing folders supplied with the
// setups, lapfiles and replays of the datapacks the member service offers the
// signed-in user, each written where its folder template puts it and tagged
// so that template changes can move it.
//
// Thread-safe. Its tasks are the file-list task and the download worker; the
// main window, the sign-in paths and the game handler call in from theirs.
// The list lock, the folders lock and the queue's lock are each taken alone
// and only to copy or replace what they guard.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
#include "pkg/pathhandler/path_handler.h"
#include "pkg/requests/client.h"
#include "pkg/services/servicehandler/service_handler.h"
#include "pkg/services/setupsync/datapack.h"
#include "pkg/services/setupsync/download_queue.h"
#include "pkg/services/setupsync/file_list.h"
#include "pkg/services/setupsync/folder_template.h"
#include "pkg/services/setupsync/synced_file.h"
#include "pkg/settings/settings_handler.h"

namespace kivo::setupsync {

inline constexpr std::string_view kServiceId = "setup_sync";

// How long one download may take: its expected size at a rate that a slow
// real connection still keeps up, plus time to connect, and never more than
// the ceiling. A file that runs past it fails like any other failed download
// (it is missing, so the next queueing tries it again) and the queue goes on.
struct DownloadPace {
  std::int64_t floor_rate = 32 * 1024;  // bytes a second
  base::Duration allowance = std::chrono::seconds(30);
  base::Duration ceiling = std::chrono::hours(1);
};

// The time a file of `expected` bytes is given.
base::Duration FileDeadline(const DownloadPace& pace, std::uint64_t expected);

struct Options {
  pathhandler::PathHandler Paths;
  std::shared_ptr<login::UserDetails> UserDetails;
  // The process logger.
  std::shared_ptr<base::Logger> Logger;
  // REQUIRES: outlives the client.
  settings::SettingsHandler* Settings = nullptr;
  domains::Manager Domains;
  // REQUIRES: outlives the client; every game is added before Start.
  games::GameHandler* Games = nullptr;
  // RealClock() when null.
  base::Clock* Clock = nullptr;
  // The connections of every request; SharedTransport() when null.
  std::shared_ptr<httpclient::Transport> Transport;
  DownloadPace Pace;
};

class Client;

// Loads the three folder templates; the first that can't be parsed fails the
// call.
Result<std::shared_ptr<Client>> NewSetupSyncClient(Options options);

class Client final : public servicehandler::Service,
                     public games::SetupSyncService,
                     public std::enable_shared_from_this<Client> {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string GetServiceId() const override { return std::string(kServiceId); }
  Result<void> RegisterServiceHandler(servicehandler::ServiceHandler&) override { return {}; }
  // Registers the in-session callback on every game (and games added later)
  // and starts the file-list task and the download worker.
  void Start() override;
  // Clears the queue and ends both tasks, waiting for them; a transfer in
  // flight is cancelled.
  void Stop();
  // Between Start and Stop.
  bool Started() const;
  // True from the moment the worker takes a file until it has finished the
  // last one it was given.
  bool IsDownloading() const { return downloading_; }

  // Wakes the file-list task; never waits.
  void SignedIn() { reload_.Notify(); }
  // Forgets the file list (a fetch in flight is dropped) and clears the queue.
  void SignedOut();
  // From now on log entries, car-list changes and download status go to
  // `app` ("setupSyncLog", "setupSyncCars", "setupSyncStatus").
  void SetApp(std::shared_ptr<activitylog::Emitter> app);

  // Puts the missing files of the driven car and track at the queue's head.
  void AddPriorityFilesToQueue(int car_id, int track_id) override;
  // Queues every missing file the rules let through.
  void AddAllFilesToQueue();
  void ClearQueue() { queue_.Clear(); }
  // The user's "Start": queues every missing file again. Without a file list
  // (none fetched yet, or signed out since) it fetches one first, and fails
  // with the reason when it can't be had.
  Result<void> SyncNow();

  bool GetAutoSyncFiles() const { return settings_.GetAutoSyncFiles(); }
  // Saving true clears the queue and queues every missing file.
  Result<void> SetAutoSyncFiles(bool on);

  // The stored template of the kind, as stored.
  std::string GetFolder(FolderId id) const;
  Result<FolderExample> GetFolderExample(FolderId id, std::string_view typed) const;
  // Checks the text, moves the kind's synced files, installs and saves; the
  // normalised template.
  Result<std::string> SetFolder(FolderId id, std::string_view typed);

  settings::FilterList GetFilterList() const { return settings_.GetSetupSyncFilterList(); }
  Result<void> SetFilterListRule(const settings::SetupSyncFilterRule& rule);
  Result<void> SetFilterListRules(const std::vector<settings::SetupSyncFilterRule>& rules);
  std::vector<activitylog::Entry> GetLogs() const { return activity_->Entries(); }

  // One pass over every missing file, outside the queue and the stored list;
  // ends early, without an error, when `ctx` ends.
  Result<void> Download(const Context& ctx);
  // Download on a task of its own, which Stop ends.
  void StartDownload();

 private:
  struct Snapshot {
    std::vector<FilestoreMetadata> Files;
    std::shared_ptr<const SimDataLookup> SimData;
    std::string Season;
  };

  friend Result<std::shared_ptr<Client>> NewSetupSyncClient(Options options);
  explicit Client(Options options);

  Result<void> LoadFolder(FolderId id);
  std::shared_ptr<const FolderTemplate> Folder(FolderId id) const;
  void SetFolderTemplate(FolderId id, std::shared_ptr<const FolderTemplate> tmpl);
  Result<void> SaveFolder(FolderId id, std::string text);
  Result<void> MoveFiles(FolderId id, const FolderTemplate& tmpl);
  void MoveLoadedFolders();

  Snapshot TakeSnapshot() const;
  bool AddNewCars(const std::vector<FilestoreMetadata>& files);
  void CarsChanged();
  std::vector<FilestoreMetadata> Filter(const std::vector<FilestoreMetadata>& files);
  std::vector<FilestoreMetadata> RemoveDownloaded(const Snapshot& snapshot,
                                                  const std::vector<FilestoreMetadata>& files);
  std::vector<FilestoreMetadata> MissingFiles();

  Result<std::vector<FilestoreMetadata>> GetMetadata(const Context& ctx) const;
  Result<void> LoadFileList(const Context& ctx);
  Result<void> UseFileList(std::uint64_t generation, std::vector<FilestoreMetadata> files, simdata::Metadata sim_data,
                           std::string season);

  void DownloadProcess(const Context& ctx);
  // Stores the status and, when it changed, tells the window.
  void SetDownloading(bool downloading);
  void DownloadAndWriteFile(const Context& ctx, const std::string& base_url, const SimDataLookup* sim_data,
                            std::string_view season, const FilestoreMetadata& file);
  Result<std::string> DownloadFile(const Context& ctx, const std::string& base_url, const FilestoreMetadata& file,
                                   FolderId kind) const;
  void Emit(std::string_view event, const nlohmann::ordered_json& data);

  Options options_;
  base::Clock& clock_;
  settings::SettingsHandler& settings_;
  const std::shared_ptr<activitylog::Log> activity_;
  const std::shared_ptr<base::Logger> logger_;
  httpclient::Client transfer_;
  httpclient::Client simdata_;
  httpclient::Client lookups_;
  requests::Client requests_;
  TagProblems tag_problems_;
  DownloadQueue queue_;
  base::Signal reload_;

  mutable base::Mutex folders_mu_;
  std::array<std::shared_ptr<const FolderTemplate>, 3> folders_ KIVO_GUARDED_BY(folders_mu_);

  mutable base::Mutex list_mu_;
  std::vector<FilestoreMetadata> files_ KIVO_GUARDED_BY(list_mu_);
  std::shared_ptr<const SimDataLookup> sim_data_ KIVO_GUARDED_BY(list_mu_);
  std::string season_ KIVO_GUARDED_BY(list_mu_);
  std::uint64_t list_gen_ KIVO_GUARDED_BY(list_mu_) = 0;
  bool listed_ KIVO_GUARDED_BY(list_mu_) = false;
  std::array<bool, 3> move_on_list_ KIVO_GUARDED_BY(list_mu_){};
  std::function<void()> on_cars_ KIVO_GUARDED_BY(list_mu_);

  mutable base::Mutex app_mu_;
  std::shared_ptr<activitylog::Emitter> app_ KIVO_GUARDED_BY(app_mu_);

  std::atomic<bool> downloading_{false};
  std::atomic<bool> started_{false};
  base::Task file_list_;
  base::Task worker_;
  base::Task one_shot_;
};

}  // namespace kivo::setupsync
