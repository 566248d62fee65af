// The pipe link to the desktop program: frames of a 4-byte little-endian
// length and one compact JSON object, read on a thread of its own and handed
// to the main thread as window messages; written under a lock. The reader
// thread is owned by the object: Stop, or the destructor, wakes and joins it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "link.h"
#include "pkg/base/mutex.h"
#include "win32/windows.h"

namespace kivo::overlay_host {

// One received frame body; the LPARAM holds a `std::string*` the receiver owns.
inline constexpr win32::UINT WM_PIPE_MESSAGE = win32::WM_APP + 100;
// The link has closed; no more messages follow.
inline constexpr win32::UINT WM_PIPE_CLOSED = win32::WM_APP + 101;
inline constexpr std::uint32_t kMaxFrameBytes = 16u * 1024 * 1024;
// The reader thread's name, as /proc and debuggers show it.
inline constexpr char kReaderName[] = "host-control";

class Control final : public Link {
 public:
  Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  ~Control() override;

  // Takes the standard input and output for the link (close-on-exec copies)
  // and points standard input, output and error at the null device. Fails
  // when either is closed, invalid or a terminal, or cannot be copied.
  bool AttachStdio();
  // Takes ownership of the two descriptors as the link.
  void Adopt(int readFd, int writeFd);

  // Before Start: reads one frame's body, waiting at most `timeoutMs` for
  // each part of it. None when the link ends, stalls or the frame is too long.
  std::optional<std::string> ReceiveFirst(int timeoutMs);
  // Starts the reader thread, which posts to `window`. False (logged) when
  // it cannot start; nothing is then left running and Send still works.
  bool Start(win32::HWND window);
  // Writes one frame; a failed write is logged and the link goes on. Any thread.
  void Send(const nlohmann::json& object) override;
  // Cancels the pending read, joins the reader and closes both descriptors.
  // Idempotent.
  void Stop();

 private:
  void ReadLoop(const std::stop_token& stop, win32::HWND window);
  bool ReadExact(char* data, std::size_t size, int timeoutMs = -1);
  // One frame's body; none (logged) when the link ends or the frame is too long.
  std::optional<std::string> ReadFrame(int timeoutMs);
  void Disconnected(win32::HWND window);

  int readFd_ = -1;
  int writeFd_ = -1;
  int cancelFd_ = -1;
  base::Mutex writeMu_;
  std::jthread reader_;  // last: it ends before what it reads goes
};

}  // namespace kivo::overlay_host
