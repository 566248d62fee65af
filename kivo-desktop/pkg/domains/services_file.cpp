/*
 * Decides once per run which web services the program talks to. RunServices caches what
 * FromEnvironment picks: the built-in URLs, or in builds with run overrides the file named by
 * KIVO_SERVICES_FILE. ReadServicesFile loads that file through ReadOwned and puts the CA it names
 * through the same ownership checks in OpenOwned. The syntax of the URLs is left to
 * Manager::Parse.
 */
#include "pkg/domains/services_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_config.h"
#include "pkg/base/file.h"

namespace kivo::domains {
namespace {

constexpr std::uint64_t kMaxFileSize = 64 * 1024;

// The file opened without following a link, once it is known to be ours.
Result<base::File> OpenOwned(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open of a FIFO
  // without a writer from hanging before the file type is checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path.string(), std::strerror(errno)));
  base::File file = base::File::Adopt(fd, path.string());
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // later even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Fail(Errorf("stat {}: {}", path.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{}: not a regular file", path.string()));
  if (st.st_uid != ::geteuid()) return Fail(Errorf("{}: owned by another user", path.string()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fail(Errorf("{}: writable by others", path.string()));
  return file;
}

Result<std::string> ReadOwned(const std::filesystem::path& path) {
  auto file = OpenOwned(path);
  if (!file) return Fail(file.error());
  auto size = file->Size();
  if (!size) return Fail(size.error());
  // Checked before the buffer is allocated; exactly 65536 bytes still pass.
  if (*size > kMaxFileSize) return Fail(Errorf("{}: larger than {} bytes", path.string(), kMaxFileSize));
  std::string text(static_cast<std::size_t>(*size), '\0');
  auto read = file->ReadAt(0, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (!read) return Fail(read.error());
  // The read may give fewer bytes than the size promised; the unread tail must not reach the JSON
  // decoder as zero bytes.
  text.resize(*read);
  return text;
}

Services FromEnvironment() {
  // Without run overrides the environment is not even looked at.
  if constexpr (!build::kRunOverrides) return {BuiltInUrls(), {}};
  const char* path = std::getenv("KIVO_SERVICES_FILE");
  if (path == nullptr || *path == '\0') return {BuiltInUrls(), {}};
  auto services = ReadServicesFile(path);
  if (!services) {
    std::fprintf(stderr, "KIVO_SERVICES_FILE: %s\n", services.error().message().c_str());
    std::exit(2);
  }
  return std::move(*services);
}

}  // namespace

Result<Services> ReadServicesFile(const std::filesystem::path& path) {
  auto text = ReadOwned(path);
  if (!text) return Fail(text.error());
  auto record = base::DecodeJson<ServicesFile>(*text);
  if (!record) return Fail(Wrap(record.error(), path.string()));
  for (const std::string* field :
       {&record->Auth, &record->User, &record->Member, &record->Simdata, &record->Updates, &record->Ca}) {
    if (field->empty()) return Fail(Errorf("{}: a field is missing or empty", path.string()));
  }
  if (!std::filesystem::path(record->Ca).is_absolute()) {
    return Fail(Errorf("{}: the CA path is not absolute", path.string()));
  }
  // Opened only for its checks; the caller gets the path, not the contents.
  if (auto ca = OpenOwned(record->Ca); !ca) return Fail(Wrap(ca.error(), "the services' CA"));
  return Services{{record->Auth, record->User, record->Member, record->Simdata, record->Updates}, record->Ca};
}

const Services& RunServices() {
  // A function-local static is initialised once even when several threads arrive together; later
  // changes to the environment have no effect.
  static const Services services = FromEnvironment();
  return services;
}

}  // namespace kivo::domains
