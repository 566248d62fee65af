/*
 * Answers HTTP status requests on a loopback TCP socket, one client at a time, from a background
 * task. Start binds and listens, then the constructor starts Serve, which accepts clients and
 * hands each to Answer. The running flag and request count are atomic because other threads use
 * them meanwhile.
 */
#include "status_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kivo::fakeiracing {

Result<std::unique_ptr<StatusServer>> StatusServer::Start(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("fake-iracing: socket: {}", std::strerror(errno)));
  int one = 1;
  // Lets a restart take the same port while old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    close(fd);
    return Fail(Errorf("fake-iracing: status endpoint on 127.0.0.1:{}: {}", port, std::strerror(err)));
  }
  socklen_t len = sizeof addr;
  // For port 0 this finds out which port the system picked.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return std::unique_ptr<StatusServer>(new StatusServer(fd, ntohs(addr.sin_port)));
}

StatusServer::StatusServer(int fd, std::uint16_t port) : fd_(fd), port_(port) {
  (void)task_.Start([this](const Context& ctx) { Serve(ctx); });  // a new task: nothing to refuse
}

StatusServer::~StatusServer() {
  // The task is stopped before the socket closes, so Serve isn't left polling a closed descriptor.
  task_.Stop();
  close(fd_);
}

void StatusServer::Serve(const Context& ctx) {
  while (!ctx.Done()) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit is how often a stop request gets noticed when no client comes.
    if (poll(&p, 1, 50) <= 0) continue;
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    Answer(client);
    close(client);
  }
}

void StatusServer::Answer(int client) {
  std::string request;
  char buf[1024];
  // One short request; a client that says nothing for a second is dropped.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16 * 1024) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return;
    ssize_t n = read(client, buf, sizeof buf);
    // A client that closes early gets no answer and isn't counted.
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  ++requests_;
  std::string line = request.substr(0, request.find("\r\n"));
  std::string answer;
  // Only the start is compared, so a query string may follow.
  if (line.starts_with("GET /get_sim_status")) {
    std::string body = running_ ? "running:1\n" : "running:0\n";
    answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
  } else {
    answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  std::size_t done = 0;
  while (done < answer.size()) {
    // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE. A send may also
    // take only part.
    ssize_t n = send(client, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kivo::fakeiracing
