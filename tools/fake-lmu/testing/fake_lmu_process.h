// The stand-in game as a child process for tests, and the removal of the
// plug-in's buffer names left by an earlier run. Header-only: tests include
// it, the programs never do.
#pragma once

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/testing/child_process.h"
#include "pkg/shm/names.h"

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
  explicit FakeLmu(std::vector<std::string> extra) : child_(Args(std::move(extra))) {}
  ~FakeLmu() { child_.End(SIGKILL); }
  FakeLmu(const FakeLmu&) = delete;
  FakeLmu& operator=(const FakeLmu&) = delete;

  bool started() const { return child_.started(); }
  pid_t pid() const { return child_.pid(); }

  bool Send(const std::string& line) { return child_.Send(line + "\n"); }

  // The next output line that starts with `prefix`, skipping others; empty
  // when none comes within `limit`.
  std::string Expect(std::string_view prefix, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                   std::chrono::milliseconds(0));
      auto line = child_.ReadLine(left);
      if (!line) return "";
      lines_.push_back(*line);
      if (line->starts_with(prefix)) return *line;
    }
  }

  // Asks it to quit (the plug-in shuts down) and waits, at most 30 s, for the exit status.
  int Quit() {
    Send("quit");
    child_.CloseStdin();
    auto status = child_.Wait(std::chrono::seconds(30));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args{FAKE_LMU_BIN, "--plugin", RF2_PLUGIN_FILE};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  base::testing::ChildProcess child_;
  std::vector<std::string> lines_;
};

// The value of `key=` in an output line, as a number.
inline double Field(const std::string& line, std::string_view key) {
  const std::string tag = std::string(key) + "=";
  const auto at = line.find(tag);
  return at == std::string::npos ? -1 : std::stod(line.substr(at + tag.size()));
}

}  // namespace kivo::fakelmu::testing
