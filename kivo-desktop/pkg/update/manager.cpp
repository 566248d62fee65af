/*
 * Tracks which release line the build follows and what the updates service offers on it, and
 * starts the updater. Check fetches a line's versions with mu_ released, stores status and target
 * under it, then calls the listeners. Update and UpdateAutomatically both end in StartUpdate,
 * which checks again, launches, quits and then releases. The line and the note of an automatic try
 * are kept in files, so a later start continues from them. UpdateAutomatically relies on the
 * status of an earlier Check.
 */
#include "pkg/update/manager.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pkg/base/file.h"
#include "pkg/base/json.h"

namespace kivo::update {
namespace {

// One limit for the whole refresh: the builds look-up and, if the line had to change, the check
// that follows share it.
constexpr auto kRefreshLimit = std::chrono::seconds(30);
// A version list is a few hundred bytes.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// Moving stays true until the build equals the line's latest version. It is stored so that a
// restart in the middle of a move still offers a latest version older than the build.
struct ReleaseLine {
  std::string Line;
  bool Moving = false;
};

template <class R, class F>
requires base::FieldsOf<R, ReleaseLine>
void VisitFields(R& r, F&& f) {
  f("line", r.Line);
  f("moving", r.Moving);
}

// From is the version that started the updater and Date the local day. Decide compares both, so
// either a new version or a new day allows another try.
struct AutoNote {
  std::string From;
  std::string To;
  std::string Date;
};

template <class R, class F>
requires base::FieldsOf<R, AutoNote>
void VisitFields(R& r, F&& f) {
  f("from", r.From);
  f("to", r.To);
  f("date", r.Date);
}

// The member type is written update::Builds because the member itself is called Builds.
struct UserDetails {
  update::Builds Builds;
};

template <class R, class F>
requires base::FieldsOf<R, UserDetails>
void VisitFields(R& r, F&& f) { f("builds", r.Builds); }

// A line read from the file becomes part of a request path in VersionsPath, so only names in
// kLines are accepted.
bool IsLine(std::string_view line) { return std::ranges::find(kLines, line) != kLines.end(); }

// The main line has no channel part; "dev" gives
// "projects/kivo-desktop-app/channels/dev/latest-versions".
std::string VersionsPath(const std::string& line) {
  if (line == kMain) return "projects/kivo-desktop-app/latest-versions";
  return "projects/kivo-desktop-app/channels/" + line + "/latest-versions";
}

// The temporary name a note file is written under: "x.json" → "x.tmp.json".
std::string TempName(const std::filesystem::path& file) {
  return file.stem().string() + ".tmp" + file.extension().string();
}

Result<void> WriteWhole(const std::filesystem::path& file, std::string_view data) {
  return base::WriteFileAtomic(file, data, TempName(file));
}

// The last automatic update's note; missing or unreadable: all empty.
AutoNote ReadNote(const std::string& file) {
  // An empty Date never equals Today(), so an unreadable note can't block an automatic update in
  // Decide.
  auto text = base::ReadFile(file);
  if (!text) return {};
  auto note = base::DecodeJson<AutoNote>(*text);
  return note ? *note : AutoNote{};
}

// A note that is already gone counts as removed.
Result<void> RemoveNote(const std::string& file) {
  std::error_code ec;
  // For a missing file, remove returns false and leaves ec clear, so only real failures are
  // reported.
  std::filesystem::remove(file, ec);
  if (ec) return Fail(Error(ec.message()));
  return {};
}

// The NotNow detail lets UpdateAutomatically tell a refusal from a launch that failed.
Error NotNowError(std::string_view state, std::string_view reason) {
  return Error::WithDetail("not updating automatically: " + std::string(reason),
                           NotNow{std::string(state), std::string(reason)});
}

}  // namespace

// An unknown name is refused even when Dev is set.
bool Builds::Offers(std::string_view line) const { return line == kMain || (line == kDev && Dev); }

// now_ is initialised from opts_, not from the moved-from parameter, so opts_ has to stay declared
// before now_.
Manager::Manager(Options options)
    : opts_(std::move(options)), now_(opts_.Clock != nullptr ? *opts_.Clock : base::RealClock()) {
  if (!opts_.Logger) opts_.Logger = base::NullLogger();
  if (opts_.ShortClient == nullptr) opts_.ShortClient = &httpclient::ShortClient();
  // Must follow the line above, which fills in the client that is passed on here.
  if (opts_.Updater.ShortClient == nullptr) opts_.Updater.ShortClient = opts_.ShortClient;
  launcher_ = opts_.Launcher;
  if (!launcher_) {
    updater_ =
        std::make_shared<UpdaterLauncher>(opts_.Domains, opts_.AppID, opts_.CachePath, opts_.Updater, opts_.Logger);
    // The launcher holds its own share of the updater, so a copy of it stays usable without this
    // manager.
    launcher_ = [updater = updater_](const Context& ctx, std::string_view line, const VersionInformation& target) {
      return updater->Launch(ctx, line, target);
    };
  }
  if (opts_.File.empty()) return;
  auto text = base::ReadFile(opts_.File);
  if (!text) return;
  auto stored = base::DecodeJson<ReleaseLine>(*text);
  // Line and moving flag are taken together or not at all, since the flag means nothing without
  // its line.
  if (stored && IsLine(stored->Line)) {
    line_ = stored->Line;
    moving_ = stored->Moving;
  }
}

// The refresh task uses this, so it is stopped before any member is destroyed.
Manager::~Manager() { refresh_.Stop(); }

// Reads no guarded state, which lets Check call it without mu_. Any status but 200 is an error,
// other 2xx codes included.
Result<VersionResponse> Manager::FetchVersions(const Context& ctx, const std::string& line) const {
  httpclient::Request request;
  request.url = opts_.Domains.Updates(VersionsPath(line));
  request.ctx = ctx;
  request.body_limit = kMaxManifestBytes;
  auto response = opts_.ShortClient->Do(request);
  if (!response) return Fail(std::move(response.error()));
  if (response->status != 200) return Fail(Errorf("update check returned status code {}", response->status));
  return base::DecodeJson<VersionResponse>(response->body);
}

Status Manager::StatusFor(const VersionResponse& versions) const {
  const VersionInformation& build = opts_.Version;
  if (build.IsLower(versions.MinimumVersion)) return Status::kUpdateRequired;
  if (build.IsLower(versions.LatestVersion)) return Status::kUpdateAvailable;
  if (moving_ && build != versions.LatestVersion) return Status::kUpdateAvailable;
  return Status::kNoUpdate;
}

Result<void> Manager::Check(const Context& ctx) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    // Copied so that mu_ isn't held during the request, which would block Info() and the others.
    line = line_;
  }
  auto versions = FetchVersions(ctx, line);
  {
    std::lock_guard lock(mu_);
    // The line changed during the request, so the answer, or its error, belongs to the old line
    // and is dropped. Storing it would show one line's target under another's name.
    if (line_ != line) return {};
    if (!versions) {
      // A failed check also clears an earlier result, so no outdated target stays on offer.
      status_ = Status::kNoUpdate;
      target_ = {};
    } else {
      status_ = StatusFor(*versions);
      target_ = versions->LatestVersion;
      // The build has arrived, so the move ends and an older latest version is no longer offered.
      // If saving fails, the next start still reads a move, and a later matching check ends it
      // again.
      if (moving_ && !opts_.Version.devBuild && opts_.Version == versions->LatestVersion) {
        moving_ = false;
        KeepOrWarn(line_, moving_);
      }
    }
  }
  // Notify locks mu_ itself, so it is called after the block. Listeners hear of a failed check
  // too, as that resets the status.
  Notify();
  if (!versions) return Fail(std::move(versions.error()));
  return {};
}

