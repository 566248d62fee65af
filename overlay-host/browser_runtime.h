// The embedded browser runtime as start-up uses it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace kivo::overlay_host {

// What start-up hands to the runtime.
struct Host {
  std::u16string programDir;
  std::u16string webRoot;
  std::u16string cacheDir;
  std::uint16_t dataPort = 0;
  bool devtools = false;
};

class BrowserRuntime {
 public:
  virtual ~BrowserRuntime() = default;
  // Starts the runtime (logged by it); when it cannot start, why, as the
  // user may read it.
  virtual std::expected<void, std::string> Initialize(const Host& host) = 0;
  // Waits for open browsers to close, then shuts the runtime down; called
  // right before the process ends with `exitCode`. A runtime thread that
  // cannot be ended is not left running: the process ends here, with that code.
  virtual void Shutdown(int exitCode) = 0;
};

}  // namespace kivo::overlay_host
