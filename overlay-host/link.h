// Where the host's messages to the desktop program go.
#pragma once

#include <nlohmann/json.hpp>

namespace kivo::overlay_host {

class Link {
 public:
  virtual ~Link() = default;
  // Sends one message; failures are the link's to log. Any thread.
  virtual void Send(const nlohmann::json& object) = 0;
};

}  // namespace kivo::overlay_host
