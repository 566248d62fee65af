// The one way the plug-in and its Windows test programs allocate:
// `new (std::nothrow)`, which yields null when memory runs out, as nothing
// may throw inside the game. The Windows build has no C++ library, so it
// declares the tag and the allocation functions its run time defines
// (runtime_win32.cpp), and no plain `operator new`: a plain `new` there
// does not link.
#pragma once

#if defined(_WIN32)
#include <stddef.h>

namespace std {
struct nothrow_t {
  explicit nothrow_t() = default;
};
inline constexpr nothrow_t nothrow{};
}  // namespace std

void* operator new(size_t bytes, const std::nothrow_t&) noexcept;
void operator delete(void* memory) noexcept;
void operator delete(void* memory, size_t bytes) noexcept;
#else
#include <new>
#endif
