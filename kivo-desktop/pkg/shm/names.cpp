#include "pkg/shm/names.h"

#include <cstring>
#include <system_error>

#include "pkg/base/json.h"

namespace kivo::shm {

Result<std::string> PosixName(std::string_view name) {
  const std::string_view original = name;
  constexpr std::string_view kLocal = "Local\\";
  constexpr std::string_view kGlobal = "Global\\";
  std::string out = "/";
  if (name.starts_with(kLocal)) {
    name.remove_prefix(kLocal.size());
  } else if (name.starts_with(kGlobal)) {
    name.remove_prefix(kGlobal.size());
    out += "Global.";
  }
  if (name.empty()) return Fail(Errorf("invalid object name {}: empty", base::Quote(original)));
  if (name.find('\0') != std::string_view::npos) return Fail("invalid object name: it holds a NUL character");
  if (name.find('/') != std::string_view::npos) {
    return Fail(Errorf("invalid object name {}: it holds a '/'", base::Quote(original)));
  }
  out += name;
  return out;
}

Error ErrnoError(int err) {
  return Error::WithDetail(std::strerror(err), std::error_code(err, std::generic_category()));
}

Error SyscallError(std::string_view call, int err) { return Wrap(ErrnoError(err), call); }

}  // namespace kivo::shm
