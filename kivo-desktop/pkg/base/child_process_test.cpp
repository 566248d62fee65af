// The tests' child process: its pipes, and that it ends within its bound
// whether or not the child minds the signal.
#include "pkg/base/testing/child_process.h"

#include <gtest/gtest.h>

namespace kivo::base::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessTest, TalksThroughItsPipes) {
  ChildProcess cat({"cat"});
  ASSERT_TRUE(cat.started());
  ASSERT_TRUE(cat.Send("one\nready two\n"));
  EXPECT_EQ(cat.ReadLine(), "one");
  EXPECT_EQ(cat.Expect("ready"), "ready two");
  EXPECT_EQ(cat.ReadLine(100ms), std::nullopt) << "nothing more was said";
  cat.CloseStdin();
  auto status = cat.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(cat.End(), std::nullopt) << "already reaped";
}

TEST(ChildProcessTest, GetsItsEnvironmentSetOverOurs) {
  ChildProcess child({"sh", "-c", "echo \"$HOME\""}, {"HOME=/kivo-child-home"});
  EXPECT_EQ(child.ReadLine(), "/kivo-child-home");
}

TEST(ChildProcessTest, EndsWithinItsBound) {
  struct Case {
    const char* name;
    std::string script;
    int signal;  // the one that ends it
  };
  const Case cases[] = {
      {"minds SIGTERM", "echo ready; exec sleep 1000", SIGTERM},
      // An ignored signal stays ignored across exec.
      {"ignores SIGTERM", "trap '' TERM; echo ready; exec sleep 1000", SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child({"sh", "-c", c.script});
    ASSERT_EQ(child.Expect("ready"), "ready");
    auto status = child.End(SIGTERM, 200ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), c.signal);
  }
}

TEST(ChildProcessTest, AForkedChildIsKilledAfterTheBound) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGTERM, SIG_IGN);
    (void)!::write(ready[1], "x", 1);  // the parent sees a missing byte as a failed read
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const int status = EndChild(child, SIGTERM, 200ms);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ChildProcessTest, AMissingProgramDoesNotStart) {
  ChildProcess missing({"/nonexistent/kivo-no-such-program"});
  EXPECT_FALSE(missing.started());
  EXPECT_EQ(missing.ReadLine(100ms), std::nullopt);
}

}  // namespace
}  // namespace kivo::base::testing