update::Info Manager::Info() const {
  std::lock_guard lock(mu_);
  update::Info info;
  info.Version = opts_.Version.ToString();
  info.UpdateStatus = status_;
  info.Line = line_;
  info.AutoUpdate = auto_;
  if (status_ != Status::kNoUpdate) {
    info.TargetVersion = target_.ToString();
    info.Older = !opts_.Version.devBuild && target_.IsLower(opts_.Version);
  }
  for (std::string_view line : kLines) {
    // The current line is listed even while builds_ is empty, as before a sign-in's look-up or
    // after a sign-out. Walking kLines keeps the order and avoids duplicates.
    if (line == line_ || line == kMain || (builds_ && builds_->Offers(line))) info.Lines.emplace_back(line);
  }
  return info;
}

void Manager::OnChange(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

// Without a file this counts as saved, so SetLine still works. The values come as arguments, so no
// guarded member is read here.
Result<void> Manager::Keep(std::string_view line, bool moving) const {
  if (opts_.File.empty()) return {};
  if (auto saved = WriteWhole(opts_.File, base::EncodeJson(ReleaseLine{std::string(line), moving})); !saved) {
    return Fail(Wrap(saved.error(), "the release line couldn't be saved"));
  }
  return {};
}

// For changes that stand whether or not they are saved, unlike the move in SetLine.
void Manager::KeepOrWarn(std::string_view line, bool moving) const {
  if (auto saved = Keep(line, moving); !saved) {
    opts_.Logger->Warn("Could not keep the release line", {{"error", saved.error().message()}});
  }
}

// Status and target described the old line, so they are cleared until a check has answered for the
// new one.
void Manager::MoveLocked(std::string_view line) {
  line_ = std::string(line);
  moving_ = true;
  status_ = Status::kNoUpdate;
  target_ = {};
}

Result<void> Manager::SetLine(const Context& ctx, std::string_view line) {
  {
    std::lock_guard lock(mu_);
    // Until the builds are known, only the main line can be chosen.
    if (line != kMain && (!builds_ || !builds_->Offers(line))) return Fail("this account isn't offered that line");
    if (line == line_) return {};
    // A move the next start wouldn't know of is refused, with the reason.
    if (auto kept = Keep(line, true); !kept) return Fail(std::move(kept.error()));
    MoveLocked(line);
  }
  opts_.Logger->Info("Moved to a release line", {{"line", std::string(line)}});
  Notify();
  // An error from here means only that the check failed; the move is already made and saved.
  return Check(ctx);
}

void Manager::SignedOut() {
  {
    std::lock_guard lock(mu_);
    // Makes the answer of a look-up that is still running outdated, so RefreshBuilds drops it
    // rather than storing the former account's builds.
    ++generation_;
    builds_.reset();
  }
  Notify();
}

void Manager::SignedIn() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // The refresh carries this number along; a later sign-in or sign-out raises the counter and so
    // overrides it.
    generation = ++generation_;
    builds_.reset();
  }
  Notify();
  // Sign-in events come from the shell, never from the refresh.
  (void)refresh_.Start([this, generation](const Context& ctx) {
    auto limited = WithTimeout(ctx, now_, kRefreshLimit);
    RefreshBuilds(limited.ctx, generation);
    limited.cancel();
  });
}

