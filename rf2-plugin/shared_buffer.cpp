/*
 * Builds the object names, then creates, zeroes and releases the named memory and drives its two
 * version words. Create must succeed before BeginWrite or EndWrite, which use the mapped words
 * without checking.
 */
#include "shared_buffer.h"

#include "freestanding.h"

namespace rf2plugin {

namespace {

constexpr size_t kMaxExePath = 1024;

// Digits come out lowest first and are then reversed: 4096 is collected as 6904. The do-while
// makes zero give one digit.
void AppendNumber(char* to, size_t capacity, unsigned long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char text[24];
  for (size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = '\0';
  AppendText(to, capacity, text);
}

}  // namespace

// Outside a dedicated server the base name is returned as it is and `global` has no effect on it.
// For a server, base "Map" with pid 4096 and `global` gives "Global\Map4096".
ObjectNameText ObjectName(const char* base, const char* exePath, unsigned long pid, bool global) {
  ObjectNameText name;
  if (!ContainsText(exePath, kMaxExePath, "Dedicated.exe")) {
    CopyText(name.text, sizeof name.text, base);
    return name;
  }
  CopyText(name.text, sizeof name.text, global ? "Global\\" : "");
  AppendText(name.text, sizeof name.text, base);
  AppendNumber(name.text, sizeof name.text, pid);
  return name;
}

SharedBuffer::SharedBuffer(const char* mappingName, const char* eventName, size_t size)
    : base_mapping_name_(mappingName), base_event_name_(eventName), size_(size) {}

SharedBuffer::~SharedBuffer() { Release(); }

bool SharedBuffer::Create(bool global) {
  Release();
  char exe[kMaxExePath];
  ExecutablePath(exe, sizeof exe);
  const unsigned long pid = ProcessId();
  if (!CreateNamedBuffer(ObjectName(base_mapping_name_, exe, pid, global).text,
                         ObjectName(base_event_name_, exe, pid, global).text, size_, global, buffer_)) {
    return false;
  }
  version_block_ = static_cast<uint32_t*>(buffer_.view);
  data_ = static_cast<uint8_t*>(buffer_.view) + 8;
  // Also resets both version words to 0, so they start equal, which means no write is in progress.
  ZeroBytes(buffer_.view, size_);
  mapped_ = true;
  return true;
}

void SharedBuffer::Release() {
  if (!mapped_) return;
  ReleaseNamedBuffer(buffer_);
  version_block_ = nullptr;
  data_ = nullptr;
  mapped_ = false;
}

void SharedBuffer::BeginWrite() {
  // A write left unfinished (a frame never published) is closed first, so
  // Begin is exactly one ahead while this write runs.
  if (AtomicLoad(begin_word()) != AtomicLoad(end_word())) AtomicStore(end_word(), AtomicLoad(begin_word()));
  // With Begin 5 and End 4 left over, End became 5 above and Begin now becomes 6.
  AtomicIncrement(begin_word());
}

void SharedBuffer::EndWrite() {
  AtomicIncrement(end_word());
  if (AtomicLoad(begin_word()) != AtomicLoad(end_word())) AtomicStore(begin_word(), AtomicLoad(end_word()));
  // Signalled last, so a woken reader finds the version words equal.
  SetBufferEvent(buffer_);
}

void SharedBuffer::Clear() {
  if (!mapped_) return;
  BeginWrite();
  ZeroBytes(data_, size_ - 8);
  EndWrite();
}

}  // namespace rf2plugin
