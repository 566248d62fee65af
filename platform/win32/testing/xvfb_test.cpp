// The private X server ends with the test that started it, whether the test
// returns or aborts before any destructor runs.
#include "win32/testing/xvfb.h"

#include "pkg/base/testing/child_process.h"

#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace win32::testing {
namespace {

bool Answers(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d) XCloseDisplay(d);
  return d != nullptr;
}

bool EndsWithin(const std::string& display, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Answers(display)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Starts a server in a child that tells its display on a pipe, then either
// returns normally or aborts; gives the display.
std::string DisplayOfAChildThat(bool aborts) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string display;
    {
      Xvfb xvfb;
      std::string error;
      if (xvfb.Start(error)) display = xvfb.display();
      display += '\n';
      if (write(fds[1], display.data(), display.size()) < 0) _exit(2);
      if (aborts) std::abort();
    }
    _exit(0);
  }
  close(fds[1]);
  std::string display;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') display += c;
  close(fds[0]);
  if (!kivo::base::testing::WaitChild(child, kivo::base::testing::kChildLimit)) {
    kivo::base::testing::EndChild(child, SIGKILL);
  }
  return display;
}

TEST(XvfbTest, TheServerEndsWithItsTestOnEveryPath) {
  for (const bool aborts : {false, true}) {
    SCOPED_TRACE(aborts ? "the test aborts" : "the test returns");
    const std::string display = DisplayOfAChildThat(aborts);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    EXPECT_TRUE(EndsWithin(display, std::chrono::seconds(30))) << display << " still answers";
  }
}

TEST(XvfbTest, AServerThatIsUpAnswersOnItsDisplay) {
  Xvfb xvfb;
  std::string error;
  ASSERT_TRUE(xvfb.Start(error)) << error;
  EXPECT_TRUE(Answers(xvfb.display()));
}

}  // namespace
}  // namespace win32::testing