void Manager::RefreshBuilds(const Context& ctx, std::uint64_t generation) {
  if (!opts_.Builds || !opts_.SignedIn || !opts_.SignedIn()) return;
  auto builds = opts_.Builds(ctx);
  // builds_ stays empty and the line is kept: a failed look-up doesn't move a user off "dev".
  if (!builds) {
    opts_.Logger->Warn("Could not get the account's release lines", {{"error", builds.error().message()}});
    return;
  }
  bool moved = false;
  {
    std::lock_guard lock(mu_);
    if (generation_ != generation) return;
    builds_ = *builds;
    // On "dev" with Builds{false} this moves back to main. Since that is a move too, main's latest
    // version is offered even if it is older than the build.
    if (!builds_->Offers(line_)) {
      opts_.Logger->Info("The account isn't offered the app's release line: back to the main line", {{"line", line_}});
      MoveLocked(kMain);
      KeepOrWarn(line_, moving_);
      moved = true;
    }
  }
  Notify();
  if (!moved) return;
  // Done after mu_ is released, because Check locks it.
  if (auto checked = Check(ctx); !checked) {
    opts_.Logger->Warn("Could not check for updates", {{"error", checked.error().message()}});
  }
}

Result<void> Manager::Update(const Context& ctx, const QuitFunc& quit) { return StartUpdate(ctx, quit, false); }

Result<void> Manager::StartUpdate(const Context& ctx, const QuitFunc& quit, bool automatic) {
  if (auto checked = Check(ctx); !checked) return Fail(std::move(checked.error()));
  std::string line;
  Status status = Status::kNoUpdate;
  VersionInformation target;
  {
    // Read under one lock so that the launcher gets a line and a target that belong together.
    std::lock_guard lock(mu_);
    line = line_;
    status = status_;
    target = target_;
  }
  if (status == Status::kNoUpdate) return Fail("No update available");
  if (automatic) {
    // Asked again because the check above is newer than the one UpdateAutomatically decided on,
    // and the line may have changed while it waited for the sims.
    if (auto refusal = Decide()) return Fail(NotNowError(refusal->State, refusal->Reason));
    // Nothing is tried, so nothing is noted and the window tells of no try.
    if (opts_.Version.devBuild) {
      opts_.Logger->Info("A dev build doesn't start the updater: it would have installed this",
                         {{"line", line}, {"version", target.ToString()}});
      SetAuto(kAutoNone);
      return {};
    }
    // Noted before the launch: if the updater starts but the version stays the same, the next
    // start that day finds the note and doesn't try again in a loop.
    if (auto noted = NoteTry(target); !noted) {
      return Fail(Wrap(std::move(noted.error()), "could not note the automatic update, so it isn't started"));
    }
  }
  auto release = launcher_(ctx, line, target);
  if (!release) {
    if (automatic) (void)RemoveNote(opts_.AutoFile);  // the launch's failure is what counts
    return Fail(std::move(release.error()));
  }
  // Reached only after a successful launch, so a failed one leaves the program running. The
  // release is called after quit has returned.
  if (quit) quit();
  (*release)();
  return {};
}

Result<void> Manager::NoteTry(const VersionInformation& target) const {
  return WriteWhole(opts_.AutoFile, base::EncodeJson(AutoNote{opts_.Version.ToString(), target.ToString(), Today()}));
}

