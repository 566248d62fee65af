// The process environment as a seam, and the XDG folders read from it, so
// that folder look-ups are tested with temporary homes instead of the real
// user's.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::pathhandler {

// The value of an environment variable, or nothing when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The environment of this process.
Environment ProcessEnvironment();

// $XDG_CONFIG_HOME, else $HOME/.config. Fails when neither gives an absolute
// folder.
Result<std::filesystem::path> ConfigHome(const Environment& env);

// $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::filesystem::path> DataHome(const Environment& env);

// The user's documents folder as xdg-user-dir reports it: XDG_DOCUMENTS_DIR
// from $XDG_CONFIG_HOME/user-dirs.dirs, else from the environment, else
// $HOME/Documents.
Result<std::filesystem::path> DocumentsDir(const Environment& env);

}  // namespace kivo::pathhandler
