/*
 * Makes a page file that lasts as long as the object owning it: Write checks the folder, picks a
 * random name, creates the file exclusively and copies the text in, and the destructor unlinks the
 * path.
 */
#include "pkg/login/page_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "pkg/base/encoding.h"
#include "pkg/base/folder.h"
#include "pkg/base/random.h"

namespace kivo::login {

namespace {

Error SystemError(std::string_view what, const std::filesystem::path& path) {
  return Errorf("{} {}: {}", what, path.native(), std::strerror(errno));
}

}  // namespace

Result<std::unique_ptr<PageFile>> PageFile::Write(const std::filesystem::path& folder, std::string_view text) {
  if (auto ok = base::CheckPrivateFolder(folder); !ok) return Fail(ok.error());
  // Sixteen random bytes become 32 hex digits in the file name.
  std::array<std::uint8_t, 16> name{};
  if (auto ok = base::SecureRandom(name); !ok) return Fail(ok.error());
  std::filesystem::path path =
      folder / ("kivo-sign-in-" + base::HexEncode(std::span<const std::uint8_t>(name)) + ".html");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("making", path));
  // Owned from here: a failed write leaves no file behind.
  std::unique_ptr<PageFile> page(new PageFile(path));
  for (std::size_t at = 0; at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before the close, which may itself change errno.
      auto err = SystemError("writing", path);
      ::close(fd);
      return Fail(std::move(err));
    }
    // A write may take fewer bytes than offered, so the loop goes on from the first byte not yet
    // written.
    at += static_cast<std::size_t>(n);
  }
  // A late write error can surface here; returning then destroys `page`, which removes the file.
  if (::close(fd) != 0) return Fail(SystemError("writing", path));
  return page;
}

PageFile::~PageFile() { ::unlink(path_.c_str()); }

}  // namespace kivo::login
