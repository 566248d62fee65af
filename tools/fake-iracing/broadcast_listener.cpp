/*
 * Binds a Unix datagram socket named after the message and runs a task that decodes what arrives
 * and calls the callback. Start does everything that can fail, so a constructed listener already
 * has a bound socket, which it owns and closes.
 */
#include "broadcast_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/json.h"

namespace kivo::fakeiracing {

Result<std::unique_ptr<BroadcastListener>> BroadcastListener::Start(const std::string& messageName, Callback callback) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("fake-iracing: socket: {}", std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = irsdk::BroadcastSocketName(messageName);
  if (name.size() + 1 > sizeof addr.sun_path) {
    close(fd);
    return Fail(Errorf("fake-iracing: message name {} is too long", base::Quote(messageName)));
  }
  // The zero byte left in front puts the name in Linux's abstract namespace, so no file is
  // created. The length must be exact, as trailing zeros would count as part of the name.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    close(fd);
    return Fail(Errorf("fake-iracing: listening for {}: {}", base::Quote(messageName), std::strerror(err)));
  }
  return std::unique_ptr<BroadcastListener>(new BroadcastListener(fd, std::move(callback)));
}

BroadcastListener::BroadcastListener(int fd, Callback callback) : fd_(fd), callback_(std::move(callback)) {
  (void)task_.Start([this](const Context& ctx) {  // a new task: nothing to refuse
    while (!ctx.Done()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets an idle loop notice that it should stop.
      if (poll(&p, 1, 50) <= 0) continue;
      std::uint8_t d[irsdk::kBroadcastDatagramSize];
      if (recv(fd_, d, sizeof d, 0) != static_cast<ssize_t>(sizeof d)) continue;
      Broadcast b;
      std::memcpy(&b.messageId, d, 4);
      std::memcpy(&b.params.wParam, d + 8, 8);
      std::memcpy(&b.params.lParam, d + 16, 8);
      callback_(b);
    }
  });
}

BroadcastListener::~BroadcastListener() {
  // Stopped before the close because the loop uses fd_.
  task_.Stop();
  close(fd_);
}

// A wParam of 0x0002000C gives command 12 and arg1 2. Both come out as 0 to 65535.
Unpacked Unpack(const irsdk::BroadcastParams& params) {
  return {static_cast<int>(params.wParam & 0xFFFF), static_cast<int>((params.wParam >> 16) & 0xFFFF), params.lParam};
}

}  // namespace kivo::fakeiracing
