#include "pkg/overlays/host_exe.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "pkg/overlays/host_process.h"

namespace kivo::overlays {

namespace {

bool IsFile(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::filesystem::path> FindHostExe(const std::filesystem::path& program_dir, bool dev) {
  if (const char* env = std::getenv("KIVO_OVERLAY_HOST"); env != nullptr && *env != '\0')
    return std::filesystem::path(env);
  const std::filesystem::path beside = program_dir / "overlay" / kHostProgram;
  if (IsFile(beside)) return beside;
  if (dev) {
    std::filesystem::path dir = program_dir;
    for (int i = 0; i < 6; ++i) {
      const std::filesystem::path built = dir / "overlay-host" / "build" / "Release" / kHostProgram;
      if (IsFile(built)) return built;
      if (dir == dir.root_path() || !dir.has_parent_path()) break;
      dir = dir.parent_path();
    }
  }
  return Fail(std::string(kHostNotInstalled));
}

Result<std::filesystem::path> ProgramDir() {
  std::error_code err;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", err);
  if (err) return Fail(Errorf("find the program: {}", err.message()));
  return exe.parent_path();
}

}  // namespace kivo::overlays
