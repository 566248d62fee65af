/*
 * Runs a virtual X server for the life of an object and points DISPLAY at it. Start forks the
 * server, reads the display number it chose from a pipe and remembers the earlier DISPLAY; the
 * destructor restores that and ends the server.
 */
#include "win32/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace win32::testing {
namespace {

constexpr int kNotStarted = 127;

}  // namespace

bool Xvfb::Start(std::string& error, int width, int height) {
  int fds[2];
  if (pipe(fds) != 0) {
    error = "pipe failed";
    return false;
  }
  // With -displayfd the server picks a free display itself and writes its number and a newline to
  // the pipe's write end, which stays open across the exec.
  const std::string fd = std::to_string(fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The server dies with the test, even one that aborts before its
    // destructors run; the parent may already be gone by the time this runs.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    close(fds[0]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp("Xvfb", argv.data());
    _exit(kNotStarted);
  }
  // With this copy open, read would never see the end of the pipe if the server died, and the loop
  // would run to its deadline.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    error = "Xvfb could not be started";
    return false;
  }
  pid_ = pid;
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[16];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    int status = 0;
    const bool ended = waitpid(pid, &status, WNOHANG) == pid;
    // Already reaped, so the destructor must not signal this pid, which the system may give to
    // another process.
    if (ended) pid_ = -1;
    error = ended && WIFEXITED(status) && WEXITSTATUS(status) == kNotStarted ? "Xvfb could not be started"
                                                                             : "Xvfb told no display number";
    return false;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  if (const char* old = std::getenv("DISPLAY")) previous_ = old, hadPrevious_ = true;
  setenv("DISPLAY", display_.c_str(), 1);
  return true;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  hadPrevious_ ? setenv("DISPLAY", previous_.c_str(), 1) : unsetenv("DISPLAY");
  kill(pid_, SIGTERM);
  // Allows about 3 seconds (300 times 10 ms) for a normal exit before the forced kill.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace win32::testing
