/*
 * Turns free text into a single folder name, creates folder chains and makes ids for stints from
 * the UTC time and random bytes. Different texts can give the same folder name.
 */
#include "pkg/recording/folder.h"

#include <sys/stat.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "pkg/base/encoding.h"
#include "pkg/base/random.h"

namespace kivo::recording {

namespace {

constexpr std::size_t kMaxFolderName = 80;

bool safeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string folderName(std::string_view text) {
  std::string out;
  bool inRun = false;
  for (char c : text) {
    if (safeChar(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      // One underscore stands for a whole run: "a: /b" becomes "a_b".
      out.push_back('_');
      inRun = true;
    }
  }
  // "." and ".." pass the character test but would name the current or parent folder.
  if (out.empty() || out == "." || out == "..") return "_";
  if (out.size() > kMaxFolderName) out.resize(kMaxFolderName);
  return out;
}

Result<void> makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    // EEXIST is also returned for a plain file, so the check after the loop is what rejects a file
    // at the end of the path.
    if (::mkdir(at.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Fail(Errorf("mkdir {}: {}", at.string(), std::strerror(errno)));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return Fail(Errorf("mkdir {}: not a folder", dir.string()));
  return {};
}

Result<std::string> newStintID(base::WallTime now) {
  // Three bytes give six hex digits, which tell apart ids made within the same second; a clash is
  // unlikely, not impossible.
  std::array<std::uint8_t, 3> random{};
  if (auto ok = base::SecureRandom(random); !ok) return std::unexpected(ok.error());
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char prefix[32];
  std::strftime(prefix, sizeof(prefix), "%Y%m%d-%H%M%S-", &utc);
  return std::string(prefix) + base::HexEncode(random);
}

}  // namespace kivo::recording
