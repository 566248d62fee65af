/*
 * Has the sim's telemetry files recorded once the sim lets go of them. The recorder's task watches
 * the session info for the file's path; when the path changes, the old one is queued with the
 * session key noted when it first appeared. Each tick tries the queued files again, and only a
 * busy one stays queued. On stop the last file is queued too, and files still busy when the
 * drain's time is up are held for the next run.
 */
#include "pkg/games/iracing/recorder.h"

#include <system_error>
#include <utility>

#include "pkg/base/file.h"

namespace kivo::iracing {

std::string TelemetryPath(std::string_view disk_file) {
  std::string path(disk_file);
  // Only a drive letter's colon goes missing; a path from the root has none.
  if (!path.empty() && path.front() != '/' && path.find(':') == std::string::npos) {
    // Only the first blank is replaced: "C Users\a b.ibt" becomes "C:Users\a b.ibt".
    if (std::size_t blank = path.find(' '); blank != std::string::npos) path[blank] = ':';
  }
  return path;
}

void IbtFiles::Finished(const std::string& path, const std::string& session_key) {
  // The path is empty at the first change of a run, before there was a file. One already waiting
  // or dealt with isn't queued twice.
  if (path.empty() || handled_.contains(path) || waiting_.contains(path)) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  logger_.Info("Will record iRacing's telemetry file once it's free", {{"file", path}});
  waiting_.emplace(path, WaitingFile{session_key, false});
}

void IbtFiles::ConvertFinished() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    auto& [path, file] = *it;
    auto converted = converter_.Convert(path, file.session_key);
    // Busy is the one failure worth another try; after any other the file counts as handled.
    if (!converted && Is(converted.error(), kFileBusy)) {
      if (!file.logged) {
        logger_.Debug("iRacing's telemetry file isn't free yet",
                      {{"file", path}, {"error", converted.error().message()}});
        file.logged = true;
      }
      ++it;
      continue;
    }
    if (converted) {
      logger_.Info("Recorded iRacing's telemetry file", {{"file", path}});
    } else if (Is(converted.error(), games::kAlreadyImported)) {
      logger_.Info("iRacing's telemetry file was recorded already", {{"file", path}});
    } else if (!Is(converted.error(), base::kNotFound)) {
      logger_.Warn("Could not record iRacing's telemetry file",
                   {{"file", path}, {"error", converted.error().message()}});
    }
    // Must come before the erase, since path refers to the key inside the erased entry.
    handled_.insert(path);
    it = waiting_.erase(it);
  }
}

std::map<std::string, std::string> IbtFiles::Drain(base::Clock& clock, base::Duration limit) {
  const base::TimePoint deadline = clock.Now() + limit;
  while (!waiting_.empty()) {
    ConvertFinished();
    // Checked after the try, so even a limit of zero gives each file one attempt.
    if (waiting_.empty() || clock.Now() >= deadline) break;
    // An empty context, because the task's own is already done at this point and would end the
    // wait at once.
    SleepFor(clock, Context(), kRecorderTick);
  }
  std::map<std::string, std::string> held;
  for (const auto& [path, file] : waiting_) {
    logger_.Info("Stopped waiting for iRacing's telemetry file: the sim still holds it", {{"file", path}});
    held.emplace(path, file.session_key);
  }
  waiting_.clear();
  return held;
}

Recorder::Recorder(SessionInfoSource session_info, SessionKeys& keys, std::shared_ptr<IbtConverter> converter,
                   std::shared_ptr<base::Logger> logger, base::Clock& clock)
    : session_info_(std::move(session_info)),
      keys_(keys),
      converter_(std::move(converter)),
      logger_(std::move(logger)),
      clock_(clock) {}

Recorder::~Recorder() { (void)Stop(); }  // Stop never fails

Result<void> Recorder::Start() {
  std::lock_guard lock(mu_);
  if (started_) return Fail("iRacing recorder already running");
  if (!converter_) return Fail("recordings are unavailable");
  started_ = true;
  return task_.Start([this](const Context& ctx) { Run(ctx); });
}

Result<void> Recorder::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return {};
    started_ = false;
  }
  task_.Stop();
  return {};
}

Result<void> Recorder::Import(const std::filesystem::path& path) {
  if (!converter_) return Fail("recordings are unavailable");
  return converter_->Convert(path, "import-" + UtcStamp(clock_.WallNow()));
}

void Recorder::Run(const Context& ctx) {
  IbtFiles files(*converter_, *logger_);
  // A paused sim may finish the file before this run first looks.
  for (const auto& [path, key] : std::exchange(held_, {})) files.Finished(path, key);
  std::string current;
  std::string current_key;
  while (SleepFor(clock_, ctx, kRecorderTick)) {
    if (auto info = session_info_()) {
      std::string path = TelemetryPath((*info)->WeekendInfo.TelemetryOptions.TelemetryDiskFile);
      if (path != current) {
        files.Finished(current, current_key);
        current = std::move(path);
        // Taken now, because by the time the path changes the session info may describe the next
        // session.
        current_key = keys_.Key(**info);
      }
    }
    files.ConvertFinished();
  }
  // At a stop no path change will come to hand over the current file.
  files.Finished(current, current_key);
  held_ = files.Drain(clock_, kDrainLimit);
}

}  // namespace kivo::iracing
