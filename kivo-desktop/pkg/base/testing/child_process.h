// A child process for a test, with its stdin and stdout on pipes, ended on
// every path: End and the destructor close its stdin, send SIGTERM, wait a
// bounded time and then SIGKILL and reap it, so a child that ignores the
// signal cannot hold the test. The child runs a program, or a function in a
// fork of the test (to change what only a process of its own may: its uid,
// its limits, or to be killed midway). Header-only: tests include it, the
// programs never do. One thread uses an object at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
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

// How a ChildProcess runs its program.
struct ChildOptions {
  // Its standard error goes to the pipe of its standard output.
  bool stderr_to_stdout = false;
  // It leads a process group of its own, which End signals whole: for a
  // program whose own children must not outlive it.
  bool own_group = false;
};

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH when it has no '/') with the test's
  // environment, `env` set over it: "NAME=value" sets, a bare "NAME" removes.
  // started() tells whether it ran.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}, ChildOptions options = {})
      : group_(options.own_group) {
    int in[2];
    int out[2];
    if (!Pipes(in, out)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (options.stderr_to_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (group_) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
      if (e.find('=') != std::string::npos) envp.push_back(e.data());
    }
    for (char** e = environ; *e != nullptr; ++e) {
      if (!Overridden(*e, env)) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    Keep(in, out);
  }

  // Forks and runs `body` in the child, its stdin and stdout on the pipes;
  // the child ends with the status `body` returns. The test may have threads:
  // `body` keeps to async-signal-safe calls (Tell included).
  template <class Body>
  requires std::same_as < std::invoke_result_t<Body&>,
  int > explicit ChildProcess(Body body) {
    int in[2];
    int out[2];
    if (!Pipes(in, out)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      // Without the parent's ends, its stdin ends when the parent closes it.
      ::close(in[1]);
      ::close(out[0]);
      // An exception must not carry the fork on through the rest of the tests.
      try {
        ::_exit(body());
      } catch (...) {
        ::_exit(127);
      }
    }
    Keep(in, out);
  }

  // For a forked body: prints `value` and a newline, which ReadNumber reads.
  static bool Tell(std::int64_t value) {
    char text[24];
    char* end = std::to_chars(text, text + sizeof text - 1, value).ptr;
    *end++ = '\n';
    return ::write(STDOUT_FILENO, text, static_cast<std::size_t>(end - text)) == end - text;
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
      if (!Fill(deadline)) return std::nullopt;
    }
  }
  // The next line as a whole number (as Tell prints it); nothing when none
  // comes within `limit` or it is no number.
  std::optional<std::int64_t> ReadNumber(std::chrono::milliseconds limit = kChildLimit) {
    auto line = ReadLine(limit);
    if (!line) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), value);
    if (ec != std::errc() || end != line->data() + line->size()) return std::nullopt;
    return value;
  }

  // All it prints until it closes its output (it ends, mostly); nothing when
  // that takes longer than `limit` or more than `max_bytes` come.
  std::optional<std::string> ReadAll(std::chrono::milliseconds limit = kChildLimit,
                                     std::size_t max_bytes = std::size_t{64} << 20) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (buffer_.size() <= max_bytes && Fill(deadline)) {
    }
    if (!ended_ || buffer_.size() > max_bytes) return std::nullopt;
    return std::exchange(buffer_, {});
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
    if (group_) ::kill(-pid_, signal);
    const int status = EndChild(pid_, signal, limit);
    // What is left of its group: the group's id stays taken while any remain.
    if (group_) ::kill(-pid_, SIGKILL);
    pid_ = -1;
    return status;
  }

 private:
  // Whether `entry` ("NAME=value") is one whose name `env` sets or removes.
  static bool Overridden(std::string_view entry, const std::vector<std::string>& env) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& e : env) {
      const std::string_view given(e);
      if (given.starts_with(name) && (given.size() == name.size() || given[name.size()] == '=')) return true;
    }
    return false;
  }

  // Adds what it has printed to the buffer, waiting until `deadline`; false
  // at the end of its output or once the deadline has passed.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (out_ < 0 || ended_ || left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  // The child's stdin and stdout; false, with nothing left open, when they cannot be made.
  static bool Pipes(int (&in)[2], int (&out)[2]) {
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) == 0) return true;
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  // Keeps this side's ends of the pipes, closing the child's.
  void Keep(const int (&in)[2], const int (&out)[2]) {
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  bool group_ = false;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace kivo::base::testing
