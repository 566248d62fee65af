/*
 * Forks real children to check both ways the wait can end. One child exits at once and its status
 * must come back; the other stays until killed, so only the cancel can end that wait.
 */
#include "pkg/base/child_wait.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace kivo::base {
namespace {

using namespace std::chrono_literals;

// A child that waits for a signal (at most 30 s), or ends at once with `code`.
pid_t Child(bool stays, int code = 0) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (stays) {
      ::alarm(30);
      ::pause();
    }
    ::_exit(code);
  }
  return pid;
}

TEST(WaitChildTest, GivesTheStatusOfAChildThatEndsAndReapsIt) {
  pid_t pid = Child(false, 3);
  ASSERT_GT(pid, 0);
  auto status = WaitChild(Context(), pid);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  // A reaped pid is no longer a child, so waitpid fails; an unreaped one would give its pid here.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "not reaped";
}

TEST(WaitChildTest, AnEndedContextEndsTheWaitAndLeavesTheChildRunning) {
  pid_t pid = Child(true);
  ASSERT_GT(pid, 0);
  auto [ctx, cancel] = WithCancel(Context());
  auto waited = std::async(std::launch::async, [&] { return WaitChild(ctx, pid); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  cancel();
  bool ended = waited.wait_for(30s) == std::future_status::ready;
  bool running = ::waitpid(pid, nullptr, WNOHANG) == 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Asserted after the kill, because the future's destructor blocks until WaitChild returns, and
  // the child's death ends a wait the cancel missed.
  ASSERT_TRUE(ended);
  auto status = waited.get();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(Is(status.error(), kCanceled));
  EXPECT_TRUE(running);
}

}  // namespace
}  // namespace kivo::base
