#include "pkg/login/open_browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "pkg/base/child_wait.h"

extern char** environ;

namespace kivo::login {
namespace {

Result<pid_t> SpawnOpener(std::string program, std::string address) {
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
  return pid;
}

// How the opener ended, once it has: the wait also reaps it.
Result<void> OpenerEnded(int status, const std::string& program) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("{} failed with status {}", program, WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return {};
}

}  // namespace

// The opener is started on its reaper's thread, so a reaper refused leaves no
// child unreaped.
Result<void> BrowserOpener::Open(std::string_view url, OpenerExited exited, std::string_view opener) {
  auto started = std::make_shared<std::promise<Result<void>>>();
  auto spawned = started->get_future();
  bool running = reapers_.Start([started, program = std::string(opener), address = std::string(url),
                                 exited = std::move(exited)](const Context& ctx) {
    auto pid = SpawnOpener(program, address);
    if (!pid) return started->set_value(Fail(std::move(pid.error())));
    started->set_value({});
    auto status = base::WaitChild(ctx, *pid);
    if (!status && ctx.Done()) return;
    if (exited) {
      exited(status ? OpenerEnded(*status, program)
                    : Fail(Errorf("waiting for {}: {}", program, status.error().message())));
    }
  });
  if (!running) return Fail("too many browser openers are still running");
  return spawned.get();
}

}  // namespace kivo::login
