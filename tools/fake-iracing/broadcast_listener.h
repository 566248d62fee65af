// Receives the broadcast messages sent to the sim and hands each to a
// callback, in arrival order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/task.h"
#include "pkg/irsdk/broadcast.h"

namespace kivo::fakeiracing {

struct Broadcast {
  std::uint32_t messageId = 0;
  irsdk::BroadcastParams params;
};

class BroadcastListener {
 public:
  using Callback = std::function<void(const Broadcast&)>;
  static Result<std::unique_ptr<BroadcastListener>> Start(const std::string& messageName, Callback callback);
  ~BroadcastListener();

 private:
  BroadcastListener(int fd, Callback callback);
  int fd_;
  Callback callback_;
  base::Task task_;
};

// The command and its arguments as the sim unpacks them.
struct Unpacked {
  int command = 0, arg1 = 0;
  std::int64_t lParam = 0;
};
Unpacked Unpack(const irsdk::BroadcastParams& params);

}  // namespace kivo::fakeiracing
