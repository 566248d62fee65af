// What the compiler expects of a C/C++ run time, for a DLL that links none:
// the entry point, the floating-point marker, memcpy/memset and the
// non-throwing operator new with delete on the process heap. No exceptions, no RTTI, no static
// destructors are used, so nothing else is needed.
#include <stddef.h>
#include <stdint.h>

#include "nothrow_new.h"
#include "win32.h"

extern "C" {

int _fltused = 0;

// Nothing to initialise: the plug-in has no dynamic initialisers.
int DllEntry(void* /*module*/, uint32_t /*reason*/, void* /*reserved*/) { return 1; }

void* memcpy(void* to, const void* from, size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return to;
}

void* memset(void* to, int value, size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(value);
  return to;
}

}  // extern "C"

// HeapAlloc yields null when the heap is exhausted, as this form must.
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
  return win32::HeapAlloc(win32::GetProcessHeap(), 0, bytes != 0 ? bytes : 1);
}
void operator delete(void* memory) noexcept {
  if (memory != nullptr) win32::HeapFree(win32::GetProcessHeap(), 0, memory);
}
void operator delete(void* memory, size_t /*bytes*/) noexcept { operator delete(memory); }
