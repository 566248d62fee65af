/*
 * Keeps synced files on disk in step with the service: it loads the file list, filters it by the
 * car rules, drops what is present and downloads the rest. Start runs two tasks, one loading lists
 * into UseFileList, the other taking files from queue_ and writing them one at a time. Window
 * calls and session callbacks meet these tasks through the queue and through the list, sim data
 * and season, which list_mu_ guards. Folder templates have their own lock and must be loaded
 * before use, which NewSetupSyncClient sees to. StartDownload makes a single pass without the
 * queue.
 */
#include "pkg/services/setupsync/client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/base/record_json.h"
#include "pkg/services/setupsync/mover.h"
#include "pkg/simdata/records_json.h"

namespace kivo::setupsync {
namespace {

constexpr std::string_view kFileListPath = "member/get-datapack-files";
constexpr std::string_view kDownloadPath = "member/download-datapack-file";

// Turns a folder kind into its place in the per-kind arrays, which hold three entries; a new kind
// needs them enlarged.
std::size_t Index(FolderId id) { return static_cast<std::size_t>(id); }

// The most a downloaded file of each kind may hold: setups are kilobytes,
// lapfiles a few megabytes, replays the longest races.
std::size_t DownloadLimit(FolderId id) {
  // Shifting by 20 counts in MiB, so setups get 16 * 1,048,576 = 16,777,216 bytes. Replays leave
  // the switch for the last return, which also gives the function a result on every path.
  switch (id) {
    case FolderId::kSetups:
      return std::size_t{16} << 20;
    case FolderId::kLapfiles:
      return std::size_t{64} << 20;
    case FolderId::kReplays:
      break;
  }
  return std::size_t{512} << 20;
}

// What a file of each kind is taken to hold when its answer does not say:
// setups are kilobytes, lapfiles a few megabytes; a replay may be as long as
// its limit.
std::uint64_t ExpectedSize(FolderId id) {
  switch (id) {
    case FolderId::kSetups:
      return std::uint64_t{1} << 20;
    case FolderId::kLapfiles:
      return std::uint64_t{16} << 20;
    case FolderId::kReplays:
      break;
  }
  return DownloadLimit(id);
}

// Collects a downloaded file, passing on the length its answer declares.
class FileSink final : public httpclient::BodySink {
 public:
  // on_length runs during the request, on whichever thread delivers the head.
  explicit FileSink(std::function<void(std::uint64_t)> on_length) : on_length_(std::move(on_length)) {}

  Result<void> OnHead(const httpclient::ResponseHead& head) override {
    const auto length = head.headers.Get("Content-Length");
    std::uint64_t value = 0;
    // A missing or unreadable length is no error: the callback is not run, and the deadline set
    // from the expected size stays.
    if (length && std::from_chars(length->data(), length->data() + length->size(), value).ec == std::errc()) {
      on_length_(value);
    }
    return {};
  }
  Result<bool> OnData(std::string_view chunk) override {
    // Nothing is counted here, because the size limit is set on the request itself.
    body_.append(chunk);
    return true;
  }
  // Returned as a changeable reference so that the caller can move the bytes out instead of
  // copying up to 512 MiB.
  std::string& Body() { return body_; }

