// The tests' child process: its pipes, and that it ends within its bound
// whether or not the child minds the signal.
#include "pkg/base/testing/child_process.h"

#include <fstream>
#include <stdexcept>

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

TEST(ChildProcessTest, ItsEnvironmentIsSetAndRemovedByName) {
  ::setenv("KIVO_CHILD_A", "ours", 1);
  ::setenv("KIVO_CHILD_AB", "ours", 1);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {"inherited", {}, "ours,ours"},
      {"set over ours", {"KIVO_CHILD_A=theirs"}, "theirs,ours"},
      {"removed", {"KIVO_CHILD_A"}, "-,ours"},
      {"a longer name is another", {"KIVO_CHILD_AB"}, "ours,-"},
  };
  for (const Case& c : cases) {
    ChildProcess child({"sh", "-c", "echo \"${KIVO_CHILD_A--},${KIVO_CHILD_AB--}\""}, c.env);
    EXPECT_EQ(child.ReadLine(), c.expected) << c.name;
  }
  ::unsetenv("KIVO_CHILD_A");
  ::unsetenv("KIVO_CHILD_AB");
}

TEST(ChildProcessTest, ReadsAllItsOutputWithinABound) {
  ChildProcess both({"sh", "-c", "echo out; echo err >&2"}, {}, {.stderr_to_stdout = true});
  EXPECT_EQ(both.ReadAll(), "out\nerr\n");
  ChildProcess silent({"sh", "-c", "echo partial; exec sleep 1000"});
  EXPECT_EQ(silent.ReadAll(200ms), std::nullopt) << "its output never ends";
}

// A forked body: it tells numbers, sees its stdin end when we close ours
// (it holds no copy of our end), and its return is its exit status.
TEST(ChildProcessTest, AForkedBodyTalksAndEndsWithItsStatus) {
  ChildProcess child([] {
    if (!ChildProcess::Tell(-42) || ::write(STDOUT_FILENO, "x1\n", 3) != 3) return 1;
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 3;
  });
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadNumber(), -42);
  EXPECT_EQ(child.ReadNumber(), std::nullopt) << "no number";
  child.CloseStdin();
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value()) << "its stdin never ended";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
}

// A body that throws ends its fork there instead of running the tests on in it.
TEST(ChildProcessTest, AForkedBodyThatThrowsEndsItsFork) {
  ChildProcess child([]() -> int { throw std::runtime_error("thrown in the fork"); });
  ASSERT_TRUE(child.started());
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value()) << "the fork went on";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 127) << *status;
}

// What the child started in its own group goes with it.
TEST(ChildProcessTest, ItsOwnGroupEndsWithIt) {
  ChildProcess child({"sh", "-c", "sleep 1000 & echo $!; wait"}, {}, {.own_group = true});
  auto grandchild = child.ReadNumber();
  ASSERT_TRUE(grandchild.has_value());
  ASSERT_TRUE(child.End().has_value());
  // Gone, or a zombie waiting for whoever adopted it.
  auto running = [&] {
    std::ifstream stat("/proc/" + std::to_string(*grandchild) + "/stat");
    std::string pid, name, state;
    return stat >> pid >> name >> state && state != "Z";
  };
  const auto until = std::chrono::steady_clock::now() + kChildLimit;
  while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  if (running()) {
    ADD_FAILURE() << "pid " << *grandchild << " outlived its group";
    ::kill(static_cast<pid_t>(*grandchild), SIGKILL);
  }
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
