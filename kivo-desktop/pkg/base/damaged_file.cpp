#include "pkg/base/damaged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/bytes.h"
#include "pkg/base/file.h"

namespace kivo::base {
namespace {

// Whether `copy` is already a kept copy of these very bytes: a file that keeps
// failing to read at each start is kept once, not once a start. Opened without
// following a link or waiting on what someone planted.
bool HoldsAlready(const std::filesystem::path& copy, std::string_view content) {
  const int fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  File file = File::Adopt(fd, copy.string());
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid() ||
      static_cast<std::uint64_t>(info.st_size) != content.size()) {
    return false;
  }
  std::vector<std::uint8_t> held(content.size());
  auto read = file.ReadAt(0, held);
  return read && *read == content.size() &&
         std::equal(held.begin(), held.end(), content.begin(), content.end(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

}  // namespace

Result<std::filesystem::path> KeepDamagedCopy(const std::filesystem::path& path, std::string_view content) {
  constexpr int kTries = 100;
  const std::string stem = path.stem().string(), extension = path.extension().string();
  for (int n = 1; n <= kTries; ++n) {
    const std::string suffix = n == 1 ? ".damaged" : fmt::format(".damaged-{}", n);
    std::filesystem::path copy = path.parent_path() / (stem + suffix + extension);
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int err = errno;
    if (fd < 0 && err == EEXIST) {
      if (HoldsAlready(copy, content)) return copy;
      continue;
    }
    if (fd < 0) return Fail(Errorf("keeping a copy of {} as {}: {}", path.string(), copy.string(), std::strerror(err)));
    File file = File::Adopt(fd, copy.string());
    auto written = file.Write(AsBytes(content));
    if (written) written = file.Sync();
    if (written) written = file.Close();
    if (!written) {
      ::unlink(copy.c_str());
      return Fail(Wrap(std::move(written.error()), "keeping a copy of " + path.string()));
    }
    return copy;
  }
  return Fail(Errorf("keeping a copy of {}: {} copies are kept already", path.string(), kTries));
}

}  // namespace kivo::base
