// A child process for a test, with its stdin and stdout on pipes, ended on
// every path: End and the destructor close its stdin, send SIGTERM, wait a
// bounded time and then SIGKILL and reap it, so a child that ignores the
// signal cannot hold the test. EndChild does the same for a child a test
// forked itself. Header-only: tests include it, the programs never do.
// One thread uses an object at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kivo::base::testing {

// Generous for a loaded two-core machine.
inline constexpr std::chrono::seconds kChildLimit{30};

// Waits up to `limit` for `pid` to end; its wait status, or nothing while it runs.
inline std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sends `signal`, gives the child `limit` to end, then kills it; always reaps it.
// The wait status: killed by SIGKILL when it outlived the limit.
inline int EndChild(pid_t pid, int signal = SIGTERM, std::chrono::milliseconds limit = kChildLimit) {
  ::kill(pid, signal);
  if (auto status = WaitChild(pid, limit)) return *status;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH when it has no '/') with the test's
  // environment, `env` ("NAME=value") set over it; started() tells whether it ran.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) {
      if (!Overridden(*e, env)) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ChildProcess() {
    End();
    if (out_ >= 0) ::close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `text` whole to its stdin; false once it has gone.
  bool Send(std::string_view text) {
    // A child already gone fails the write instead of ending the test binary.
    ::signal(SIGPIPE, SIG_IGN);
    while (!text.empty() && in_ >= 0) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return text.empty();
  }
  // Its stdin ends: a child that reads it to the end goes.
  void CloseStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line it prints, without the newline; nothing at the end of its
  // output or when none comes within `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = kChildLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The first line starting with `prefix`, skipping others; "" when none
  // comes within `limit`.
  std::string Expect(std::string_view prefix, std::chrono::milliseconds limit = kChildLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
      if (!line) return "";
      if (line->starts_with(prefix)) return *line;
    }
  }

  // Its wait status once it has ended by itself within `limit`; nothing
  // while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit = kChildLimit) {
    if (pid_ <= 0) return std::nullopt;
    auto status = WaitChild(pid_, limit);
    if (status) pid_ = -1;
    return status;
  }

  // Closes its stdin, sends `signal` and ends it as EndChild does; its wait
  // status, or nothing when it had already been reaped. Safe to call again.
  std::optional<int> End(int signal = SIGTERM, std::chrono::milliseconds limit = kChildLimit) {
    CloseStdin();
    if (pid_ <= 0) return std::nullopt;
    const int status = EndChild(pid_, signal, limit);
    pid_ = -1;
    return status;
  }

 private:
  // Whether `entry` ("NAME=value") is one whose name `env` sets again.
  static bool Overridden(std::string_view entry, const std::vector<std::string>& env) {
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    for (const auto& e : env) {
      if (std::string_view(e).starts_with(name)) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace kivo::base::testing
