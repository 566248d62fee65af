// Named auto-reset events between processes, on POSIX named semaphores: Set
// leaves at most one wake-up pending, and a Wait that wakes consumes it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/file.h"

namespace kivo::shm {

class NamedEvent {
 public:
  // Creates the event, or opens it when it exists. An event this call
  // created is unlinked again when the NamedEvent goes away.
  static Result<NamedEvent> Create(std::string_view name);
  // Opens an existing event; base::kNotFound when there is none.
  static Result<NamedEvent> Open(std::string_view name);

  NamedEvent() = default;
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  ~NamedEvent();

  bool valid() const { return sem_ != nullptr; }
  Result<void> Set();
  // True when the event was set before the timeout ran out.
  Result<bool> Wait(std::chrono::nanoseconds timeout);
  void Close();

 private:
  void* sem_ = nullptr;  // sem_t*
  std::string unlink_name_;
};

// Whether a named mapping exists, without creating it.
Result<bool> MappingExists(std::string_view name);

}  // namespace kivo::shm
