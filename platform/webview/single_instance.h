// One running instance per user and id: a lock file held with flock, and a
// Unix socket on which later launches hand over their data, sealed with
// AES-256-GCM under the build's key, and hear back what was done with it. A
// message that does not open, or that comes from another user, is ignored,
// and a launch hands over only to a socket of this user. Both files live in $XDG_RUNTIME_DIR when it is this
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

// Another instance holds the lock.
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
    // Called on the listener's thread for every message that opens; what it
    // returns is told to the launch (nothing for kUnanswered).
    std::function<HandOver(SecondInstanceData)> on_message;
  };

  // Takes the lock and listens; fails with kAnotherInstance when the lock is
  // held elsewhere.
  static Result<std::unique_ptr<SingleInstance>> Acquire(Options options);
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

// Sends `data` to the instance that holds the lock of `unique_id` in
// `folder`, when that is this user, and waits a few seconds for what it did.
Result<HandOver> HandOverTo(const std::filesystem::path& folder, const std::string& unique_id,
                            const std::array<std::uint8_t, 32>& key, const SecondInstanceData& data);

// What a launch that handed over to `name` says on standard error.
std::string HandOverLine(std::string_view name, const Result<HandOver>& handed);

// The lock for `options`, taken before anything else so that a second
// launch hands over before it has done anything: `on_message` gets each
// later launch on the listener's thread. With another instance running,
// hands this launch over, says what came of it on standard error and ends
// the process with second_exit_code.
Result<std::unique_ptr<SingleInstance>> ClaimSingleInstance(const SingleInstanceOptions& options,
                                                            std::function<HandOver(SecondInstanceData)> on_message);

}  // namespace kivo::webview
