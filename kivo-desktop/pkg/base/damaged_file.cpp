#include "pkg/base/damaged_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "pkg/base/file.h"

namespace kivo::base {

namespace {

// Tries `give(aside)` on each free name in turn; `give` fails with EEXIST
// when the name is taken.
template <class Give>
Result<std::filesystem::path> GiveDamagedName(const std::filesystem::path& path, std::string_view what, Give give) {
  constexpr int kTries = 100;
  const std::string stem = path.stem().string(), extension = path.extension().string();
  for (int n = 1; n <= kTries; ++n) {
    const std::string suffix = n == 1 ? ".damaged" : fmt::format(".damaged-{}", n);
    const std::filesystem::path aside = path.parent_path() / (stem + suffix + extension);
    if (give(aside) == 0) return aside;
    if (errno == EEXIST) continue;
    return Fail(Errorf("{} {} aside as {}: {}", what, path.string(), aside.filename().string(), std::strerror(errno)));
  }
  return Fail(Errorf("{} {} aside: {} are set aside already", what, path.string(), kTries));
}

}  // namespace

Result<std::filesystem::path> SetDamagedAside(const std::filesystem::path& path) {
  return GiveDamagedName(path, "setting", [&](const std::filesystem::path& aside) {
    return ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
  });
}

Result<std::filesystem::path> ReplaceDamaged(const std::filesystem::path& path, std::string_view data,
                                             std::string_view tempName) {
  // No AT_SYMLINK_FOLLOW: a link at `path` is linked itself, as a rename would move it.
  auto aside = GiveDamagedName(path, "keeping", [&](const std::filesystem::path& name) {
    return ::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), 0);
  });
  if (!aside) {
    return Fail(Errorf("{} is damaged and can't be set aside ({}): move it away and try again", path.string(),
                       aside.error().message()));
  }
  if (Result<void> written = WriteFileAtomic(path, data, tempName); !written) {
    std::error_code ignored;  // the damaged file is still at `path`
    std::filesystem::remove(*aside, ignored);
    return Fail(std::move(written.error()));
  }
  return aside;
}

}  // namespace kivo::base
