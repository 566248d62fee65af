// The few library helpers the plug-in uses, written so that the Windows
// build needs no C or C++ run-time headers. Copies and fills compile to
// memcpy/memset, which every build links (the Windows one from its own
// small run time).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace rf2plugin {

inline void CopyBytes(void* to, const void* from, size_t n) { __builtin_memcpy(to, from, n); }
inline void ZeroBytes(void* to, size_t n) { __builtin_memset(to, 0, n); }

template <class T>
constexpr T Min(T a, T b) {
  return b < a ? b : a;
}
template <class T>
constexpr T Max(T a, T b) {
  return a < b ? b : a;
}
template <class T>
constexpr T Clamp(T v, T lo, T hi) {
  return Min(Max(v, lo), hi);
}
constexpr double Abs(double v) { return v < 0 ? -v : v; }

// Copies at most capacity - 1 characters and always terminates.
inline void CopyText(char* to, size_t capacity, const char* from) {
  size_t i = 0;
  for (; i + 1 < capacity && from[i] != '\0'; ++i) to[i] = from[i];
  to[i] = '\0';
}

// Appends as much of `from` as fits, keeping the terminator.
inline void AppendText(char* to, size_t capacity, const char* from) {
  size_t n = 0;
  while (n < capacity && to[n] != '\0') ++n;
  if (n < capacity) CopyText(to + n, capacity - n, from);
}

inline size_t TextLength(const char* s, size_t capacity) {
  size_t n = 0;
  while (n < capacity && s[n] != '\0') ++n;
  return n;
}

// ASCII case-insensitive comparison of a field of `capacity` bytes.
inline bool EqualIgnoringCase(const char* field, size_t capacity, const char* text) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < capacity; ++i) {
    if (lower(field[i]) != lower(text[i])) return false;
    if (field[i] == '\0') return true;
  }
  return true;
}

// Whether `text` holds `part` anywhere within its first `capacity` bytes.
inline bool ContainsText(const char* text, size_t capacity, const char* part) {
  const size_t n = TextLength(text, capacity);
  const size_t m = TextLength(part, capacity);
  for (size_t i = 0; i + m <= n; ++i) {
    size_t j = 0;
    while (j < m && text[i + j] == part[j]) ++j;
    if (j == m) return true;
  }
  return false;
}

}  // namespace rf2plugin
