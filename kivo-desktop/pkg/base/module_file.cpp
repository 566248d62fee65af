/*
 * Checks a module's folder and file and then loads the file. OpenModuleFile passes the folder,
 * then the file, through Untrusted, where an empty text means no objection, and reaches dlopen
 * only when both pass. Reasons for a failure travel as text, and ProgramFolder reports its own the
 * same way.
 */
#include "pkg/base/module_file.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace kivo::base {

std::string Untrusted(const std::filesystem::path& path, bool regular) {
  struct stat st {};
  // lstat does not follow a link, so a link is judged as itself and fails the type check below.
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    return path.string() + ": " + std::generic_category().message(err);
  }
  if (regular ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
    return path.string() + (regular ? " is not a regular file" : " is not a folder");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return path.string() + " belongs to another user";
  // Mode 0775 is refused for its group write bit; 0755 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path.string() + " can be changed by other users";
  return {};
}

void* OpenModuleFile(const std::filesystem::path& dir, const std::string& file, std::string& why) {
  const std::filesystem::path path = dir / file;
  for (auto [entry, regular] : {std::pair{dir, false}, std::pair{path, true}}) {
    if (why = Untrusted(entry, regular); !why.empty()) return nullptr;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) why = path.string() + " did not load: " + ::dlerror();
  return handle;
}

std::filesystem::path ProgramFolder(std::string& why) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    why = "the program's own file: " + ec.message();
    return {};
  }
  return self.parent_path();
}

}  // namespace kivo::base