std::optional<NotNow> Manager::Decide() const {
  const AutoNote note = ReadNote(opts_.AutoFile);
  Status status = Status::kNoUpdate;
  VersionInformation target;
  {
    std::lock_guard lock(mu_);
    status = status_;
    target = target_;
  }
  // An update that is merely available is never started automatically.
  if (status != Status::kUpdateRequired) return NotNow{std::string(kAutoNone), "not below the minimum version"};
  if (!opts_.Version.devBuild && !opts_.Version.IsLower(target)) {
    return NotNow{std::string(kAutoNone), "the update wouldn't install a newer version than this one"};
  }
  if (note.From == opts_.Version.ToString() && note.Date == Today()) {
    return NotNow{std::string(kAutoTriedToday),
                  "an automatic update was started today on this version and didn't take"};
  }
  return std::nullopt;
}

// Needs a Check beforehand: the status starts as kNoUpdate, which Decide refuses.
void Manager::UpdateAutomatically(const Context& ctx, const QuitFunc& quit) {
  if (opts_.AutoFile.empty()) return;
  const std::string version = opts_.Version.ToString();
  // The version has changed since the noted try, so the note is spent. If it can't be removed,
  // Decide still ignores it because From differs.
  if (const AutoNote note = ReadNote(opts_.AutoFile); !note.From.empty() && note.From != version) {
    if (auto removed = RemoveNote(opts_.AutoFile); !removed) {
      opts_.Logger->Warn("Could not remove the automatic update's note", {{"error", removed.error().message()}});
    }
  }
  if (auto refusal = Decide()) {
    SetAuto(refusal->State);
    if (refusal->State == kAutoTriedToday) {
      opts_.Logger->Warn("Below the minimum version, but not updating automatically again today",
                         {{"reason", refusal->Reason}});
    }
    return;
  }
  opts_.Logger->Info("Below the minimum version: updating automatically", {{"version", version}});
  // The context ended during the wait. No note has been written yet, so the next start is free to
  // try.
  if (!WaitForSims(ctx)) return;
  auto started = StartUpdate(ctx, quit, true);
  if (started) return;
  if (const NotNow* refusal = As<NotNow>(started.error())) {
    SetAuto(refusal->State);
    opts_.Logger->Info("Not updating automatically after all", {{"reason", refusal->Reason}});
  } else {
    SetAuto(kAutoNone);
    opts_.Logger->Warn("Could not update automatically: the next start tries again",
                       {{"error", started.error().message()}});
  }
}

bool Manager::WaitForSims(const Context& ctx) {
  if (!opts_.SimRunning) return true;
  bool waited = false;
  while (true) {
    const auto [running, polled] = opts_.SimRunning();
    // Until the first poll is done, "not running" isn't known to be true, so the loop keeps
    // waiting but doesn't announce it.
    if (polled && !running) break;
    if (polled && !waited) {
      opts_.Logger->Info("A sim is running: the automatic update waits until it's closed");
      SetAuto(kAutoWaiting);
      waited = true;
    }
    if (!SleepFor(now_, ctx, sim_poll_)) return false;
  }
  if (waited) {
    opts_.Logger->Info("The sims have closed: updating automatically");
    SetAuto(kAutoNone);
  }
  return true;
}

void Manager::SetAuto(std::string_view state) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // Compared under the lock, so setting the same state again doesn't call the listeners.
    changed = auto_ != state;
    auto_ = std::string(state);
  }
  if (changed) Notify();
}

std::string Manager::Today() const {
  const std::time_t now = std::chrono::system_clock::to_time_t(now_.WallNow());
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0: 126, 2 and 14 give "2026-03-14". The day changes
  // at local midnight.
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

void Manager::Notify() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    // Calling a copy lets a listener use Info() or OnChange(), which lock mu_. One added during
    // the round is first called in the next.
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener();
}

BuildsLookup UserService(const domains::Manager& domains, std::shared_ptr<requests::Client> authenticated,
                         const httpclient::Client* client) {
  // The URL is built once, here. The client is held as a plain pointer, so it must outlive the
  // returned function.
  return [url = domains.User("account/get-user-details"), authenticated = std::move(authenticated),
          client = client != nullptr ? client : &httpclient::ShortClient()](const Context& ctx) -> Result<Builds> {
    httpclient::Request request;
    request.url = url;
    request.ctx = ctx;
    auto response = authenticated->SendAuthenticated(*client, std::move(request));
    if (!response) return Fail(std::move(response.error()));
    if (response->status != 200) return Fail(requests::MakeStatusError(url, response->status));
    auto details = base::DecodeJson<UserDetails>(response->body);
    if (!details) return Fail(std::move(details.error()));
    return details->Builds;
  };
}

}  // namespace kivo::update
