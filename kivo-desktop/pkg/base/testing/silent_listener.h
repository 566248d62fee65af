// A TCP listener on 127.0.0.1 that never answers what it is sent, for tests
// of the connect and handshake limits of our clients. The kernel completes
// connections into its backlog; with a backlog of 0 and one connection
// waiting, further connection attempts go unanswered. Header-only, beside
// LoopbackClient.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/base/testing/loopback_client.h"

namespace kivo::base::testing {

class SilentListener {
 public:
  explicit SilentListener(int backlog = 4) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) == 0 && ::listen(fd_, backlog) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0;
    port_ = ntohs(at.sin_port);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
    for (int fd : held_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return ok_; }
  std::uint16_t Port() const { return port_; }

  // Connects a client of our own, filling the backlog.
  bool Fill() {
    clients_.push_back(std::make_unique<LoopbackClient>(port_));
    return clients_.back()->connected();
  }

  // Takes one waiting connection off the backlog, leaving it open.
  bool AcceptOne() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPeerLimit).count())) != 1) return false;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    held_.push_back(fd);
    return true;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::vector<int> held_;
  std::vector<std::unique_ptr<LoopbackClient>> clients_;
};

}  // namespace kivo::base::testing
