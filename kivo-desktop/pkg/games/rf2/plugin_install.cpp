#include "pkg/games/rf2/plugin_install.h"

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "pkg/base/file.h"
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

Result<void> SetPluginVariables(const std::filesystem::path& path, nlohmann::json document) {
  nlohmann::json entry =
      document.contains(kEntryKey) && document[kEntryKey].is_object() ? document[kEntryKey] : nlohmann::json::object();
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
  NumbersAsDoubles(document);
  const std::string text = base::DumpHtmlSafeIndented(document, 2);
  return base::WriteFileInPlace(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0644);
}

}  // namespace

std::vector<std::filesystem::path> DefaultSteamFolders() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  const std::filesystem::path h(home);
  return {h / ".steam/steam", h / ".local/share/Steam"};
}

Result<std::filesystem::path> SteamInstallPath(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& folder : candidates) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return folder;
  }
  return Fail("could not read Steam's install path: no Steam folder");
}

Result<GamePaths> FindGame(const std::filesystem::path& steam) {
  const std::filesystem::path list = steam / "steamapps" / "libraryfolders.vdf";
  auto file = base::File::OpenRead(list);
  if (!file) return Fail(std::move(file.error()));
  auto size = file->Size();
  if (!size) return Fail(std::move(size.error()));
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
    if (apps == nullptr || !apps->entries.contains(std::string(kAppId)) || path == nullptr) continue;
    if (!UsableLibrary(*path)) continue;
    GamePaths paths;
    paths.game = std::filesystem::path(*path) / "steamapps" / "common" / "Le Mans Ultimate";
    paths.plugin = paths.game / "Plugins" / std::string(kPluginFileName);
    paths.settings = paths.game / "UserData" / "player" / "CustomPluginVariables.JSON";
    return paths;
  }
  return Fail(kGameNotFound);
}

Result<bool> EnsurePlugin(const std::filesystem::path& path, std::string_view bytes) {
  auto existing = base::ReadFile(path);
  if (existing && *existing == bytes) return false;
  if (!existing && !Is(existing.error(), base::kNotFound)) return Fail(std::move(existing.error()));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Fail(PathError("create", path.parent_path(), ec));
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms(0755), ec);
  if (auto ok = base::WriteFileAtomic(path, bytes, path.filename().string() + ".new"); !ok) {
    return Fail(std::move(ok.error()));
  }
  return true;
}

Result<void> CheckPluginVariables(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return Fail(std::move(text.error()));
  auto document = base::ParseJson(*text);
  if (!document) {
    // Only JSON that cannot be read at all is replaced; keep what was there.
    if (!text->empty()) {
      const std::filesystem::path backup = path.string() + ".bak";
      if (auto ok = base::WriteFileAtomic(backup, *text, backup.filename().string() + ".new"); !ok) return ok;
    }
    return SetPluginVariables(path, nlohmann::json::object());
  }
  if (!document->is_object()) return Fail("could not read plugin variables: the top level is not an object");
  auto entry = document->find(kEntryKey);
  if (entry == document->end()) return SetPluginVariables(path, std::move(*document));
  if (!entry->is_object()) return Fail("could not read plugin variables entry");
  auto enabled = entry->find(" Enabled");
  if (enabled == entry->end() || !enabled->is_number()) return Fail("could not read plugin variables enabled field");
  if (enabled->get<double>() != 1) return SetPluginVariables(path, std::move(*document));
  return {};
}

}  // namespace kivo::rf2
