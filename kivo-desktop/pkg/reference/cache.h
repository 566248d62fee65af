// Downloaded comparison laps kept on disk, one file per lap id, exactly the
// bytes downloaded. Only ids of letters, digits and '-' (1 to 64) name a
// file, so an id from the server never reaches outside the folder. Files
// unused for 120 days go after the next successful Put. Safe from several
// tasks: a file is replaced whole by a move, the last one wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace kivo::reference {

// The largest lap kept or read back; a download is cut off there too.
inline constexpr std::size_t kMaxLapBytes = std::size_t{64} << 20;

class Cache {
 public:
  // `clock` dates each use and the prune; RealClock() when null.
  explicit Cache(std::filesystem::path dir, base::Clock* clock = nullptr);

  static bool UsableId(std::string_view id);

  // The bytes, and the file dated as just used; none when the id is not
  // usable or the file can't be read.
  std::optional<std::vector<std::uint8_t>> Get(std::string_view id) const;
  // Fails with "unexpected lap id \"…\"" for an id that is not usable.
  Result<void> Put(std::string_view id, std::span<const std::uint8_t> bytes) const;
  // Ignores every failure; an unusable id deletes nothing.
  void Remove(std::string_view id) const;

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path File(std::string_view id) const;
  void Prune() const;

  std::filesystem::path dir_;
  base::Clock* clock_;
};

}  // namespace kivo::reference
