// A plain TCP client for tests of our loopback servers: it sends bytes as
// given (a malformed request stays malformed) and reads what comes back.
// Every step has a deadline, so a server that stalls fails the test instead
// of holding it, and no read keeps more than a bound. Header-only: tests and
// benchmarks include it, the programs never do.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::base::testing {

// Generous for a loaded two-core machine.
inline constexpr std::chrono::seconds kPeerLimit{30};
// More than any answer a test reads.
inline constexpr std::size_t kMaxReply = std::size_t{64} << 20;

class LoopbackClient {
 public:
  // Connects to `port` at `address`, a numeric IPv4 or IPv6 one ("::1",
  // "::ffff:127.0.0.1"), within `limit`. A `receive_buffer` (bytes) keeps
  // the kernel's window small, so that a server's writes to a client that
  // reads nothing soon stall.
  explicit LoopbackClient(std::uint16_t port, std::string_view address = "127.0.0.1", int receive_buffer = 0,
                          std::chrono::milliseconds limit = kPeerLimit) {
    sockaddr_storage at{};
    socklen_t size = 0;
    const std::string host(address);
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&at); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      size = sizeof *v4;
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
               ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      size = sizeof *v6;
    } else {
      return;
    }
    fd_ = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), size) == 0) {
      connected_ = true;
    } else if (errno == EINPROGRESS && Ready(POLLOUT, Deadline(limit))) {
      int error = 0;
      socklen_t length = sizeof error;
      connected_ = ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    // Blocking again for a test that uses fd() itself; our own calls never wait.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~LoopbackClient() { Close(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Writes `bytes` whole within `limit`; false when the server stops taking
  // them or has gone.
  bool Send(std::string_view bytes, std::chrono::milliseconds limit = kPeerLimit) {
    const auto deadline = Deadline(limit);
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR) || !Ready(POLLOUT, deadline)) {
        return false;
      }
    }
    return true;
  }

  // Ends both directions, leaving the socket open: the server sees the client leave.
  void Shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Up to `count` bytes: fewer when the server closes or `limit` passes first.
  std::string Read(std::size_t count, std::chrono::milliseconds limit = kPeerLimit) {
    const auto deadline = Deadline(limit);
    while (pending_.size() < count && Fill(deadline)) {
    }
    std::string out = pending_.substr(0, count);
    pending_.erase(0, out.size());
    return out;
  }

  // Everything until the server closes the connection; nothing when it has
  // not closed it within `limit` or sent more than kMaxReply.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds limit = kPeerLimit) {
    const auto deadline = Deadline(limit);
    while (Fill(deadline)) {
    }
    if (!closed_ || pending_.size() > kMaxReply) return std::nullopt;
    return std::exchange(pending_, {});
  }

  // One HTTP answer: its head and a body of its Content-Length (none with
  // `head_only`, as for HEAD or an upgrade); what came when it ends early.
  // What follows it stays for the next read.
  std::string ReadAnswer(bool head_only = false, std::chrono::milliseconds limit = kPeerLimit) {
    const auto deadline = Deadline(limit);
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::exchange(pending_, {});
    }
    std::size_t length = 0;
    if (std::size_t at = pending_.find("Content-Length: "); !head_only && at != std::string::npos && at < end) {
      length = std::stoul(pending_.substr(at + 16));
    }
    while (pending_.size() < end + 4 + length && Fill(deadline)) {
    }
    std::string answer = pending_.substr(0, std::min(pending_.size(), end + 4 + length));
    pending_.erase(0, answer.size());
    return answer;
  }

  // True when the server closes the connection within `limit`.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto deadline = Deadline(limit);
    while (Fill(deadline)) {
    }
    return closed_;
  }

  // One request on a connection of its own; what came back until the server
  // closed it, or "" when it did not within `limit`.
  static std::string Exchange(std::uint16_t port, std::string_view request,
                              std::chrono::milliseconds limit = kPeerLimit) {
    LoopbackClient client(port, "127.0.0.1", 0, limit);
    if (!client.connected() || !client.Send(request, limit)) return "";
    return client.ReadToEnd(limit).value_or("");
  }

 private:
  using Clock = std::chrono::steady_clock;

  static Clock::time_point Deadline(std::chrono::milliseconds limit) { return Clock::now() + limit; }

  // Whether the socket is ready for `events` before `deadline`.
  bool Ready(short events, Clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (fd_ < 0 || left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  }

  // Reads what has come, waiting until `deadline`; false once the server
  // has closed, the deadline has passed or the bound is reached.
  bool Fill(Clock::time_point deadline) {
    if (closed_ || pending_.size() > kMaxReply || !Ready(POLLIN, deadline)) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

}  // namespace kivo::base::testing
