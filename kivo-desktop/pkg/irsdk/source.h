// Attached memory images: the sim's live mapping, or bytes held in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace kivo::irsdk {

inline constexpr std::string_view kMemMapName = "Local\\IRSDKMemMapFileName";
inline constexpr std::string_view kDataValidEventName = "Local\\IRSDKDataValidEvent";

class Source {
 public:
  virtual ~Source() = default;
  // The current bytes: a live view for the mapping. Empty once closed.
  virtual std::span<const std::uint8_t> Bytes() const = 0;
  virtual Result<void> Close() = 0;
  // Waits up to `timeout` for the next write; true when one was signalled.
  // Safe to call while another thread closes the source.
  virtual bool WaitForData(std::chrono::nanoseconds timeout) = 0;
};

// Marks an image whose contents never change.
class StaticSource {
 public:
  virtual ~StaticSource() = default;
  virtual bool Static() const = 0;
};

using Opener = std::function<Result<std::shared_ptr<Source>>()>;

// Opens the named mapping read-only and, once, tries its data-valid event.
Result<std::shared_ptr<Source>> OpenSharedMemory(std::string_view mapName = kMemMapName,
                                                 std::string_view eventName = kDataValidEventName);

// An image held in memory; static, and every wait succeeds at once.
std::shared_ptr<Source> MemorySource(std::vector<std::uint8_t> bytes);

}  // namespace kivo::irsdk
