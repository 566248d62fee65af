#include "cef/qt/user_namespaces.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace cef::internal {
namespace {

// A kernel setting's value, or empty where this kernel has no such setting.
std::string Setting(const char* path) {
  std::string value;
  std::ifstream(path) >> value;
  return value;
}

// Why a new user namespace was refused, by the settings that refuse them.
std::string Refusal(int error) {
  struct Knob {
    const char* path;
    const char* name;
    const char* off;
  };
  for (const Knob& knob : {Knob{"/proc/sys/kernel/unprivileged_userns_clone", "kernel.unprivileged_userns_clone", "0"},
                           Knob{"/proc/sys/user/max_user_namespaces", "user.max_user_namespaces", "0"},
                           Knob{"/proc/sys/kernel/apparmor_restrict_unprivileged_userns",
                                "kernel.apparmor_restrict_unprivileged_userns", "1"}}) {
    if (Setting(knob.path) == knob.off) return std::string(knob.name) + " is " + knob.off;
  }
  return std::string("a new user namespace was refused: ") + std::strerror(error);
}

}  // namespace

std::string UserNamespacesMissing() {
  // In a child: a process with threads may never unshare its user namespace.
  const pid_t child = fork();
  if (child < 0) return std::string("no child to try a user namespace in: ") + std::strerror(errno);
  if (child == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
  int status = 0;
  pid_t waited = 0;
  do waited = waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::string("the user namespace trial was lost: ") + std::strerror(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "no unprivileged user namespaces (" + Refusal(WIFEXITED(status) ? WEXITSTATUS(status) : EINVAL) + ")";
}

}  // namespace cef::internal
