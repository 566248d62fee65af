// Output, arguments and numbers for the Windows test programs, which link
// no C run time either.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "win32.h"

namespace wine_tools {

inline size_t Length(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

inline bool Equal(const char* a, const char* b) {
  size_t i = 0;
  for (; a[i] != '\0' && a[i] == b[i]; ++i) {
  }
  return a[i] == b[i];
}

inline void Print(const char* text) {
  win32::Dword written = 0;
  win32::WriteFile(win32::GetStdHandle(win32::kStdOutputHandle), text, static_cast<win32::Dword>(Length(text)),
                   &written, nullptr);
}

// Decimal text of `value` into `out` (at least 24 bytes).
inline void FormatNumber(int64_t value, char* out) {
  char digits[24];
  size_t n = 0;
  const bool negative = value < 0;
  uint64_t v = negative ? static_cast<uint64_t>(-value) : static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t o = 0;
  if (negative) out[o++] = '-';
  while (n > 0) out[o++] = digits[--n];
  out[o] = '\0';
}

inline void PrintNumber(int64_t value) {
  char text[24];
  FormatNumber(value, text);
  Print(text);
}

// `value` with six decimals into `out` (at least 32 bytes).
inline void FormatFixed(double value, char* out) {
  const bool negative = value < 0;
  const int64_t micros = static_cast<int64_t>((negative ? -value : value) * 1e6 + 0.5);
  size_t o = 0;
  if (negative) out[o++] = '-';
  FormatNumber(micros / 1000000, out + o);
  o = Length(out);
  out[o++] = '.';
  int64_t fraction = micros % 1000000;
  for (int64_t unit = 100000; unit > 0; unit /= 10) {
    out[o++] = static_cast<char>('0' + fraction / unit);
    fraction %= unit;
  }
  out[o] = '\0';
}

// Parses a decimal number; false for anything else.
inline bool ParseNumber(const char* text, int64_t& out) {
  if (*text == '\0') return false;
  int64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  out = v;
  return true;
}

// The command line split at spaces (the programs take no quoted
// arguments), the program's own name dropped. Narrowed to ASCII.
class Arguments {
 public:
  Arguments() {
    const win32::WChar* line = win32::GetCommandLineW();
    size_t i = 0;
    if (line[i] == L'"') {
      for (++i; line[i] != 0 && line[i] != L'"'; ++i) {
      }
      if (line[i] == L'"') ++i;
    }
    while (line[i] != 0 && line[i] != L' ') ++i;
    size_t o = 0;
    while (line[i] != 0 && count_ < kMax) {
      while (line[i] == L' ') ++i;
      if (line[i] == 0) break;
      args_[count_++] = text_ + o;
      while (line[i] != 0 && line[i] != L' ' && o + 1 < sizeof text_) {
        text_[o++] = line[i] < 0x80 ? static_cast<char>(line[i]) : '?';
        ++i;
      }
      text_[o++] = '\0';
    }
  }
  size_t count() const { return count_; }
  const char* operator[](size_t i) const { return i < count_ ? args_[i] : ""; }

 private:
  static constexpr size_t kMax = 256;
  char text_[4096] = {};
  const char* args_[kMax] = {};
  size_t count_ = 0;
};

}  // namespace wine_tools
