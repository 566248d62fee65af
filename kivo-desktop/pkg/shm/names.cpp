/*
 * Builds POSIX object names from Windows-style ones and turns errno values into errors. PosixName
 * strips the scope prefix, inserts the run's namespace and appends the rest once it is found
 * expressible. The namespace comes from the environment on first use and then stays fixed for the
 * process.
 */
#include "pkg/shm/names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "build_config.h"
#include "pkg/base/json.h"

namespace kivo::shm {
namespace {

constexpr std::size_t kMaxNamespace = 64;

// An empty name passes and means no namespace. The dot is excluded, as it separates the namespace
// from the object name.
bool ValidNamespace(std::string_view name) {
  if (name.size() > kMaxNamespace) return false;
  for (char c : name) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string ReadNamespace() {
  if constexpr (!build::kRunOverrides) return {};
  const char* value = std::getenv("KIVO_SIM_NAMESPACE");
  if (value == nullptr) return {};
  if (!ValidNamespace(value)) {
    std::fprintf(stderr, "KIVO_SIM_NAMESPACE: only letters, digits, '-' and '_', at most %zu\n", kMaxNamespace);
    std::exit(2);
  }
  return value;
}

}  // namespace

std::string_view SimNamespace() {
  // Initialised once, so later changes to the environment have no effect, and the returned view
  // stays valid while the program runs.
  static const std::string name = ReadNamespace();
  return name;
}

std::string SimNamespacePrefix() {
  const std::string_view name = SimNamespace();
  return name.empty() ? std::string() : std::string(name) + ".";
}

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
  out += SimNamespacePrefix();
  // Tested after the prefix is stripped, so "Local\" alone counts as empty.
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
