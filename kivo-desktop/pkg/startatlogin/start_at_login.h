// Starts the desktop program when the user logs in. The platform's Run value
// is an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<value name>.desktop,
// whose Exec is the running program's path. The object holds nothing but its
// configuration; concurrent calls each work on the file themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/pathhandler/environment.h"

namespace kivo::startatlogin {

struct Config {
  // The entry's name; empty means the program file's name up to its first
  // point. Start-up passes the app id.
  std::string RegistryKey;
};

// Where the program file is and where the user's folders are.
struct Platform {
  std::function<Result<std::filesystem::path>()> executablePath;
  pathhandler::Environment env;
};

// The running program (/proc/self/exe) and this process's environment.
Platform SystemPlatform();

class StartAtLogin {
 public:
  explicit StartAtLogin(Config config, Platform platform = SystemPlatform());

  // On writes the entry for the running program, replacing an earlier one,
  // and fails for a program no launcher can start (a '%' in its path, or a
  // path that is not UTF-8); off deletes the entry, and fails when there is
  // none. On failure the entry is
  // as it was and the error is one of "failed to get executable path: %s",
  // "failed to open registry key: %s", "failed to set registry value: %s",
  // "failed to delete registry value: %s".
  Result<void> SetStartAtLogin(bool on) const;

  // Whether an entry starts exactly this program. A missing or unreadable
  // entry is no, without an error.
  Result<bool> IsStartAtLogin() const;

 private:
  struct Entry {
    std::filesystem::path file;
    std::string name;
    std::filesystem::path program;
  };
  Result<Entry> FindEntry() const;
  // The autostart folder, created when `create`.
  Result<void> OpenFolder(const Entry& entry, bool create) const;

  Config options_;
  Platform platform_;
};

// The object start-up shares with the settings handler.
inline std::shared_ptr<StartAtLogin> New(Config config) { return std::make_shared<StartAtLogin>(std::move(config)); }

// The Exec value that starts `program` with no arguments: the path in double
// quotes, quoted and escaped as the Desktop Entry format requires (for a path
// without '%').
std::string ExecValue(const std::filesystem::path& program);

}  // namespace kivo::startatlogin
