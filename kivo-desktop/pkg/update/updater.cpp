/*
 * Gets a verified updater into the cache folder and starts it elevated. Launch claims the busy
 * flag, Obtain settles whether the cached file will do or a download is needed, and OpenVerified
 * checks signature and signer on an opened LockedFile, which is then handed to Start. A download
 * keeps its own name until it has verified and only then replaces the cached file. After a
 * successful start the lock and the flag stay held until the caller runs the returned Release.
 */
#include "pkg/update/updater.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/record_json.h"
#include "pkg/update/command_line.h"

namespace kivo::update {
namespace {

constexpr std::string_view kUpdaterFile = "updater.exe";
// The download's name until it has verified.
constexpr std::string_view kDownloadFile = "updater.download";
constexpr std::string_view kLatestUpdaterPath = "projects/kivo-updater-app/latest-versions";
// A version list is a few hundred bytes; the updater a few megabytes.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// The limits are 1 MiB for the list and 128 MiB for the program, well above the expected sizes,
// and bound what a reply may make the client take in.
constexpr std::size_t kMaxUpdaterBytes = std::size_t{128} << 20;

// The default for `ExePath`; Start passes the folder of this path on as the install directory.
Result<std::filesystem::path> RunningProgram() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("the program's own path can't be found: {}", ec.message()));
  return path;
}

