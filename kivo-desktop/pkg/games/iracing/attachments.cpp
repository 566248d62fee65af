/*
 * Gathers the files that go with a recording from the sim's folders under Documents. AttachedFiles
 * takes one setup record from Setup, then LapFiles appends at most two lap files; a setup that
 * fails is logged and doesn't hold back the lap files. Stored names come from SHA-256 digests, of
 * the filtered setup tree for a setup and of the bytes for a lap file, so the same content gets
 * the same name again.
 */
#include "pkg/games/iracing/attachments.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "pkg/base/file.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"

namespace kivo::iracing {

namespace {

std::string Hex(const std::array<std::uint8_t, 32>& digest) {
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string Replace(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// LastTemps is matched as a prefix, so any longer key that begins with it goes too.
bool Dropped(std::string_view key, bool comparison) {
  return comparison && (key == "LastHotPressure" || key == "TreadRemaining" || key.starts_with("LastTemps"));
}

// Rebuilds the tree without the dropped keys, at every depth and inside arrays. UpdateCount goes
// only from the outermost object, in both modes; a deeper key of that name stays.
irsdk::Any Filter(const irsdk::Any& value, bool comparison, bool top) {
  if (value.is_object()) {
    irsdk::Any out = irsdk::Any::object();
    for (const auto& [key, child] : value.items()) {
      if ((top && key == "UpdateCount") || Dropped(key, comparison)) continue;
      out[key] = Filter(child, comparison, false);
    }
    return out;
  }
  if (value.is_array()) {
    irsdk::Any out = irsdk::Any::array();
    for (const auto& child : value) out.push_back(Filter(child, comparison, false));
    return out;
  }
  return value;
}

// Windows takes a device name as the device even with an extension, in any case of letters, so
// only the upper-cased part before the first dot counts: "nul .sto" becomes "NUL" and is refused,
// while "COM10" has five characters and passes.
bool Reserved(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// A single folder or file name: no separator of either platform.
bool IsPlainName(std::string_view name) {
  // The length is given because the literal holds a NUL, which would otherwise end the set after
  // the two separators.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool PlainOrWarn(std::string_view name, std::string_view field, base::Logger& logger) {
  if (IsPlainName(name)) return true;
  logger.Warn("A name in the session info isn't a plain file name",
              {{"field", std::string(field)}, {"name", std::string(name)}});
  return false;
}

// The file's bytes; nothing when it cannot be opened (missing, not
// accessible), an error when it breaks off while being read.
Result<std::optional<std::vector<std::uint8_t>>> ReadIfThere(const std::filesystem::path& path) {
  auto file = base::File::OpenRead(path);
  if (!file) return std::optional<std::vector<std::uint8_t>>();
  auto size = file->Size();
  if (!size) return Fail(std::move(size.error()));
  std::vector<std::uint8_t> data(*size);
  auto read = file->ReadAt(0, data);
  if (!read) return Fail(std::move(read.error()));
  // A read may return fewer bytes than the size asked for; the cut keeps the unread zeros out of
  // the data and its hash.
  data.resize(*read);
  return std::optional(std::move(data));
}

Result<recording::AttachedFile> Setup(const irsdk::SessionInfo& info, const irsdk::Driver& player,
                                      const std::filesystem::path& documents, base::Logger& logger) {
  const irsdk::DriverInfo& driver = info.DriverInfo;
  recording::AttachedFile setup;
  const std::string name = Replace(driver.DriverSetupName, '\\', '/');
  // "a/b.sto" is shown as "b.sto". Without a slash rfind gives npos, and adding 1 wraps to 0, so
  // the whole name stays.
  setup.DisplayName = name.substr(name.rfind('/') + 1);

  // A backslash in CarPath becomes a space, so the car's folder is one path element below setups.
  const std::string car_folder = Replace(player.CarPath, '\\', ' ');
  if (!PlainOrWarn(car_folder, "CarPath", logger)) return setup;
  const std::filesystem::path folder = documents / "iRacing" / "setups" / car_folder;
  std::optional<std::filesystem::path> path;
  // A modified setup is looked for as -Current- whatever its name. An unmodified one is looked for
  // by name only when its load type is "user"; for other types the path stays empty and the record
  // carries just the display name.
  if (driver.DriverSetupIsModified != 0) {
    path = folder / "-Current-";
  } else if (driver.DriverSetupLoadTypeName == "user") {
    const std::filesystem::path relative(Replace(name, '/', std::filesystem::path::preferred_separator));
    if (IsLocalPath(relative)) {
      path = folder / relative;
    } else {
      logger.Warn("The setup's name isn't a file in the car's setups folder", {{"name", driver.DriverSetupName}});
    }
  }
  if (!path) return setup;

  auto data = ReadIfThere(*path);
  if (!data) return Fail(std::move(data.error()));
  // A file that can't be opened still leaves the name-only record, whereas one that breaks off
  // while being read fails the whole setup.
  if (!*data) {
    logger.Warn("Could not find setup", {{"path", path->string()}});
    return setup;
  }
  auto full = SetupJson(info.CarSetup, false);
  if (!full) return Fail(std::move(full.error()));
  auto comparison = SetupJson(info.CarSetup, true);
  if (!comparison) return Fail(std::move(comparison.error()));
  setup.Type = 1;
  // The name hashes the comparison tree while SetupData keeps the full one, so two setups of one
  // car that differ only in TreadRemaining share a name but keep their own values.
  setup.Name = fmt::format("{}_{}.sto", player.CarID, Hex(base::Sha256(*comparison)));
  setup.SetupData = std::move(*full);
  setup.Data = std::move(**data);
  return setup;
}

void LapFiles(const irsdk::SessionInfo& info, const irsdk::Driver& player, const std::filesystem::path& documents,
              base::WallTime recorded_at, base::Logger& logger, std::vector<recording::AttachedFile>& out) {
  // Both names are checked before a path is built, and one bad name skips both lap files.
  if (!PlainOrWarn(info.WeekendInfo.TrackName, "TrackName", logger) ||
      !PlainOrWarn(player.CarPath, "CarPath", logger)) {
    return;
  }
  const std::filesystem::path folder = documents / "iRacing" / "lapfiles" / info.WeekendInfo.TrackName;
  for (std::string_view extension : {".blap", ".olap"}) {
    // The user id is padded to six digits, 1234 giving "001234_" before the car's path.
    const std::string name = fmt::format("{:06}_{}{}", player.UserID, player.CarPath, extension);
    const std::filesystem::path path = folder / name;
    std::error_code ec;
    const auto modified = std::filesystem::last_write_time(path, ec);
    // With the error code a missing file doesn't throw; it just skips this extension.
    if (ec) continue;
    // The file clock may count from another epoch than the wall clock, so the time is converted
    // before the two are compared.
    const auto modified_wall = std::chrono::file_clock::to_sys(modified);
    if (modified_wall < recorded_at) continue;
    auto data = ReadIfThere(path);
    if (!data || !*data) continue;
    recording::AttachedFile lap;
    lap.Type = 2;
    const std::string_view bytes(reinterpret_cast<const char*>((*data)->data()), (*data)->size());
    lap.Name = Hex(base::Sha256(bytes)) + std::string(extension);
    lap.DisplayName = name;
    lap.Data = std::move(**data);
    out.push_back(std::move(lap));
  }
}

}  // namespace

Result<std::string> SetupJson(const irsdk::Any& car_setup, bool comparison) {
  // Building or writing the JSON can throw; the caller gets that as an error result.
  try {
    return base::CanonicalJson(Filter(car_setup, comparison, true));
  } catch (const std::exception& e) {
    return Fail(Errorf("setup JSON: {}", e.what()));
  }
}

bool IsLocalPath(const std::filesystem::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  for (const auto& element : path) {
    const std::string text = element.string();
    // A trailing separator gives an empty last element, so "setups/" is refused. The backslash is
    // checked because it separates nothing on some platforms and would stay hidden inside an
    // element.
    if (text.empty() || text == "." || text == ".." || text.find('\\') != std::string::npos || Reserved(text)) {
      return false;
    }
  }
  return true;
}

std::vector<recording::AttachedFile> AttachedFiles(const irsdk::SessionInfo& info, const irsdk::Driver* player,
                                                   const std::filesystem::path& documents, base::WallTime recorded_at,
                                                   base::Logger& logger) {
  std::vector<recording::AttachedFile> files;
  if (player == nullptr || documents.empty()) return files;
  if (auto setup = Setup(info, *player, documents, logger)) {
    files.push_back(std::move(*setup));
  } else {
    logger.Warn("Could not read the setup", {{"error", setup.error().message()}});
  }
  LapFiles(info, *player, documents, recorded_at, logger, files);
  return files;
}

}  // namespace kivo::iracing
