/*
 * Moves length-prefixed messages over two descriptors, one for each direction. AttachStdio or
 * Adopt supplies them, ReceiveFirst may then read a frame on the caller's thread, and Start hands
 * the read side to ReadLoop on its own thread. That thread shares cancelFd_ with Stop, which uses
 * it to end a blocked wait. Sending needs no reader: it shares just writeFd_ with Stop, under
 * writeMu_.
 */
#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "json_helpers.h"
#include "log.h"

namespace kivo::overlay_host {
namespace {

bool UsableStdio(int fd) { return fcntl(fd, F_GETFD) != -1 && !isatty(fd); }

// Resetting to -1 makes a second close do nothing, which lets Stop run again from the destructor.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

Control::~Control() { Stop(); }

bool Control::AttachStdio() {
  if (!UsableStdio(STDIN_FILENO) || !UsableStdio(STDOUT_FILENO)) return false;
  // Copies start at 3 so that the dup2 calls onto 0, 1 and 2 below cannot overwrite them.
  int in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0) {
    CloseFd(in);
    CloseFd(out);
    return false;
  }
  // Text still buffered would otherwise be written to the null device after the switch.
  std::fflush(stdout);
  std::fflush(stderr);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  Adopt(in, out);
  return true;
}

void Control::Adopt(int readFd, int writeFd) {
  readFd_ = readFd;
  writeFd_ = writeFd;
}

bool Control::Start(win32::HWND window) {
  // Without the cancel descriptor nothing could wake the reader's wait.
  cancelFd_ = eventfd(0, EFD_CLOEXEC);
  if (cancelFd_ < 0) {
    Log(kError, "Control: the reader could not start (%lu)", static_cast<unsigned long>(errno));
    return false;
  }
  try {
    reader_ = std::jthread([this, window](std::stop_token stop) { ReadLoop(stop, window); });
  } catch (const std::system_error& e) {
    Log(kError, "Control: the reader could not start (%lu)", static_cast<unsigned long>(e.code().value()));
    // Puts the object back as it was before Start; poll skips a negative descriptor.
    CloseFd(cancelFd_);
    return false;
  }
  pthread_setname_np(reader_.native_handle(), kReaderName);
  return true;
}

std::optional<std::string> Control::ReceiveFirst(int timeoutMs) { return ReadFrame(timeoutMs); }

// The timeout starts anew at each poll, so it limits silence rather than the total time. On false,
// bytes already read are lost, so reading cannot resume in the middle of a frame.
bool Control::ReadExact(char* data, std::size_t size, int timeoutMs) {
  while (size > 0) {
    pollfd fds[2] = {{readFd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    int ready = poll(fds, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    // A cancel wins even when input is waiting too.
    if (ready <= 0 || (fds[1].revents & POLLIN)) return false;
    ssize_t n = read(readFd_, data, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void Control::Disconnected(win32::HWND window) {
  Log(kInfo, "Control: Kivo disconnected");
  win32::PostMessageW(window, WM_PIPE_CLOSED, 0, 0);
}

std::optional<std::string> Control::ReadFrame(int timeoutMs) {
  unsigned char header[4];
  if (!ReadExact(reinterpret_cast<char*>(header), sizeof header, timeoutMs)) return std::nullopt;
  // Lowest byte first: 05 01 00 00 gives 5 + 256 = 261.
  const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  // Checked before allocating. The refused body stays unread, so the stream is out of step and
  // ReadLoop ends the link.
  if (length > kMaxFrameBytes) {
    Log(kError, "Control: message of %u bytes refused", length);
    return std::nullopt;
  }
  std::string body(length, '\0');
  if (length > 0 && !ReadExact(body.data(), length, timeoutMs)) return std::nullopt;
  return body;
}

void Control::ReadLoop(const std::stop_token& stop, win32::HWND window) {
  // A stop request ends the read it is waiting in.
  const std::stop_callback cancel(stop, [this] {
    // An eventfd takes an 8-byte count. It is not read back, so polls after the cancel see it
    // ready as well.
    const std::uint64_t one = 1;
    if (write(cancelFd_, &one, sizeof one) < 0)
      Log(kWarn, "Control: cancel failed (%lu)", static_cast<unsigned long>(errno));
  });
  for (;;) {
    std::optional<std::string> frame = ReadFrame(-1);
    if (!frame) return Disconnected(window);
    auto body = std::make_unique<std::string>(std::move(*frame));
    // Ownership passes to the window only when the post succeeds; otherwise the string is freed
    // here.
    if (win32::PostMessageW(window, WM_PIPE_MESSAGE, 0, reinterpret_cast<win32::LPARAM>(body.get()))) body.release();
  }
}

void Control::Send(const nlohmann::json& object) {
  const std::string body = DumpCompact(object);
  const auto size = static_cast<std::uint32_t>(body.size());
  const char header[4] = {static_cast<char>(size), static_cast<char>(size >> 8), static_cast<char>(size >> 16),
                          static_cast<char>(size >> 24)};
  // Held across header and body, so frames from two threads cannot interleave.
  std::lock_guard lock(writeMu_);
  if (writeFd_ < 0) return;
  for (std::string_view part : {std::string_view(header, 4), std::string_view(body)}) {
    while (!part.empty()) {
      ssize_t n = write(writeFd_, part.data(), part.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Log(kWarn, "Control: write to Kivo failed (%lu)", static_cast<unsigned long>(n < 0 ? errno : 0));
        return;
      }
      part.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

// The reader is joined before the descriptors it polls are closed. Taking the lock waits for a
// Send in progress; a later one finds -1 and returns.
void Control::Stop() {
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  CloseFd(cancelFd_);
  std::lock_guard lock(writeMu_);
  CloseFd(readFd_);
  CloseFd(writeFd_);
}

}  // namespace kivo::overlay_host