Result<void> WriteNewFile(const std::filesystem::path& path, std::string_view data) {
  // O_TRUNC lets a left-over download be overwritten, and O_NOFOLLOW makes the open fail if the
  // name is a symbolic link instead of writing to its target.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Errorf("open {}: {}", path.string(), std::strerror(errno)));
  // A write may take only part of the data, so the loop drops what was written and goes on; an
  // interrupted call is simply repeated.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept because close may change errno before the message is made.
      const int err = errno;
      ::close(fd);
      return Fail(Errorf("write {}: {}", path.string(), std::strerror(err)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only on close, so success isn't claimed before it.
  if (::close(fd) != 0) return Fail(Errorf("close {}: {}", path.string(), std::strerror(errno)));
  return {};
}

// Removes `path`; a file that is already gone counts as removed.
Result<void> RemoveFile(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return Fail(Error(ec.message()));
  return {};
}

Result<VersionInformation> FileProductVersion(Bytes content) {
  auto text = ProductVersion(content);
  if (!text) return Fail(std::move(text.error()));
  return VersionInformationFromString(*text);
}

// A version that can't be read or a development build counts as not knowing the option. A version
// equal to kLowestTargetingUpdater does know it.
bool KnowsTargetVersion(Bytes content) {
  auto version = FileProductVersion(content);
  return version && !version->devBuild && !version->IsLower(kLowestTargetingUpdater);
}

// What the user can do about an updates service that won't give the updater;
// the status stays for the log.
Error NotAvailableNow(int status) {
  return Errorf("the update isn't available right now (the updates service answered {}). Please try again later",
                status);
}

}  // namespace

UpdaterLauncher::UpdaterLauncher(domains::Manager domains, std::string app_id, std::filesystem::path cache_path,
                                 UpdaterOptions options, std::shared_ptr<base::Logger> logger)
    : domains_(std::move(domains)),
      app_id_(std::move(app_id)),
      cache_path_(std::move(cache_path)),
      options_(std::move(options)),
      logger_(logger ? std::move(logger) : base::NullLogger()) {
  // Clients are held by pointer, so one that the caller supplies must outlive the launcher.
  if (options_.ShortClient == nullptr) options_.ShortClient = &httpclient::ShortClient();
  if (options_.TransferClient == nullptr) options_.TransferClient = &httpclient::TransferClient();
  if (!options_.Elevate) options_.Elevate = SystemElevator(logger_);
  if (!options_.ExePath) options_.ExePath = RunningProgram;
}

Result<Release> UpdaterLauncher::Launch(const Context& ctx, std::string_view line, const VersionInformation& target) {
  // A manual and an automatic update may get here together; both would
  // write the updater file.
  if (busy_->exchange(true)) return Fail("an update is already being started");
  auto file = Obtain(ctx);
  // Every way out without a Release has to clear the flag, or later launches would be refused.
  if (!file) {
    busy_->store(false);
    return Fail(std::move(file.error()));
  }
  // Copies of the release share this one lock, and the optional lets the first call drop it while
  // other copies still exist.
  auto held = std::make_shared<std::optional<LockedFile>>(std::move(*file));
  Release release = [held, busy = busy_] {
    // The file is let go before the flag clears, so the next launch doesn't begin while this one
    // still holds it. The lambda has its own copy of `busy_` and doesn't use `this`.
    held->reset();
    busy->store(false);
  };
  if (auto started = Start(**held, line, target); !started) {
    release();
    return Fail(std::move(started.error()));
  }
  return release;
}

// Downloads at most twice. A cached file that fails the check is removed and fetched once; a fresh
// download that fails is removed and fetched once more, and a second refusal is final.
Result<LockedFile> UpdaterLauncher::Obtain(const Context& ctx) {
  const std::filesystem::path path = cache_path_ / kUpdaterFile;
  const std::filesystem::path temp = cache_path_ / kDownloadFile;
  std::error_code ec;
  // If the existence check itself fails it yields false, which leads to a download.
  const bool needed = !std::filesystem::exists(path, ec) || NeedsDownload(ctx, path);
  std::filesystem::path candidate = needed ? temp : path;
  if (needed) {
    if (auto fetched = Download(ctx, temp); !fetched) return Fail(std::move(fetched.error()));
  }
  auto verified = OpenVerified(candidate);
  if (verified) {
    if (needed) {
      // Renaming moves the name, not the opened file, so `verified` still stands for the bytes
      // that were checked.
      std::filesystem::rename(temp, path, ec);
      if (ec) return Fail(Wrap(Error(ec.message()), "could not replace the updater"));
    }
    return verified;
  }
  logger_->Warn("The updater isn't Kivo's: downloading it again", {{"error", verified.error().message()}});
  if (auto removed = RemoveFile(candidate); !removed) {
    return Fail(Wrap(std::move(removed.error()), "could not replace the updater"));
  }
  return DownloadVerified(ctx, temp);
}

Result<LockedFile> UpdaterLauncher::DownloadVerified(const Context& ctx, const std::filesystem::path& temp) {
  if (auto fetched = Download(ctx, temp); !fetched) return Fail(std::move(fetched.error()));
  auto verified = OpenVerified(temp);
  if (!verified) {
    (void)RemoveFile(temp);  // the refusal is what counts; a left-over is replaced next time
    return Fail(Wrap(std::move(verified.error()), "the updater isn't one of Kivo's builds"));
  }
  std::error_code ec;
  std::filesystem::rename(temp, cache_path_ / kUpdaterFile, ec);
  if (ec) return Fail(Wrap(Error(ec.message()), "could not replace the updater"));
  return verified;
}

// Opens before checking and returns the same LockedFile, so what gets started is what was
// verified. A valid signature isn't enough: the organisation must match `Signer` exactly.
Result<LockedFile> UpdaterLauncher::OpenVerified(const std::filesystem::path& path) const {
  auto file = LockedFile::Open(path);
  if (!file) return Fail(std::move(file.error()));
  auto signature = VerifyAuthenticode(file->Content(), options_.Trust);
  if (!signature) return Fail(Wrap(std::move(signature.error()), "it isn't validly signed"));
  auto organization = SignerOrganization(*signature);
  if (!organization) return Fail(std::move(organization.error()));
  if (*organization != options_.Signer) {
    return Fail(Errorf("it's signed by {}, not {}", base::Quote(*organization), options_.Signer));
  }
  return file;
}

bool UpdaterLauncher::NeedsDownload(const Context& ctx, const std::filesystem::path& path) const {
  auto latest = LatestUpdater(ctx, "");
  if (!latest) return true;
  auto content = base::ReadFile(path);
  if (!content) return true;
  auto version = FileProductVersion({reinterpret_cast<const std::uint8_t*>(content->data()), content->size()});
  return !version || version->IsLower(*latest);
}

// An empty prefix marks the check made for NeedsDownload, which gets a terse status error.
// Download passes its own prefix, and a status other than 200 then gives the message meant for the
// user.
Result<VersionInformation> UpdaterLauncher::LatestUpdater(const Context& ctx, std::string_view error_prefix) const {
  httpclient::Request request;
  request.url = domains_.Updates(kLatestUpdaterPath);
  request.body_limit = kMaxManifestBytes;
  request.ctx = ctx;
  auto response = options_.ShortClient->Do(request);
  if (!response) return Fail(Errorf("{}{}", error_prefix, response.error().message()));
  if (response->status != 200) {
    return Fail(error_prefix.empty() ? Errorf("updater version check returned status code {}", response->status)
                                     : NotAvailableNow(response->status));
  }
  auto versions = base::DecodeJson<VersionResponse>(response->body);
  if (!versions) return Fail(Errorf("{}{}", error_prefix, versions.error().message()));
  return versions->LatestVersion;
}

Result<void> UpdaterLauncher::Download(const Context& ctx, const std::filesystem::path& to) const {
  constexpr std::string_view kPrefix = "Could not download updater: ";
  // Asked anew, because Obtain skips NeedsDownload when there is no cached file and so may have no
  // version yet.
  auto latest = LatestUpdater(ctx, kPrefix);
  if (!latest) return Fail(std::move(latest.error()));
  httpclient::Request request;
  request.url =
      domains_.Updates(fmt::format("projects/kivo-updater-app/files/kivo-updater-app_{}.exe", latest->ToString()));
  request.body_limit = kMaxUpdaterBytes;
  request.compressed = false;
  request.ctx = ctx;
  auto response = options_.TransferClient->Do(request);
  if (!response) return Fail(Errorf("{}{}", kPrefix, response.error().message()));
  if (response->status != 200) return Fail(NotAvailableNow(response->status));
  std::error_code ec;
  // The cache folder may not exist before the first download; one that is already there is no
  // error.
  std::filesystem::create_directories(to.parent_path(), ec);
  if (ec) return Fail(Errorf("{}{}", kPrefix, ec.message()));
  if (auto written = WriteNewFile(to, response->body); !written) {
    return Fail(Errorf("{}{}", kPrefix, written.error().message()));
  }
  return {};
}

Result<void> UpdaterLauncher::Start(const LockedFile& file, std::string_view line, const VersionInformation& target) {
  auto exe = options_.ExePath();
  if (!exe) return Fail(std::move(exe.error()));
  const std::string install_dir = exe->parent_path().string();
  std::vector<std::string> args{"--appId=" + app_id_, "--installDir=" + install_dir};
  // Only lines other than "main" name an exact build. An updater too old for that option is
  // refused here, before anything is started.
  if (line != "main") {
    if (!KnowsTargetVersion(file.Content())) {
      return Fail(
          Errorf("the updater can't install a {} build: it's older than {}", line, kLowestTargetingUpdater.ToString()));
    }
    args.push_back("--targetVersion=" + target.ToString());
  }
  logger_->Info("Starting the updater", {{"line", std::string(line)}, {"version", target.ToString()}});
  if (auto started = options_.Elevate->StartElevated(file, JoinCommandLine(args), install_dir); !started) {
    return Fail(Wrap(std::move(started.error()), "could not start the updater"));
  }
  return {};
}

}  // namespace kivo::update
