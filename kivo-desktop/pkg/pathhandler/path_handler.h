// The user's folders the desktop program works in, found and created once at
// start-up and only read afterwards: any thread may read a PathHandler
// without a lock.
//
// On this platform the documents folder is the XDG documents directory and
// the user cache folder, which holds lasting data (settings, recordings,
// ledgers), is $XDG_DATA_HOME; the config folder is $XDG_CONFIG_HOME.
#pragma once

#include <filesystem>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/pathhandler/environment.h"

namespace kivo::pathhandler {

class PathHandler {
 public:
  PathHandler() = default;

  // The user's documents folder, cleaned.
  const std::filesystem::path& GetDocumentsPath() const { return documentsPath_; }
  // The documents folder joined with the app name; holds the log files.
  const std::filesystem::path& GetAppDocumentsPath() const { return appDocumentsPath_; }
  // The user's cache folder.
  const std::filesystem::path& GetCachePath() const { return cachePath_; }
  // The cache folder joined with the company name and the app id; holds the
  // program's own data.
  const std::filesystem::path& GetAppCachePath() const { return appCachePath_; }
  // The user's configuration folder: looked up, never created.
  const std::filesystem::path& GetConfigPath() const { return configPath_; }

 private:
  friend Result<PathHandler> NewPathHandler(std::string_view, std::string_view, std::string_view, const Environment&);

  std::filesystem::path documentsPath_;
  std::filesystem::path appDocumentsPath_;
  std::filesystem::path cachePath_;
  std::filesystem::path appCachePath_;
  std::filesystem::path configPath_;
};

// Finds the folders and creates the app documents and app cache folders with
// any missing parents; existing folders are left as they are. Stops at the
// first failure and returns the platform's error; start-up treats it as fatal.
Result<PathHandler> NewPathHandler(std::string_view company, std::string_view appName, std::string_view appId,
                                   const Environment& env = ProcessEnvironment());

}  // namespace kivo::pathhandler
