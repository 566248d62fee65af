// One published buffer on the reader's side: its mapping, its event and the
// reader's own reused copy of the record, taken consistently by the
// versioning protocol (equal version words around an unchanged header).
// No lock: one task uses a buffer at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/rf2sdk/name_hold.h"
#include "pkg/rf2sdk/records.h"
#include "pkg/shm/event.h"
#include "pkg/shm/memory.h"

namespace kivo::rf2sdk {

inline constexpr Sentinel kFileClosed{"file already closed"};
inline constexpr Sentinel kMaxRetries{"max retries reached"};
inline constexpr Sentinel kWaitTimeout{"wait timeout"};

// Called between two tries of a copy; sleeps 1 ms unless a test says otherwise.
using RetrySleep = std::function<void()>;
RetrySleep DefaultRetrySleep();

// What a read returns: the header just read and the buffer's reused copy,
// valid until the next read of the same buffer.
template <class T>
struct Update {
  rf2sdk::Header Header;
  const T* Data = nullptr;
};

template <class T>
class MemoryBuffer {
 public:
  MemoryBuffer(std::string file_name, std::string event_name, RetrySleep sleep = DefaultRetrySleep());

  // Opens the existing mapping and its event, if there is one; never creates
  // either.
  Result<void> Open();
  Result<void> Close();
  bool IsConnected() const { return reader_.has_value(); }

  // A consistent copy; copies nothing when the version has not changed since
  // the last copy. "max retries reached" after 100 tries.
  Result<Update<T>> GetData();
  // Waits for the buffer's event (or, without one, polls the version words),
  // then GetData; "wait timeout" when nothing new is written in time.
  Result<Update<T>> WaitForUpdate(std::chrono::milliseconds timeout);

  static constexpr std::uint16_t kTries = 100;
  static constexpr std::chrono::milliseconds kPollInterval{2};

 private:
  // kShrunk once the object no longer covers the view.
  Result<Header> ReadHeader() const;
  Result<Update<T>> PollForUpdate(std::chrono::milliseconds timeout);

  std::string file_name_;
  std::string event_name_;
  RetrySleep sleep_;
  std::optional<shm::Memory> reader_;
  shm::NamedEvent event_;
  bool has_event_ = false;
  NameHold hold_;
  std::unique_ptr<T> data_;
  std::optional<Header> last_header_;
};

extern template class MemoryBuffer<Telemetry>;
extern template class MemoryBuffer<Scoring>;

}  // namespace kivo::rf2sdk
