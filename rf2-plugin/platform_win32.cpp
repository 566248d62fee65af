// The Windows side: paging-file mappings, auto-reset events and interlocked
// updates. A mapping lives while any handle to it is open.
#include <windows.h>

// After windows.h, whose types it uses.
#include <sddl.h>

#include "platform.h"

namespace rf2plugin {

namespace {

constexpr const char* kWorldAccess = "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;WD)";

}  // namespace

bool CreateNamedBuffer(const std::string& mappingName, const std::string& eventName, std::size_t size, bool global,
                       NamedBuffer& out) {
  SECURITY_ATTRIBUTES sa{};
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (global) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kWorldAccess, SDDL_REVISION_1, &sd, nullptr)) {
      return false;
    }
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd;
    sa.bInheritHandle = FALSE;
  }
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, global ? &sa : nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(size), mappingName.c_str());
  if (sd != nullptr) LocalFree(sd);
  if (mapping == nullptr) return false;
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) {
    CloseHandle(mapping);
    return false;
  }
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, eventName.c_str());
  if (event == nullptr) {
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return false;
  }
  out.view = view;
  out.size = size;
  out.mapping = reinterpret_cast<std::intptr_t>(mapping);
  out.event = reinterpret_cast<std::intptr_t>(event);
  out.mappingName = mappingName;
  out.eventName = eventName;
  return true;
}

void ReleaseNamedBuffer(NamedBuffer& buffer) {
  if (buffer.view != nullptr) UnmapViewOfFile(buffer.view);
  if (buffer.mapping != -1) CloseHandle(reinterpret_cast<HANDLE>(buffer.mapping));
  if (buffer.event != -1) CloseHandle(reinterpret_cast<HANDLE>(buffer.event));
  buffer = NamedBuffer{};
}

void SetBufferEvent(const NamedBuffer& buffer) { SetEvent(reinterpret_cast<HANDLE>(buffer.event)); }

std::string ExecutablePath() {
  char path[1024];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

unsigned long ProcessId() { return GetCurrentProcessId(); }

void AtomicIncrement(std::uint32_t* word) { InterlockedIncrement(reinterpret_cast<volatile LONG*>(word)); }
std::uint32_t AtomicLoad(const std::uint32_t* word) {
  return static_cast<std::uint32_t>(
      InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(const_cast<std::uint32_t*>(word)), 0, 0));
}
void AtomicStore(std::uint32_t* word, std::uint32_t value) {
  InterlockedExchange(reinterpret_cast<volatile LONG*>(word), static_cast<LONG>(value));
}

}  // namespace rf2plugin
