#include "pkg/base/damaged_file.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/base/bytes.h"
#include "pkg/base/file.h"

namespace kivo::base {

Result<std::string> ReadChoicesFile(const std::filesystem::path& path, std::size_t limit) {
  auto file = File::OpenRead(path);
  if (!file) {
    if (Is(file.error(), kNotFound)) return Fail(Wrap(kNotFound, fmt::format("read {}", path.string())));
    return Fail(std::move(file.error()));
  }
  auto size = file->Size();
  if (!size) return Fail(std::move(size.error()));
  const auto too_large = [&](std::uint64_t bytes) {
    return Fail(Error(fmt::format("{} holds {} bytes, {} at most: {}", path.filename().string(), bytes, limit,
                                  kChoicesTooLarge.message()))
                    .WithCause(kChoicesTooLarge));
  };
  if (*size > limit) return too_large(*size);
  // One byte more than the bound tells a file that grew meanwhile.
  std::string content(limit + 1, '\0');
  auto n = file->ReadAt(0, AsWritableBytes(content));
  if (!n) return Fail(std::move(n.error()));
  if (*n > limit) return too_large(*n);
  content.resize(*n);
  return content;
}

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
