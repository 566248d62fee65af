// The stand-in game as a child process for tests, and the removal of the
// plug-in's buffer names left by an earlier run. Header-only: tests include
// it, the programs never do.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/shm/names.h"

extern char** environ;

namespace kivo::fakelmu::testing {

// The plug-in's buffers, in the test's own namespace; each test starts from none.
inline void RemoveBufferNames() {
  for (const char* name : {"$kivoRf2MM_Telemetry$", "$kivoRf2MM_Scoring$"}) {
    if (auto posix = kivo::shm::PosixName(name)) shm_unlink(posix->c_str());
  }
  for (const char* name : {"$kivoRf2MM_TelemetryReady$", "$kivoRf2MM_ScoringReady$"}) {
    if (auto posix = kivo::shm::PosixName(name)) sem_unlink(posix->c_str());
  }
}

// Whether the object of that (Windows) name exists, in the run's namespace.
inline bool BufferNamed(std::string_view name) {
  const auto posix = kivo::shm::PosixName(name);
  if (!posix) return false;
  const int fd = shm_open(posix->c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

class FakeLmu {
 public:
  // Starts fake-lmu with the plug-in file and these extra arguments.
  explicit FakeLmu(std::vector<std::string> extra) {
    // A game already gone fails a write instead of ending the test binary.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args{FAKE_LMU_BIN, "--plugin", RF2_PLUGIN_FILE};
    args.insert(args.end(), extra.begin(), extra.end());
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~FakeLmu() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  FakeLmu(const FakeLmu&) = delete;
  FakeLmu& operator=(const FakeLmu&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool Send(const std::string& line) {
    const std::string text = line + "\n";
    return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next output line that starts with `prefix`, skipping others; empty
  // when none comes within `limit`.
  std::string Expect(std::string_view prefix, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(line);
        if (line.starts_with(prefix)) return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Asks it to quit (the plug-in shuts down) and waits, at most 30 s, for the exit status.
  int Quit() {
    Send("quit");
    close(in_);
    in_ = -1;
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10'000);
    }
    return -1;
  }

  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// The value of `key=` in an output line, as a number.
inline double Field(const std::string& line, std::string_view key) {
  const std::string tag = std::string(key) + "=";
  const auto at = line.find(tag);
  return at == std::string::npos ? -1 : std::stod(line.substr(at + tag.size()));
}

}  // namespace kivo::fakelmu::testing
