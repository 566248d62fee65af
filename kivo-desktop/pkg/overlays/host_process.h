// One overlay host child process: started with its standard input and output
// on pipes (standard error on the null device, no other descriptor
// inherited), a reader task that queues the length-prefixed JSON messages it
// writes, and an exit watcher. Writes to the host are bounded in time: a host
// that stops reading is killed rather than freezing its writer.
//
// Thread-safety: Send and Stop are called from one task (the overlay
// service's run task); the queues may be waited on from that task.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/queue.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"

namespace kivo::overlays {

// The program's own name on this platform.
inline constexpr std::string_view kHostProgram = "KivoOverlay";
inline constexpr std::uint32_t kMaxHostFrame = 16 * 1024 * 1024;

// One message from the host; unknown keys are ignored.
struct HostMessage {
  std::string Type;
  std::int64_t Protocol = 0;
  std::string Message;
  std::string Instance;
  std::string Anchor;
  std::int64_t OffsetX = 0, OffsetY = 0, Width = 0, Height = 0;
};

// Fails when the body is not an object of the right field types (a fraction
// where an integer belongs included).
Result<HostMessage> DecodeHostMessage(std::string_view body);
// The 4-byte little-endian length, then the compact JSON.
std::string FrameHostMessage(const nlohmann::json& message);

struct HostLimits {
  std::chrono::milliseconds Write{5000};     // one framed message
  std::chrono::milliseconds Shutdown{5000};  // from "shutdown" to the kill
  std::chrono::milliseconds Reader{1000};    // how long the exit waits for the reader
};

class HostProcess {
 public:
  // Starts `exe` with `args` in the program's folder, environment inherited.
  static Result<std::unique_ptr<HostProcess>> Start(const std::filesystem::path& exe,
                                                    const std::vector<std::string>& args, HostLimits limits = {});
  ~HostProcess();  // stops
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Writes one framed message. When the write does not finish within the
  // limit, the host is killed and an error returned.
  Result<void> Send(const nlohmann::json& message);

  // "shutdown", close standard input, wait up to the limit, then kill; returns
  // when the process has ended and both tasks are done. Safe to call again.
  void Stop();

  // What the host wrote, in order; holds 16.
  base::Queue<HostMessage>& Messages() { return messages_; }
  // Ready once the process ended and its reader finished (or the reader limit passed).
  base::Signal& Exited() { return exited_; }
  // Once Exited: the wait's result ("exit status 3", "signal: killed"), none for exit code 0.
  std::optional<Error> ExitError() const;
  pid_t Pid() const { return pid_; }

 private:
  HostProcess(pid_t pid, int stdin_fd, int stdout_fd, int wake_read, int wake_write, HostLimits limits);
  void ReadLoop();
  void WatchExit();
  void Kill();
  void CloseStdin();

  const pid_t pid_;
  const HostLimits limits_;
  int stdin_fd_;                      // non-blocking; -1 once closed
  const int stdout_fd_;               // the reader's
  const int wake_read_, wake_write_;  // ends the reader's wait
  base::Queue<HostMessage> messages_{16};
  base::Signal exited_;

  mutable base::Mutex mu_;
  base::CondVar changed_;
  bool reaped_ KIVO_GUARDED_BY(mu_) = false;  // no kill after the pid is released
  bool reader_done_ KIVO_GUARDED_BY(mu_) = false;
  bool exited_flag_ KIVO_GUARDED_BY(mu_) = false;
  std::optional<Error> exit_error_ KIVO_GUARDED_BY(mu_);
  bool stopped_ = false;  // only the owner's task touches it

  base::Task reader_;
  base::Task watcher_;
};

}  // namespace kivo::overlays
