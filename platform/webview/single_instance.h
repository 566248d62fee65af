// One running instance per user and id: a lock file held with flock, and a
// Unix socket on which later launches hand over their data, sealed with
// AES-256-GCM under the build's key. A message that does not open, or that
// comes from another user, is ignored, and a launch hands over only to a
// socket of this user. Both files live in $XDG_RUNTIME_DIR when it is this
// user's alone, else in a private folder in the user's cache folder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/task.h"
#include "webview/app.h"

namespace kivo::webview {

// Another instance holds the lock (and was handed this launch when it could be reached).
inline constexpr Sentinel kAnotherInstance{"another instance is running"};

std::string Seal(const std::array<std::uint8_t, 32>& key, std::string_view aad, std::string_view plain);
Result<std::string> Open(const std::array<std::uint8_t, 32>& key, std::string_view aad, std::string_view sealed);

std::string EncodeSecondInstance(const SecondInstanceData& data);
Result<SecondInstanceData> DecodeSecondInstance(std::string_view text);

// The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is a
// folder of this user that no one else can write, else "kivo-runtime" in
// $XDG_CACHE_HOME or ~/.cache (made 0700, refused unless it is ours and
// private).
Result<std::filesystem::path> RuntimeFolder();

class SingleInstance {
 public:
  struct Options {
    std::string unique_id;
    std::array<std::uint8_t, 32> key{};
    std::filesystem::path folder;
    // Called on the listener's thread for every message that opens.
    std::function<void(SecondInstanceData)> on_message;
  };

  // Takes the lock and listens; with the lock held elsewhere, sends `data`
  // to its holder when that is this user and fails with kAnotherInstance.
  static Result<std::unique_ptr<SingleInstance>> Acquire(Options options, const SecondInstanceData& data);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(Options options, int lock_fd, int listen_fd, int wake_fd);
  void Listen();
  void Receive(int fd);

  Options options_;
  int lock_fd_;
  int listen_fd_;
  int wake_fd_;
  std::filesystem::path socket_path_;
  base::Task listener_;
};

// The lock for `options`, taken before anything else so that a second
// launch hands over before it has done anything: `on_message` gets each
// later launch on the listener's thread. With another instance running,
// hands this launch over, says so on standard error and ends the process with
// second_exit_code.
Result<std::unique_ptr<SingleInstance>> ClaimSingleInstance(const SingleInstanceOptions& options,
                                                            std::function<void(SecondInstanceData)> on_message);

}  // namespace kivo::webview
