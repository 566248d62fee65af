#include "cef/qt/user_namespaces.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace cef::internal {
namespace {

// The answer util-linux's unshare gives, run as its own program.
bool UnshareCanMakeOne() { return std::system("unshare --user true >/dev/null 2>&1") == 0; }

bool Write(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return file.good();
}

// What the detection says in a child that is root of a user namespace of its
// own whose user.max_user_namespaces is 0: no nested one can be made there.
// Empty when that namespace cannot be set up.
std::string InANamespaceThatAllowsNone() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const uid_t uid = geteuid();
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string said;
    if (unshare(CLONE_NEWUSER) == 0 && Write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
        Write("/proc/sys/user/max_user_namespaces", "0"))
      said = UserNamespacesMissing();
    const ssize_t ignored = write(fds[1], said.data(), said.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return said;
}

TEST(UserNamespaces, TheTrialAgreesWithUnshareAndNamesTheSettingThatTurnsThemOff) {
  const std::string missing = UserNamespacesMissing();
  if (!UnshareCanMakeOne()) {
    // Where none can be made the trial says so, and the nested case cannot be built.
    EXPECT_TRUE(missing.starts_with("no unprivileged user namespaces (")) << missing;
    return;
  }
  EXPECT_EQ(missing, "");
  // The host has threads by then, and a process with threads can never make
  // a user namespace of its own: the trial, in a child, still can, and
  // leaves no child behind.
  std::promise<void> done;
  std::jthread other([ended = done.get_future()] { (void)ended.wait_for(std::chrono::seconds(30)); });
  EXPECT_EQ(UserNamespacesMissing(), "");
  done.set_value();
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left to reap";
  EXPECT_EQ(InANamespaceThatAllowsNone(), "no unprivileged user namespaces (user.max_user_namespaces is 0)");
}

}  // namespace
}  // namespace cef::internal
