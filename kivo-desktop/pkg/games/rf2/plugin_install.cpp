/*
 * Locates the game through Steam's library list, puts the plug-in file in its folder and keeps the
 * plug-in enabled in the game's JSON settings. A Steam folder chosen from the candidates goes to
 * FindGame, whose GamePaths both EnsurePlugin and CheckPluginVariables take. These two open the
 * target's folder first and then read and write by file name within that handle. Failures come
 * back as results, and no state is kept between calls.
 */
#include "pkg/games/rf2/plugin_install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/file.h"
#include "pkg/base/folder.h"
#include "pkg/base/json.h"
#include "pkg/games/rf2/vdf.h"

namespace kivo::rf2 {

namespace {

constexpr std::uint64_t kMaxVdfSize = 16 << 20;
const std::string kEntryKey = "kivoRf2Plugin.dll";

Error PathError(std::string_view what, const std::filesystem::path& path, const std::error_code& ec) {
  return Errorf("{} {}: {}", what, base::Quote(path.string()), ec.message());
}

// Steam writes absolute folders; anything that could lead elsewhere is passed over.
bool UsableLibrary(const std::string& path) {
  // "/mnt/games" passes, while "games" and "/mnt/../games" do not.
  const std::filesystem::path p(path);
  if (!p.is_absolute()) return false;
  for (const auto& element : p.relative_path()) {
    if (element == "." || element == "..") return false;
  }
  return true;
}

// Numbers are kept as 64-bit floating point, as the settings file's other
// readers take them, so they come out in their shortest form.
void NumbersAsDoubles(nlohmann::json& value) {
  if (value.is_number()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& child : value) NumbersAsDoubles(child);
  }
}

// The folder of `path`, a file below the game folder, opened without
// following a link below the game folder: a link planted there could send the
// writes anywhere the user can write.
Result<base::File> FolderOf(const GamePaths& game, const std::filesystem::path& path, bool create) {
  // The comparison is on the text of the paths alone: "/g/UserData/player" against "/g" gives
  // "UserData/player", and a path outside gives one that starts with "..".
  const std::filesystem::path relative = path.parent_path().lexically_relative(game.game);
  if (relative.empty() || *relative.begin() == "..") {
    return Fail(Errorf("{} is not below the game folder", base::Quote(path.string())));
  }
  auto folder = base::OpenFolderBelow(game.game, relative, create);
  if (!folder) return Fail(Wrap(std::move(folder.error()), fmt::format("open {}", path.string())));
  return folder;
}

// The document must be an object. Other plug-ins' entries and unlisted fields of this entry are
// kept, while the fields below are overwritten whatever they held.
Result<void> SetPluginVariables(const base::File& folder, const std::string& name, nlohmann::json document) {
  nlohmann::json entry =
      document.contains(kEntryKey) && document[kEntryKey].is_object() ? document[kEntryKey] : nlohmann::json::object();
  // The leading space is part of the key, and CheckPluginVariables looks it up with the same
  // spelling.
  entry[" Enabled"] = 1;
  entry["DebugISIInternals"] = 0;
  entry["DebugOutputLevel"] = 0;
  entry["DebugOutputSource"] = 1;
  entry["DedicatedServerMapGlobally"] = 0;
  entry["EnableDirectMemoryAccess"] = 0;
  entry["EnableHWControlInput"] = 1;
  entry["EnableRulesControlInput"] = 0;
  entry["EnableWeatherControlInput"] = 0;
  entry["UnsubscribedBuffersMask"] = 160;
  document[kEntryKey] = std::move(entry);
  // Runs after the entry is put in, so the integers set above are converted with the rest of the
  // document.
  NumbersAsDoubles(document);
  return base::WriteFileAtomicAt(folder, name, base::DumpHtmlSafeIndented(document, 2), name + ".new");
}

}  // namespace

std::vector<std::filesystem::path> DefaultSteamFolders() {
  const char* home = std::getenv("HOME");
  // With no home folder the list is empty, and SteamInstallPath then fails with kSteamNotFound.
  if (home == nullptr || *home == '\0') return {};
  const std::filesystem::path h(home);
  return {h / ".steam/steam", h / ".local/share/Steam"};
}

Result<std::filesystem::path> SteamInstallPath(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& folder : candidates) {
    std::error_code ec;
    // The error code form does not throw on a folder that cannot be examined: it counts as absent
    // and the next candidate is tried. The first match wins, so the order of candidates is their
    // priority.
    if (std::filesystem::is_directory(folder, ec)) return folder;
  }
  return Fail(kSteamNotFound);
}

