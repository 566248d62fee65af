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

// One opener's place in the count: taken at the start, given back once, when
// the opener ended or its time to count ran out, whichever comes first.
class Count {
 public:
  // Empty when `most` openers count already.
  static std::shared_ptr<Count> Take(std::atomic<std::size_t>& counted, std::size_t most) {
    for (std::size_t now = counted.load(); now < most;) {
      if (counted.compare_exchange_weak(now, now + 1)) return std::make_shared<Count>(counted);
    }
    return nullptr;
  }
  explicit Count(std::atomic<std::size_t>& counted) : counted_(counted) {}
  ~Count() { GiveBack(); }
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;

  void GiveBack() {
    if (!given_back_.exchange(true)) counted_.fetch_sub(1);
  }

 private:
  std::atomic<std::size_t>& counted_;
  std::atomic<bool> given_back_{false};
};

}  // namespace

BrowserOpener::BrowserOpener(base::Clock& clock) : clock_(clock) {}

// The opener is started on its reaper's thread, so a reaper refused leaves no
// child unreaped.
Result<void> BrowserOpener::Open(std::string_view url, OpenerExited exited, std::string_view opener) {
  auto count = Count::Take(counted_, kMaxRunning);
  if (!count) return Fail("too many browser openers are still running");
  auto started = std::make_shared<std::promise<Result<void>>>();
  auto spawned = started->get_future();
  bool running = reapers_.Start([this, count, started, program = std::string(opener), address = std::string(url),
                                 exited = std::move(exited)](const Context& ctx) {
    auto pid = SpawnOpener(program, address);
    if (!pid) {
      count->GiveBack();
      return started->set_value(Fail(std::move(pid.error())));
    }
    // Armed before Open returns, so time moved after it counts.
    const auto counting = clock_.AfterFunc(kCountedFor, [count] { count->GiveBack(); });
    started->set_value({});
    auto status = base::WaitChild(ctx, *pid);
    count->GiveBack();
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
