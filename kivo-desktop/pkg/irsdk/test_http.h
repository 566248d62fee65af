// A one-answer HTTP server on 127.0.0.1 for the sim-status tests.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "pkg/base/mutex.h"
#include "pkg/base/task.h"

namespace kivo::irsdk::testing {

// Serves connections one at a time on a background task: it reads a request, notes its first line,
// then sends the fixed answer or stays silent. The socket is listening before the task starts, so
// a client may connect as soon as the constructor returns.
class StatusServer {
 public:
  // `answer` is the whole response; with `silent` the server never answers.
  explicit StatusServer(std::string answer, bool silent = false) : answer_(std::move(answer)), silent_(silent) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reports, so several servers
    // can run at once.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    (void)task_.Start([this](const Context& ctx) { Serve(ctx); });  // a new task: nothing to refuse
  }
  ~StatusServer() {
    // The task stops before the socket closes, because Serve polls and accepts on it.
    task_.Stop();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/get_sim_status?object=simStatus"; }
  std::string lastRequest() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void Serve(const Context& ctx) {
    while (!ctx.Done()) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll brings the loop back to ctx.Done() about every 20 ms, even with no client.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 1000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        // Stored before the answer goes out, so a client holding its answer can rely on
        // lastRequest.
        request_ = req.substr(0, req.find("\r\n"));
      }
      if (silent_) {
        while (!ctx.Done()) {
          pollfd q{c, POLLIN, 0};
          // A read of 0 means the client hung up, which frees the server for the next connection.
          if (poll(&q, 1, 20) > 0 && read(c, buf, sizeof buf) <= 0) break;
        }
      } else {
        std::size_t off = 0;
        while (off < answer_.size()) {
          // One send may take only part of the answer. MSG_NOSIGNAL turns a departed client into
          // an error instead of SIGPIPE.
          ssize_t n = send(c, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      }
      close(c);
    }
  }

  std::string answer_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  base::Mutex mu_;
  std::string request_ KIVO_GUARDED_BY(mu_);
  base::Task task_;
};

inline std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace kivo::irsdk::testing
