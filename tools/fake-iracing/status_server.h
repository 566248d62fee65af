// The sim's status endpoint on 127.0.0.1: GET /get_sim_status answers
// "running:1" or "running:0"; anything else is 404.
#pragma once

#include <atomic>
#include <cstdint>
#include "pkg/base/error.h"
#include "pkg/base/task.h"

namespace kivo::fakeiracing {

class StatusServer {
 public:
  // Port 0 picks a free one.
  static Result<std::unique_ptr<StatusServer>> Start(std::uint16_t port);
  ~StatusServer();

  std::uint16_t port() const { return port_; }
  void SetRunning(bool running) { running_ = running; }
  std::int64_t requests() const { return requests_; }

 private:
  StatusServer(int fd, std::uint16_t port);
  void Serve(const Context& ctx);
  void Answer(int client);

  int fd_;
  std::uint16_t port_;
  std::atomic<bool> running_{true};
  std::atomic<std::int64_t> requests_{0};
  base::Task task_;
};

}  // namespace kivo::fakeiracing