 private:
  std::function<void(std::uint64_t)> on_length_;
  std::string body_;
};

}  // namespace

// The time a file may take: the allowance plus the time its size needs at the floor rate, but at
// most the ceiling. With a rate of 1000 bytes a second, 2500 bytes add 2 * 1000 + 500 * 1000 /
// 1000 = 2500 ms.
base::Duration FileDeadline(const DownloadPace& pace, std::uint64_t expected) {
  // A rate of zero or less becomes 1, which keeps the divisions below defined.
  const auto rate = static_cast<std::uint64_t>(std::max<std::int64_t>(pace.floor_rate, 1));
  // Whole seconds and the remainder are worked out apart, so that a large size is not multiplied
  // by 1000 before it is divided.
  const std::uint64_t ms = expected / rate * 1000 + expected % rate * 1000 / rate;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(pace.ceiling - pace.allowance).count();
  // Compared before adding, so a huge time cannot overflow the duration. A ceiling at or below the
  // allowance leaves no room and is returned as it is.
  if (room <= 0 || ms >= static_cast<std::uint64_t>(room)) return pace.ceiling;
  return pace.allowance + std::chrono::milliseconds(ms);
}

// Builds the client and loads every folder template before anyone gets hold of it, so later code
// can dereference Folder() without a null check. A template that cannot be parsed fails the whole
// construction. The client must live in a shared_ptr, because Start takes a weak pointer to it.
Result<std::shared_ptr<Client>> NewSetupSyncClient(Options options) {
  std::shared_ptr<Client> client(new Client(std::move(options)));
  for (const FolderKind& kind : FolderKinds()) {
    if (auto loaded = client->LoadFolder(kind.Id); !loaded) return Fail(std::move(loaded.error()));
  }
  return client;
}

// The other members are built from options_, so it has to be initialised before them. Settings is
// dereferenced and must be set; a missing clock, logger or transport is replaced by a default.
Client::Client(Options options)
    : options_(std::move(options)),
      clock_(options_.Clock ? *options_.Clock : base::RealClock()),
      settings_(*options_.Settings),
      activity_(activitylog::New(base::Level::kDebug)),
      logger_(activity_->Logger(options_.Logger ? options_.Logger : base::NullLogger(), kServiceId)),
      transfer_(options_.Transport ? options_.Transport : httpclient::SharedTransport(), std::nullopt),
      simdata_(options_.Transport ? options_.Transport : httpclient::SharedTransport(), std::chrono::seconds(5)),
      lookups_(options_.Transport ? options_.Transport : httpclient::SharedTransport(), httpclient::kShortLimit),
      requests_(options_.UserDetails, &transfer_, &clock_),
      tag_problems_(*logger_) {}

// The tasks capture this, so they are stopped before the members they use are destroyed.
Client::~Client() { Stop(); }

void Client::Start() {
  logger_->Debug("Starting setup sync");
  // The games keep these callbacks and may outlive the client; a weak pointer turns a late call
  // into a no-op instead of keeping the client alive.
  std::weak_ptr<Client> weak = weak_from_this();
  auto in_session = [weak](int car, int track) {
    if (auto self = weak.lock()) self->AddPriorityFilesToQueue(car, track);
  };
  // Games already known get the callback here, and those added later get it through the add-game
  // callback below.
  for (const auto& game : options_.Games->Games()) game->RegisterInSessionCallback(in_session);
  options_.Games->RegisterAddGameCallback(
      [in_session](games::Game& game) { game.RegisterInSessionCallback(in_session); });
  started_ = true;
  // Start runs on the service's caller, never in either task.
  (void)file_list_.Start([this](const Context& ctx) {
    KeepFileList(
        ctx, reload_, [this, &ctx] { return LoadFileList(ctx); }, *logger_, clock_);
  });
  (void)worker_.Start([this](const Context& ctx) { DownloadProcess(ctx); });
}

void Client::Stop() {
  // Emptied before the tasks are stopped, so that the worker is not left with files still waiting.
  queue_.Clear();
  started_ = false;
  file_list_.Stop();
  worker_.Stop();
  one_shot_.Stop();
  // Comes after the worker is stopped, because the worker is what sets the status to true.
  SetDownloading(false);
}

bool Client::Started() const { return started_; }

void Client::SignedOut() {
  {
    std::lock_guard lock(list_mu_);
    files_.clear();
    listed_ = false;
    // Marks any load still under way as outdated: UseFileList compares this number and refuses a
    // list requested before the sign-out.
    ++list_gen_;
  }
  queue_.Clear();
}

// The two locks are taken one after the other and never together, so no lock order arises between
// them.
void Client::SetApp(std::shared_ptr<activitylog::Emitter> app) {
  {
    std::lock_guard lock(app_mu_);
    app_ = app;
  }
  activity_->SendTo(activitylog::EmitAs(app, "setupSyncLog"));
  std::lock_guard lock(list_mu_);
  on_cars_ = [this] { Emit("setupSyncCars", nullptr); };
}

void Client::Emit(std::string_view event, const nlohmann::ordered_json& data) {
  std::shared_ptr<activitylog::Emitter> app;
  {
    // The pointer is copied under the lock and used outside it, so an emitter that calls back into
    // the client cannot block on app_mu_.
    std::lock_guard lock(app_mu_);
    app = app_;
  }
  if (app) app->Emit(event, data);
}

// Folders.

Result<void> Client::LoadFolder(FolderId id) {
  // Puts the stored folder text into use, repaired or reset by LoadFolderTemplate where needed. If
  // the text had to change, it is saved again and a move of the existing files is noted for later.
  const FolderKind& kind = Kind(id);
  const std::string stored = GetFolder(id);
  const LoadedFolder loaded = LoadFolderTemplate(kind, stored);
  auto parsed = FolderTemplate::Parse(kind, loaded.Template);
  if (!parsed) return Fail(std::move(parsed.error()));
  SetFolderTemplate(id, std::make_shared<const FolderTemplate>(std::move(*parsed)));
  if (loaded.Template == stored) return {};
  logger_->Log(loaded.ResetToDefault ? base::Level::kWarn : base::Level::kInfo, loaded.Message);
  // A failed save is only logged, since the template is already in use and syncing can go on with
  // it.
  if (auto saved = SaveFolder(id, loaded.Template); !saved) {
    logger_->Error(fmt::format("Couldn't save the {} folder", kind.Noun), {{"error", saved.error().message()}});
  }
  std::lock_guard lock(list_mu_);
  // The files are not moved yet, because the names in the paths need sim data, which arrives with
  // the file list. MoveLoadedFolders picks this flag up then.
  move_on_list_[Index(id)] = true;
  return {};
}

std::string Client::GetFolder(FolderId id) const {
  switch (id) {
    case FolderId::kSetups:
      return settings_.GetSetupSyncSetupPath();
    case FolderId::kLapfiles:
      return settings_.GetSetupSyncLapfilePath();
    case FolderId::kReplays:
      break;
  }
  return settings_.GetSetupSyncReplayPath();
}

Result<void> Client::SaveFolder(FolderId id, std::string text) {
  switch (id) {
    case FolderId::kSetups:
      return settings_.SetSetupSyncSetupPath(std::move(text));
    case FolderId::kLapfiles:
      return settings_.SetSetupSyncLapfilePath(std::move(text));
    case FolderId::kReplays:
      break;
  }
  return settings_.SetSetupSyncReplayPath(std::move(text));
}

std::shared_ptr<const FolderTemplate> Client::Folder(FolderId id) const {
  std::lock_guard lock(folders_mu_);
  // Hands out shared ownership, so a download can finish with its template while SetFolder puts
  // another in place.
  return folders_[Index(id)];
}

void Client::SetFolderTemplate(FolderId id, std::shared_ptr<const FolderTemplate> tmpl) {
  std::lock_guard lock(folders_mu_);
  folders_[Index(id)] = std::move(tmpl);
}

Result<FolderExample> Client::GetFolderExample(FolderId id, std::string_view typed) const {
  return MakeFolderExample(Kind(id), options_.Paths.GetDocumentsPath(), typed);
}

// Checks and parses the typed folder before touching anything, then moves the files, switches to
// the new template and saves the text. A text that fails its check therefore changes nothing.
Result<std::string> Client::SetFolder(FolderId id, std::string_view typed) {
  const FolderKind& kind = Kind(id);
  auto normalised = CheckFolder(typed, kind);
  if (!normalised) return Fail(std::move(normalised.error()));
  auto parsed = FolderTemplate::Parse(kind, *normalised);
  if (!parsed) return Fail(std::move(parsed.error()));
  auto tmpl = std::make_shared<const FolderTemplate>(std::move(*parsed));
  if (auto moved = MoveFiles(id, *tmpl); !moved) {
    // This error ends the call with the old template still in use and nothing saved. Other move
    // errors are logged, and the new folder is taken on regardless.
    if (Is(moved.error(), kNotOnline)) return Fail(std::move(moved.error()));
    logger_->Error("Failed to move files", {{"error", moved.error().message()}});
  }
  SetFolderTemplate(id, std::move(tmpl));
  {
    std::lock_guard lock(list_mu_);
    // The move just attempted replaces the one LoadFolder may have put off.
    move_on_list_[Index(id)] = false;
  }
  if (auto saved = SaveFolder(id, *normalised); !saved) return Fail(std::move(saved.error()));
  return *normalised;
}

Result<void> Client::MoveFiles(FolderId id, const FolderTemplate& tmpl) {
  std::shared_ptr<const SimDataLookup> sim_data;
  {
    std::lock_guard lock(list_mu_);
    // Copying the pointer keeps this lookup alive through the move even if a new list replaces it.
    // It is null until the first list has been loaded.
    sim_data = sim_data_;
  }
  return setupsync::MoveFiles({.Documents = options_.Paths.GetDocumentsPath(),
                               .Kind = &Kind(id),
                               .Template = &tmpl,
                               .SimData = sim_data.get(),
                               .Seasons = &SeasonNames(),
                               .Logger = logger_.get()});
}

void Client::MoveLoadedFolders() {
  std::array<bool, 3> due{};
  {
    std::lock_guard lock(list_mu_);
    // Takes the flags and clears them in one step, so a put-off move is tried once and not again
    // with each new list, even when it fails.
    std::swap(due, move_on_list_);
  }
  for (const FolderKind& kind : FolderKinds()) {
    if (!due[Index(kind.Id)]) continue;
    if (auto moved = MoveFiles(kind.Id, *Folder(kind.Id)); !moved) {
      logger_->Error(fmt::format("Couldn't move your {} to their new folder: {}", kind.Noun, moved.error().message()));
    }
  }
}

// Rules and the files to fetch.

Result<void> Client::SetAutoSyncFiles(bool on) {
  // Saved first, so a failed save leaves the queue as it was.
  if (auto saved = settings_.SetAutoSyncFiles(on); !saved) return saved;
  if (on) {
    // Files may be waiting from an earlier search; without this they would be queued a second
    // time. Switching off leaves the queue alone.
    queue_.Clear();
    AddAllFilesToQueue();
  }
  return {};
}

Result<void> Client::SetFilterListRule(const settings::SetupSyncFilterRule& rule) {
  // Only the setting changes here; the rule counts from the next search for missing files, and the
  // queue is not rebuilt.
  return settings_.SetSetupSyncFilterListRule(rule.CarId, rule);
}

Result<void> Client::SetFilterListRules(const std::vector<settings::SetupSyncFilterRule>& rules) {
  return settings_.SetSetupSyncFilterListRules(rules);
}

Client::Snapshot Client::TakeSnapshot() const {
  // One lock for all three, so the files, sim data and season come from the same load.
  std::lock_guard lock(list_mu_);
  return {files_, sim_data_, season_};
}

// Offers a default rule for each car in the list and tells whether any was added. Files for cars
// 7, 7 and 9 yield two rules, since seen lets a car through only once.
bool Client::AddNewCars(const std::vector<FilestoreMetadata>& files) {
  std::set<std::int64_t> seen;
  std::vector<settings::SetupSyncFilterRule> rules;
  for (const FilestoreMetadata& file : files) {
    if (seen.insert(file.CarId).second) rules.push_back({file.CarId, true, false, false});
  }
  const settings::SettingsHandler::Added added = settings_.AddSetupSyncFilterListRules(rules);
  if (!added.saved) {
    logger_->Error("Failed to save the new cars' filter rules", {{"error", added.saved.error().message()}});
  }
  return added.count > 0;
}

void Client::CarsChanged() {
  std::function<void()> on_cars;
  {
    std::lock_guard lock(list_mu_);
    // Copied so that the callback runs without the lock and may call back into the client.
    on_cars = on_cars_;
  }
  if (on_cars) on_cars();
}

std::vector<FilestoreMetadata> Client::Filter(const std::vector<FilestoreMetadata>& files) {
  // New cars get their rules first, so that the filter list read on the next line already includes
  // them.
  if (AddNewCars(files)) CarsChanged();
  return FilterMetadata(files, settings_.GetSetupSyncFilterList());
}

// Keeps the files whose target path does not exist yet. Files of an unknown type, or without a
// path that can be worked out, are logged and left out.
std::vector<FilestoreMetadata> Client::RemoveDownloaded(const Snapshot& snapshot,
                                                        const std::vector<FilestoreMetadata>& files) {
  std::array<bool, 3> reported{};
  std::vector<FilestoreMetadata> missing;
  for (const FilestoreMetadata& file : files) {
    const std::optional<FolderId> kind = KindOfFileType(file.FileType);
    if (!kind) {
      logger_->Error("Unknown file type", {{"fileId", file.FileName}, {"fileType", file.FileType}});
      continue;
    }
    auto path = FilePath(*Folder(*kind), options_.Paths.GetDocumentsPath(), snapshot.SimData.get(), SeasonNames(),
                         NamingIdsOf(file, snapshot.Season), file.DisplayName);
    if (!path) {
      // exchange gives the old flag and sets it, so a kind is reported once per pass: ten
      // unplaceable setups and two replays make two log lines, not twelve.
      if (!std::exchange(reported[Index(*kind)], true)) {
        logger_->Error(
            fmt::format("Couldn't work out where to save some {}: {}", Kind(*kind).Noun, path.error().message()));
      }
      continue;
    }
    // Only the presence of the path counts; the content is not compared.
    if (!Present(*path)) missing.push_back(file);
  }
  return missing;
}

std::vector<FilestoreMetadata> Client::MissingFiles() {
  const Snapshot snapshot = TakeSnapshot();
  return RemoveDownloaded(snapshot, Filter(snapshot.Files));
}

// Adds to whatever is waiting, so the callers clear the queue beforehand to avoid duplicates.
void Client::AddAllFilesToQueue() {
  logger_->Debug("Searching for files");
  const std::vector<FilestoreMetadata> missing = MissingFiles();
  if (missing.empty()) {
    logger_->Debug("All files already downloaded", {{"files", 0}});
    return;
  }
  logger_->Debug("Adding files to download queue", {{"files", missing.size()}});
  // Each entry owns its copy, because the list it came from ends with this function while the
  // worker runs on.
  for (const FilestoreMetadata& file : missing) queue_.Enqueue(std::make_shared<const FilestoreMetadata>(file));
}

// Queues every missing file, whatever the auto sync setting. Without a list it loads one on the
// caller's thread first, so that an unreachable service is not mistaken for having nothing to
// download.
Result<void> Client::SyncNow() {
  bool listed = false;
  {
    std::lock_guard lock(list_mu_);
    listed = listed_;
  }
  if (!listed) {
    // Asked for from the window: the transport's read deadline bounds it.
    if (auto loaded = LoadFileList(Context()); !loaded) {
      // Worked out before the error is moved into the wrapped one.
      const bool out = Is(loaded.error(), login::kNotSignedIn);
      Error why = Wrap(std::move(loaded.error()), out ? "sign in to sync" : "couldn't reach the setup sync service");
      logger_->Error(why.message());
      return Fail(std::move(why));
    }
  }
  // With auto sync on, the load above has already queued files, so they are cleared before being
  // added again.
  queue_.Clear();
  AddAllFilesToQueue();
  return {};
}

void Client::AddPriorityFilesToQueue(int car_id, int track_id) {
  logger_->Debug("Prioritising files for current car/track");
  for (const FilestoreMetadata& file : MissingFiles()) {
    // Both ids must match, and the file must have passed the rules and still be missing. The auto
    // sync setting is not asked.
    if (file.CarId == car_id && file.TrackId == track_id) {
      queue_.Prepend(std::make_shared<const FilestoreMetadata>(file));
    }
  }
}

// The file list.

Result<std::vector<FilestoreMetadata>> Client::GetMetadata(const Context& ctx) const {
  auto answer = requests_.GetAuthenticated(options_.Domains.Membership(kFileListPath), {}, ctx);
  if (!answer) return Fail(std::move(answer.error()));
  return DecodeFileList(answer->body);
}

Result<void> Client::LoadFileList(const Context& ctx) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(list_mu_);
    // Read before the first request, so that a sign-out during any of the three fetches is noticed
    // in UseFileList.
    generation = list_gen_;
  }
  auto files = GetMetadata(ctx);
  if (!files) return Fail(Wrap(std::move(files.error()), "getting the files"));
  auto sim_data = GetSimdata(ctx, options_.Domains, simdata_);
  if (!sim_data) return Fail(Wrap(std::move(sim_data.error()), "getting the cars and tracks"));
  auto season = CurrentSeason(ctx, options_.Domains, lookups_);
  if (!season) return Fail(Wrap(std::move(season.error()), "getting the season"));
  // Nothing is stored until all three answers are in, so a failed load leaves the previous list in
  // use.
  return UseFileList(generation, std::move(*files), std::move(*sim_data), std::move(*season));
}

