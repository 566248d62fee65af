#include "pkg/overlays/host_exe.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "pkg/base/module_file.h"
#include "pkg/overlays/host_process.h"

namespace kivo::overlays {

namespace {

namespace fs = std::filesystem;

bool IsFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsLink(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The host at `under`/`relative`, when no one but this user or root can have
// put it there: `under` (where others could write, they could swap the
// checked folders for theirs before the host starts), the folders `relative`
// names, the file, and a link's target and its folder.
Result<fs::path> Trusted(const fs::path& under, const fs::path& relative) {
  if (std::string why = base::Untrusted(under, false); !why.empty()) return Fail(std::move(why));
  fs::path at = under;
  for (const fs::path& folder : relative.parent_path()) {
    at /= folder;
    if (std::string why = base::Untrusted(at, false); !why.empty()) return Fail(std::move(why));
  }
  at /= relative.filename();
  fs::path real = at;
  if (IsLink(at)) {
    std::error_code ec;
    real = fs::canonical(at, ec);
    if (ec) return Fail(Errorf("{}: {}", at.string(), ec.message()));
    if (std::string why = base::Untrusted(real.parent_path(), false); !why.empty()) return Fail(std::move(why));
  }
  if (std::string why = base::Untrusted(real, true); !why.empty()) return Fail(std::move(why));
  return real;
}

Result<fs::path> Checked(const fs::path& under, const fs::path& relative) {
  auto trusted = Trusted(under, relative);
  if (!trusted)
    return Fail(Wrap(std::move(trusted.error()), "not starting the overlay host " + (under / relative).string()));
  return trusted;
}

}  // namespace

Result<fs::path> FindHostExe(const fs::path& program_dir, bool dev) {
  if (const char* env = std::getenv("KIVO_OVERLAY_HOST"); env != nullptr && *env != '\0') return fs::path(env);
  const fs::path beside = fs::path("overlay") / kHostProgram;
  if (IsFile(program_dir / beside)) return Checked(program_dir, beside);
  if (dev) {
    const fs::path built = fs::path("overlay-host") / "build" / "Release" / kHostProgram;
    fs::path dir = program_dir;
    for (int i = 0; i < 6; ++i) {
      if (IsFile(dir / built)) return Checked(dir, built);
      if (dir == dir.root_path() || !dir.has_parent_path()) break;
      dir = dir.parent_path();
    }
  }
  return Fail(std::string(kHostNotInstalled));
}

Result<fs::path> ProgramDir() {
  std::error_code err;
  auto exe = fs::read_symlink("/proc/self/exe", err);
  if (err) return Fail(Errorf("find the program: {}", err.message()));
  return exe.parent_path();
}

}  // namespace kivo::overlays
