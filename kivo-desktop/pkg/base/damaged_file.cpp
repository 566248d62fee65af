#include "pkg/base/damaged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/base/bytes.h"
#include "pkg/base/file.h"

namespace kivo::base {

Result<std::filesystem::path> KeepDamagedCopy(const std::filesystem::path& path, std::string_view content) {
  constexpr int kTries = 100;
  const std::string stem = path.stem().string(), extension = path.extension().string();
  for (int n = 1; n <= kTries; ++n) {
    const std::string suffix = n == 1 ? ".damaged" : fmt::format(".damaged-{}", n);
    std::filesystem::path copy = path.parent_path() / (stem + suffix + extension);
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int err = errno;
    if (fd < 0 && err == EEXIST) continue;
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