Result<void> Client::UseFileList(std::uint64_t generation, std::vector<FilestoreMetadata> files,
                                 simdata::Metadata sim_data, std::string season) {
  const std::size_t count = files.size();
  {
    std::lock_guard lock(list_mu_);
    // Checked under the same lock that guards the write below, so a sign-out cannot slip in
    // between and have its cleared list filled again.
    if (generation != list_gen_) return Fail(Error(login::kNotSignedIn));
    // Copied, not moved, because AddNewCars needs the files after the lock is released.
    files_ = files;
    listed_ = true;
    // A new lookup replaces the old one as a whole; work that still holds the old pointer goes on
    // undisturbed.
    sim_data_ = std::make_shared<const MetadataLookup>(std::move(sim_data));
    season_ = std::move(season);
  }
  logger_->Debug("Received metadata", {{"files", count}});
  AddNewCars(files);
  // Announced with every new list, even when no car was added, unlike in Filter.
  CarsChanged();
  // Has to come before the search below: files still in their old folder would look missing at the
  // new path and be downloaded again.
  MoveLoadedFolders();
  if (settings_.GetAutoSyncFiles()) {
    queue_.Clear();
    AddAllFilesToQueue();
  }
  return {};
}

// Downloads.

void Client::DownloadProcess(const Context& ctx) {
  const std::string base_url = options_.Domains.Membership(kDownloadPath);
  logger_->Debug("Starting setup sync download process");
  // Handles one file at a time until Receive returns none. A file that fails is logged and the
  // loop goes on with the next.
  while (auto file = queue_.Receive(ctx)) {
    SetDownloading(true);
    std::shared_ptr<const SimDataLookup> sim_data;
    std::string season;
    {
      // Read anew for each file, so a list loaded meanwhile applies from the next file on.
      std::lock_guard lock(list_mu_);
      sim_data = sim_data_;
      season = season_;
    }
    DownloadAndWriteFile(ctx, base_url, sim_data.get(), season, **file);
    // Downloading goes on while another file is held ready or waits.
    if (!queue_.Ready() && queue_.IsEmpty()) SetDownloading(false);
  }
}

