#include "shared_buffer.h"

#include <cstring>
#include <utility>

namespace rf2plugin {

namespace {

constexpr std::size_t kMaxExePath = 1024;
constexpr std::size_t kMaxName = 260;

}  // namespace

std::string ObjectName(const std::string& base, const std::string& exePath, unsigned long pid, bool global) {
  const std::string exe = exePath.substr(0, kMaxExePath);
  if (exe.find("Dedicated.exe") == std::string::npos) return base.substr(0, kMaxName - 1);
  std::string name = (global ? "Global\\" : "") + base + std::to_string(pid);
  return name.substr(0, kMaxName - 1);
}

SharedBuffer::SharedBuffer(std::string mappingName, std::string eventName, std::size_t size)
    : base_mapping_name_(std::move(mappingName)), base_event_name_(std::move(eventName)), size_(size) {}

SharedBuffer::~SharedBuffer() { Release(); }

bool SharedBuffer::Create(bool global) {
  Release();
  const std::string exe = ExecutablePath();
  const unsigned long pid = ProcessId();
  if (!CreateNamedBuffer(ObjectName(base_mapping_name_, exe, pid, global),
                         ObjectName(base_event_name_, exe, pid, global), size_, global, buffer_)) {
    return false;
  }
  version_block_ = static_cast<std::uint32_t*>(buffer_.view);
  data_ = static_cast<std::uint8_t*>(buffer_.view) + 8;
  std::memset(buffer_.view, 0, size_);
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
  AtomicIncrement(begin_word());
}

void SharedBuffer::EndWrite() {
  AtomicIncrement(end_word());
  if (AtomicLoad(begin_word()) != AtomicLoad(end_word())) AtomicStore(begin_word(), AtomicLoad(end_word()));
  SetBufferEvent(buffer_);
}

void SharedBuffer::Clear() {
  if (!mapped_) return;
  BeginWrite();
  std::memset(data_, 0, size_ - 8);
  EndWrite();
}

}  // namespace rf2plugin
