// One of the plug-in's two published buffers and the writing protocol that
// lets a reader in another process tell a complete write from one in
// progress: the version words change only by locked operations, Begin runs
// ahead of End while a write is in progress. Not thread-safe: the game calls
// a plug-in from one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform.h"

namespace rf2plugin {

class SharedBuffer {
 public:
  // The names are string literals that outlive the buffer.
  SharedBuffer(const char* mappingName, const char* eventName, size_t size);
  ~SharedBuffer();
  SharedBuffer(const SharedBuffer&) = delete;
  SharedBuffer& operator=(const SharedBuffer&) = delete;

  // Names the objects after the executable (a dedicated server's process id,
  // and "Global\" when `global`), creates them and zeroes the view.
  bool Create(bool global);
  void Release();
  bool mapped() const { return mapped_; }

  // Protocol steps 1-2 and 4-6.
  void BeginWrite();
  void EndWrite();
  // Zeroes everything after the version words inside one write.
  void Clear();

  // The bytes from offset 8 (BytesUpdatedHint onwards).
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint32_t* begin_word() const { return version_block_; }
  uint32_t* end_word() const { return version_block_ + 1; }

  const char* base_mapping_name_;
  const char* base_event_name_;
  size_t size_;
  NamedBuffer buffer_;
  uint32_t* version_block_ = nullptr;
  uint8_t* data_ = nullptr;
  bool mapped_ = false;
};

// The object name for `base`: with the process id appended when the
// executable is a dedicated server, then "Global\" in front when `global`.
ObjectNameText ObjectName(const char* base, const char* exePath, unsigned long pid, bool global);

}  // namespace rf2plugin