void Client::SetDownloading(bool downloading) {
  // Expects the opposite of the new value, so the exchange succeeds only on a real change. Ten
  // queued files set true ten times but send a single event.
  bool was = !downloading;
  if (!downloading_.compare_exchange_strong(was, downloading)) return;
  Emit("setupSyncStatus", {{"isDownloading", downloading}});
}

// Finds the names and the path, downloads the file and writes it with its tag. Every failure is
// logged here and ends only this file, so the callers have nothing to check.
void Client::DownloadAndWriteFile(const Context& ctx, const std::string& base_url, const SimDataLookup* sim_data,
                                  std::string_view season, const FilestoreMetadata& file) {
  if (file.SimId != kIracingSimId) return;
  // Missing sim data gives no track and leaves through the same error, so sim_data is known to be
  // set when the car is looked up.
  const auto track = sim_data ? sim_data->Track(std::to_string(file.TrackId)) : std::nullopt;
  if (!track) {
    logger_->Error("No track data for file", {{"file", file.FileName}, {"trackId", file.TrackId}});
    return;
  }
  const auto car = sim_data->Car(std::to_string(file.CarId));
  if (!car) {
    logger_->Error("No car data for file", {{"file", file.FileName}, {"carId", file.CarId}});
    return;
  }
  const FileNamingDataIds ids = NamingIdsOf(file, season);
  const std::optional<FolderId> kind = KindOfFileType(file.FileType);
  if (!kind) {
    logger_->Error("Unknown file type", {{"file", file.FileName}, {"fileType", file.FileType}});
    return;
  }
  // Worked out before the download, so a file that cannot be placed costs no transfer.
  auto path =
      FilePath(*Folder(*kind), options_.Paths.GetDocumentsPath(), sim_data, SeasonNames(), ids, file.DisplayName);
  if (!path) {
    logger_->Error(fmt::format("Couldn't work out where to save {}: {}", file.DisplayName, path.error().message()),
                   {{"file", file.FileName}});
    return;
  }
  auto data = DownloadFile(ctx, base_url, file, *kind);
  // A cancelled task is no failure and stays unlogged. A file that overran its own deadline leaves
  // ctx untouched and is reported below.
  if (!data && ctx.Done()) return;
  if (!data) {
    logger_->Error(fmt::format("Couldn't download {}: {}", file.DisplayName, data.error().message()),
                   {{"file", file.FileName}});
    return;
  }
  const std::filesystem::path folder = path->parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    logger_->Error(fmt::format("Couldn't make the folder {}: {}", folder.string(), ec.message()),
                   {{"file", file.FileName}});
    return;
  }
  auto written = WriteSyncedFile(*path, *data, EncodeTag(file, ids));
  if (!written) {
    logger_->Error(
        fmt::format("Couldn't save {} in {}: {}", file.DisplayName, folder.string(), written.error().message()),
        {{"file", file.FileName}});
    return;
  }
  // Logged once the file has been written, with the fields that describe it in the activity log.
  logger_->Debug(fmt::format("Downloading file '{}'", file.DisplayName), {activitylog::Kind("download"),
                                                                          {"fileId", file.FileName},
                                                                          {"datapackId", file.DatapackId},
                                                                          {"sessionId", file.SessionId},
                                                                          {"car", car->DisplayName},
                                                                          {"track", track->DisplayName},
                                                                          {"filePath", path->string()}});
  // The file itself is in place by now; only its tag could not be stored, so this is reported
  // apart.
  if (written->TagError) tag_problems_.Report(*written->TagError, file.FileName, *path);
}

