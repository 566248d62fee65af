// Installing the game plug-in into Le Mans Ultimate's folder, found through
// Steam's library list, and enabling it in the game's plug-in settings file.
// Runs on the game handler's poll task while the game is not running.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace kivo::rf2 {

inline constexpr Sentinel kGameNotFound{"could not find Le Mans Ultimate install path"};
// No Steam here, so no game to install into.
inline constexpr Sentinel kSteamNotFound{"could not read Steam's install path: no Steam folder"};
inline constexpr std::string_view kAppId = "2399420";
inline constexpr std::string_view kPluginFileName = "kivoRf2Plugin.dll";

struct GamePaths {
  std::filesystem::path game;      // <library>/steamapps/common/Le Mans Ultimate
  std::filesystem::path plugin;    // <game>/Plugins/kivoRf2Plugin.dll
  std::filesystem::path settings;  // <game>/UserData/player/CustomPluginVariables.JSON
};

// Where Steam lives: the first of the folders that exists (Linux Steam's
// ~/.steam/steam and ~/.local/share/Steam stand for the install path
// Windows keeps in the registry); kSteamNotFound when none does.
Result<std::filesystem::path> SteamInstallPath(const std::vector<std::filesystem::path>& candidates);
// The user's Steam folders in the order they are tried.
std::vector<std::filesystem::path> DefaultSteamFolders();

// The game's folders from Steam's steamapps/libraryfolders.vdf: the first
// library holding the game's app whose path is an absolute folder without
// "." or ".." elements; kGameNotFound when there is none.
Result<GamePaths> FindGame(const std::filesystem::path& steam);

// Links below the game folder are never followed (base::kIsLink): the game's
// folders may be writable by others, and a planted link would redirect the
// writes. Every file is written through a temporary name and a rename.

// Writes `bytes` to `game.plugin` (through "<name>.new" and a rename) unless
// the file already holds exactly them; true when it wrote. Missing folders
// are made, and the plug-in folder gets mode 0755.
Result<bool> EnsurePlugin(const GamePaths& game, std::string_view bytes);

// Makes sure `game.settings` enables the plug-in, rewriting it when not.
// A file that is not JSON at all is replaced by one holding only the
// plug-in's entry; when it had content, that is kept as "<name>.bak" first.
Result<void> CheckPluginVariables(const GamePaths& game);

}  // namespace kivo::rf2