Result<GamePaths> FindGame(const std::filesystem::path& steam) {
  const std::filesystem::path list = steam / "steamapps" / "libraryfolders.vdf";
  auto file = base::File::OpenRead(list);
  if (!file) return Fail(std::move(file.error()));
  auto size = file->Size();
  if (!size) return Fail(std::move(size.error()));
  // Checked before the read, so that an oversized list is not loaded into memory. The limit is 16
  // * 1,048,576 = 16,777,216 bytes.
  if (*size > kMaxVdfSize) return Fail(Errorf("{} is larger than {} bytes", base::Quote(list.string()), kMaxVdfSize));
  auto text = base::ReadFile(list);
  if (!text) return Fail(std::move(text.error()));
  auto vdf = ParseVdf(*text);
  if (!vdf) return Fail(std::move(vdf.error()));
  const VdfNode* folders = vdf->Map("libraryfolders");
  if (folders == nullptr) return Fail("could not read library folders");
  for (const auto& [key, library] : folders->entries) {
    if (!library.is_map) continue;
    const VdfNode* apps = library.Map("apps");
    const std::string* path = library.Text("path");
    // The library must both list the app and give its path. One that falls short, or whose path is
    // unusable, is skipped and the search goes on, so kGameNotFound means that none qualified.
    if (apps == nullptr || !apps->entries.contains(std::string(kAppId)) || path == nullptr) continue;
    if (!UsableLibrary(*path)) continue;
    // These paths are built from the list alone, without a look at whether the game's folder
    // exists.
    GamePaths paths;
    paths.game = std::filesystem::path(*path) / "steamapps" / "common" / "Le Mans Ultimate";
    paths.plugin = paths.game / "Plugins" / std::string(kPluginFileName);
    paths.settings = paths.game / "UserData" / "player" / "CustomPluginVariables.JSON";
    return paths;
  }
  return Fail(kGameNotFound);
}

// True means the file was written, false that the same bytes were already there and nothing was
// touched.
Result<bool> EnsurePlugin(const GamePaths& game, std::string_view bytes) {
  auto folder = FolderOf(game, game.plugin, true);
  if (!folder) return Fail(std::move(folder.error()));
  const std::string name = game.plugin.filename().string();
  auto existing = base::ReadFileAt(*folder, name);
  if (existing && *existing == bytes) return false;
  // Only a missing file may be created. Any other read error stops here, before the folder's mode
  // or the file is changed.
  if (!existing && !Is(existing.error(), base::kNotFound)) return Fail(std::move(existing.error()));
  // Set through the open descriptor, so the mode goes to the folder that was opened even if the
  // path has come to name another. 0755 lets the owner write and everyone list and enter.
  if (::fchmod(folder->Descriptor(), 0755) != 0) {
    return Fail(
        PathError("set the mode of", game.plugin.parent_path(), std::error_code(errno, std::generic_category())));
  }
  if (auto ok = base::WriteFileAtomicAt(*folder, name, bytes, name + ".new"); !ok) return Fail(std::move(ok.error()));
  return true;
}

// Writes only when the JSON is unreadable, the entry is missing or its enabled field is a number
// other than 1. A missing settings file or folder is returned as an error, not created.
Result<void> CheckPluginVariables(const GamePaths& game) {
  auto folder = FolderOf(game, game.settings, false);
  if (!folder) return Fail(std::move(folder.error()));
  const std::string name = game.settings.filename().string();
  auto text = base::ReadFileAt(*folder, name);
  if (!text) return Fail(std::move(text.error()));
  auto document = base::ParseJson(*text);
  // A document too deep to read is the game's or another plug-in's: left alone.
  if (!document && Is(document.error(), base::kNestedTooDeep)) {
    return Fail(Wrap(std::move(document.error()), "could not read plugin variables"));
  }
  if (!document) {
    // Only JSON that cannot be read at all is replaced; keep what was there.
    if (!text->empty()) {
      const std::string backup = name + ".bak";
      // The backup comes before the replacement, and its failure ends the call with the settings
      // file still as it was.
      if (auto ok = base::WriteFileAtomicAt(*folder, backup, *text, backup + ".new"); !ok) return ok;
    }
    return SetPluginVariables(*folder, name, nlohmann::json::object());
  }
  // Readable JSON of an unexpected shape is reported and left unchanged, here and in the two
  // checks below.
  if (!document->is_object()) return Fail("could not read plugin variables: the top level is not an object");
  auto entry = document->find(kEntryKey);
  if (entry == document->end()) return SetPluginVariables(*folder, name, std::move(*document));
  if (!entry->is_object()) return Fail("could not read plugin variables entry");
  auto enabled = entry->find(" Enabled");
  if (enabled == entry->end() || !enabled->is_number()) return Fail("could not read plugin variables enabled field");
  // Compared as a double, so 1 and 1.0 both count as enabled, and the entry's other fields then
  // stay as they are. A 0 has the full set of fields written again.
  if (enabled->get<double>() != 1) return SetPluginVariables(*folder, name, std::move(*document));
  return {};
}

}  // namespace kivo::rf2
