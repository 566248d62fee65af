#include "pkg/login/open_browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace kivo::login {
namespace {

// How the opener ended, once it has: the wait also reaps it.
Result<void> Reap(pid_t pid, const std::string& program) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Errorf("waiting for {}: {}", program, std::strerror(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("{} failed with status {}", program, WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return {};
}

}  // namespace

Result<void> OpenInBrowser(std::string_view url, OpenerExited exited, std::string_view opener) {
  std::string program(opener);
  std::string address(url);
  char* argv[] = {program.data(), address.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The browser starts with no signal blocked or ignored, whatever this
  // process does with its own (signal handling threads block them).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Errorf("starting {}: {}", program, std::strerror(rc)));

  // The reaper owns nothing of the caller's and ends with the opener.
  std::thread([pid, program = std::move(program), exited = std::move(exited)] {
    auto ended = Reap(pid, program);
    if (exited) exited(std::move(ended));
  }).detach();
  return {};
}

}  // namespace kivo::login
