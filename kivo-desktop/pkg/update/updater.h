// The updater launcher: makes sure a current, genuine updater program is in
// the app cache folder (downloading it from the updates service when not),
// and starts it elevated to install the target version. One launch at a time.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "build_config.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/domains/manager.h"
#include "pkg/httpclient/client.h"
#include "pkg/update/authenticode.h"
#include "pkg/update/elevate.h"
#include "pkg/update/locked_file.h"
#include "pkg/update/version.h"

namespace kivo::update {

// Closes the updater file once the program has quit.
using Release = std::function<void()>;
// (context, line, target version) → the release of a started updater.
using LaunchFunc = std::function<Result<Release>(const Context&, std::string_view, const VersionInformation&)>;

// The lowest updater version that takes --targetVersion.
inline constexpr VersionInformation kLowestTargetingUpdater{0, 1, 1, 23};

struct UpdaterOptions {
  // ShortClient() and TransferClient() when null.
  const httpclient::Client* ShortClient = nullptr;
  const httpclient::Client* TransferClient = nullptr;
  TrustStore Trust;
  std::string Signer{build::kUpdaterSigner};
  // SystemElevator() when null.
  std::shared_ptr<Elevator> Elevate;
  // The running program file; /proc/self/exe when empty.
  std::function<Result<std::filesystem::path>()> ExePath;
};

class UpdaterLauncher {
 public:
  UpdaterLauncher(domains::Manager domains, std::string app_id, std::filesystem::path cache_path,
                  UpdaterOptions options, std::shared_ptr<base::Logger> logger);

  // Starts the updater, fetching it first when needed; `ctx` ends the fetch.
  // While a launch runs, and after one succeeded until its release, another
  // launch fails.
  Result<Release> Launch(const Context& ctx, std::string_view line, const VersionInformation& target);

  // The verified updater at `path`, or why it is not one of ours.
  Result<LockedFile> OpenVerified(const std::filesystem::path& path) const;
  // Whether the file at `path` should be replaced by the service's latest updater.
  bool NeedsDownload(const Context& ctx, const std::filesystem::path& path) const;

 private:
  Result<LockedFile> Obtain(const Context& ctx);
  Result<LockedFile> DownloadVerified(const Context& ctx, const std::filesystem::path& temp);
  Result<VersionInformation> LatestUpdater(const Context& ctx, std::string_view error_prefix) const;
  Result<void> Download(const Context& ctx, const std::filesystem::path& to) const;
  Result<void> Start(const LockedFile& file, std::string_view line, const VersionInformation& target);

  domains::Manager domains_;
  std::string app_id_;
  std::filesystem::path cache_path_;
  UpdaterOptions options_;
  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kivo::update