// A single pass with a list and sim data of its own, downloading directly without queue_. Failures
// before the first file are logged and returned, while a failing file is only logged by
// DownloadAndWriteFile.
Result<void> Client::Download(const Context& ctx) {
  logger_->Info("Starting download");
  auto files = GetMetadata(ctx);
  if (!files) {
    logger_->Error("Failed to get metadata", {{"error", files.error().message()}});
    return Fail(std::move(files.error()));
  }
  logger_->Debug("Received metadata", {{"files", files->size()}});
  std::vector<FilestoreMetadata> filtered = Filter(*files);
  logger_->Debug("Filtered metadata", {{"files", filtered.size()}});
  // Only a 200 answer is sim data: an error page must not pass for an empty catalogue.
  auto body = GetSimdataBody(ctx, options_.Domains, simdata_);
  if (!body) {
    logger_->Error("Failed to get simdata", {{"error", body.error().message()}});
    return Fail(std::move(body.error()));
  }
  auto decoded = base::DecodeJson<simdata::Metadata>(*body);
  if (!decoded) {
    logger_->Error("Failed to unmarshal simdata", {{"error", decoded.error().message()}});
    return Fail(std::move(decoded.error()));
  }
  // The season is the one from the last loaded list, as this pass does not fetch it.
  Snapshot snapshot{std::move(filtered), std::make_shared<const MetadataLookup>(std::move(*decoded)),
                    TakeSnapshot().Season};
  const std::vector<FilestoreMetadata> missing = RemoveDownloaded(snapshot, snapshot.Files);
  if (missing.empty()) {
    logger_->Info("No more files to sync");
    return {};
  }
  const std::string base_url = options_.Domains.Membership(kDownloadPath);
  for (const FilestoreMetadata& file : missing) {
    // Cancelling between two files ends the pass quietly, without the closing log line.
    if (ctx.Done()) return {};
    DownloadAndWriteFile(ctx, base_url, snapshot.SimData.get(), snapshot.Season, file);
  }
  logger_->Info("Finished syncing");
  return {};
}

