#include "pkg/base/damaged_file.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kivo::base {

Result<std::filesystem::path> SetDamagedAside(const std::filesystem::path& path) {
  constexpr int kTries = 100;
  const std::string stem = path.stem().string(), extension = path.extension().string();
  for (int n = 1; n <= kTries; ++n) {
    const std::string suffix = n == 1 ? ".damaged" : fmt::format(".damaged-{}", n);
    const std::filesystem::path aside = path.parent_path() / (stem + suffix + extension);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    return Fail(Errorf("setting {} aside as {}: {}", path.string(), aside.filename().string(), std::strerror(errno)));
  }
  return Fail(Errorf("setting {} aside: {} are set aside already", path.string(), kTries));
}

}  // namespace kivo::base
