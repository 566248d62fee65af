// Runs tools/fake-iracing as a child process under names of its own (shared
// memory, event, broadcast message, status port), so that tests can run in
// parallel. The child is ended on every path; every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/irsdk/irsdk.h"

extern char** environ;

namespace kivo::iracing::testing {

class FakeIracingProcess {
 public:
  FakeIracingProcess(const std::string& ibt, const std::string& telemetry_dir) {
    static std::atomic<int> n{0};
    const std::string stem = fmt::format("kivo-iracing-{}-{}", getpid(), n++);
    map_ = "Local\\" + stem + "-map";
    event_ = "Local\\" + stem + "-event";
    message_ = stem + "-msg";
    std::vector<std::string> args{
        FAKE_IRACING_BIN, "--ibt",     ibt,      "--port",          "0",          "--map-name", map_, "--event-name",
        event_,           "--message", message_, "--telemetry-dir", telemetry_dir};
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    std::string ready = Expect("ready ");
    if (auto at = ready.find("port="); at != std::string::npos) port_ = std::stoi(ready.substr(at + 5));
  }

  ~FakeIracingProcess() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  FakeIracingProcess(const FakeIracingProcess&) = delete;
  FakeIracingProcess& operator=(const FakeIracingProcess&) = delete;

  // 0 when the stand-in did not start.
  int Port() const { return port_; }

  // The SDK options that reach this stand-in.
  std::vector<irsdk::Option> SdkOptions() const {
    return {irsdk::WithMemoryNames(map_, event_),
            irsdk::WithSimStatusURL(fmt::format("http://127.0.0.1:{}/get_sim_status?object=simStatus", port_)),
            irsdk::WithBroadcastMessage(message_)};
  }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::close(in_);
  }

  // Sends a command and waits for its "ok"; false on an error or after 30 s.
  bool Command(const std::string& line) {
    Send(line);
    return !Expect("ok " + line.substr(0, line.find(' '))).empty();
  }

  // The next output line starting with `prefix`, skipping others; empty after 30 s.
  std::string Expect(std::string_view prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[1024];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string map_;
  std::string event_;
  std::string message_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string buffer_;
};

}  // namespace kivo::iracing::testing
