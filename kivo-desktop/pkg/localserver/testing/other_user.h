// Connections of another local user, for the tests of servers that serve only
// this one: a child process takes another uid (which needs root), opens TCP
// connections to a loopback port, sends requests on each (what fits without
// waiting) and holds them open, never reading, until the object goes.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/testing/child_process.h"

namespace kivo::localserver::testing {

// No user on a test machine: the conventional "nobody".
inline constexpr uid_t kOtherUid = 65534;
inline constexpr int kMaxOtherConnections = 512;

class OtherUserConnections {
 public:
  // `family` AF_INET (127.0.0.1) or AF_INET6 (::1). The child gives up
  // waiting for the server to close them after `watch`.
  OtherUserConnections(int family, std::uint16_t port, int count, std::string request,
                       std::chrono::milliseconds watch = std::chrono::seconds(10))
      : child_([family, port, count, request = std::move(request), watch] {
          return Child(family, port, count, request, watch);
        }) {}

  // How many connections the child opened (and sent its request on); nothing
  // when it could not become the other user or said nothing within `limit`.
  std::optional<int> Opened(std::chrono::milliseconds limit = std::chrono::seconds(30)) { return Report(limit); }
  // How many of them the server closed within the child's watch.
  std::optional<int> ClosedByServer(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return Report(limit);
  }

 private:
  std::optional<int> Report(std::chrono::milliseconds limit) {
    auto value = child_.ReadNumber(limit);
    if (!value || *value < 0) return std::nullopt;
    return static_cast<int>(*value);
  }

  // Only async-signal-safe calls from here on: the parent has threads. The
  // raw system calls change this thread's credentials, the child's only one.
  // A report that cannot be written reads as none: the parent sees no answer.
  static int Child(int family, std::uint16_t port, int count, std::string_view request,
                   std::chrono::milliseconds watch) {
    using base::testing::ChildProcess;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, kOtherUid) != 0 ||
        ::syscall(SYS_setuid, kOtherUid) != 0 || count > kMaxOtherConnections) {
      (void)ChildProcess::Tell(-1);
      return 1;
    }
    pollfd fds[kMaxOtherConnections];
    int opened = 0;
    for (; opened < count; ++opened) {
      int fd = ::socket(family, SOCK_STREAM, 0);
      // Small, so that a long answer soon stalls the server's write.
      int buffer = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      if (fd < 0 || !Connect(fd, family, port)) break;
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      fds[opened] = pollfd{fd, POLLIN, 0};
    }
    (void)ChildProcess::Tell(opened);
    // Closed by the server: readable with nothing to read, or reset.
    int closed = 0;
    const std::int64_t until = NowMs() + watch.count();
    while (closed < opened && NowMs() < until) {
      if (::poll(fds, static_cast<nfds_t>(opened), 50) < 0) break;
      for (int i = 0; i < opened; ++i) {
        char byte;
        if (fds[i].revents == 0 || ::recv(fds[i].fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
        fds[i].fd = -fds[i].fd - 1;
        ++closed;
      }
    }
    (void)ChildProcess::Tell(closed);
    // Held until the parent lets go: its stdin ends.
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
  }

  static std::int64_t NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }

  static bool Connect(int fd, int family, std::uint16_t port) {
    if (family == AF_INET6) {
      sockaddr_in6 at{};
      at.sin6_family = AF_INET6;
      at.sin6_port = htons(port);
      at.sin6_addr = in6addr_loopback;
      return ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }

  base::testing::ChildProcess child_;
};

}  // namespace kivo::localserver::testing