void Client::StartDownload() {
  // Asked for by the page, never from the download itself, which logs its own failure.
  (void)one_shot_.Start([this](const Context& ctx) { (void)Download(ctx); });
}

// Fetches one file into memory under a deadline of its own. The error tells an overrun, a failed
// request and an empty answer apart.
Result<std::string> Client::DownloadFile(const Context& ctx, const std::string& base_url, const FilestoreMetadata& file,
                                         FolderId kind) const {
  auto url = DownloadUrl(base_url, file.DatapackId, file.SessionId, file.FileName);
  if (!url) return Fail(std::move(url.error()));
  const std::size_t limit = DownloadLimit(kind);
  // The file's own deadline, from the size it is expected to have and then
  // from the size its answer declares, cancels this download alone.
  auto [file_ctx, cancel] = WithCancel(ctx);
  // Both deadlines count from this moment, so a length that arrives late does not grant extra
  // time.
  const base::TimePoint start = clock_.Now();
  std::atomic<bool> overdue{false};
  base::Duration allowed{};
  std::unique_ptr<base::Timer> deadline;
  // Sets or replaces the deadline. The size is capped at the limit first, so a setup that declares
  // 100 MiB gets the time for 16 MiB.
  auto arm = [&](std::uint64_t expected) {
    if (deadline) (void)deadline->Stop();
    allowed = FileDeadline(options_.Pace, std::min<std::uint64_t>(expected, limit));
    deadline = clock_.AfterFuncAt(start + allowed, [&overdue, cancel = cancel] {
      // Set before cancelling, so that the flag is already up when the request returns because of
      // it.
      overdue = true;
      cancel();
    });
  };
  // Armed before the request, so that waiting for the answer's head is bounded too; the sink arms
  // it again if a length is declared.
  arm(ExpectedSize(kind));
  FileSink sink(arm);
  httpclient::Request request;
  request.url = std::move(*url);
  request.ctx = file_ctx;
  request.body_limit = limit;
  // The files are stored as they are written; nothing to gain from encoding.
  request.compressed = false;
  auto answer = requests_.DoAuthenticated(std::move(request), sink);
  // The timer's callback refers to locals of this function, so it is released before the outcome
  // is judged.
  deadline.reset();
  // If the task itself was cancelled too, that takes precedence and no overrun is reported.
  if (overdue && !ctx.Done()) {
    return Fail(
        Errorf("it took longer than {}, the most a file of its size is given", httpclient::FormatDuration(allowed)));
  }
  if (!answer) return Fail(std::move(answer.error()));
  // Treated as a failure, because an empty file on disk would count as present and not be fetched
  // again.
  if (sink.Body().empty()) return Fail("it came back empty");
  return std::move(sink.Body());
}

}  // namespace kivo::setupsync
