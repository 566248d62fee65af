/*
 * Formats log lines and hands them to a size-bounded, locked file and to an optional debug sink.
 * Log prepares the line on the caller's stack, then takes the one mutex that guards the shared
 * state and writes to both. SetLogFile and SetDebugOutput change that state under the same mutex;
 * the file helpers expect it to be held already.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "pkg/base/mutex.h"
#include "text.h"

namespace kivo::overlay_host {
namespace {

struct LogState {
  base::Mutex mu;
  int file = -1;
  std::string path;
  std::uint64_t size = 0;  // of the open file
  std::uint64_t maxBytes = kMaxLogFileBytes;
  DebugOutput debug;
};

LogState& State() {
  static LogState state;
  return state;
}

// Five characters each, so the columns line up; an unknown level reads as INFO.
const char* LevelText(int level) {
  if (level == kWarn) return "WARN ";
  if (level == kError) return "ERROR";
  return "INFO ";
}

// Goes on after a partial or interrupted write; any other failure drops the rest, since a log has
// nowhere to report it.
void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The file opened for appending and locked, or -1.
int OpenLocked(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // Does not wait: a file locked elsewhere counts as one that cannot be opened.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  (void)fchmod(fd, 0600);  // one an older host left readable by others; failing, it stays so
  return fd;
}

std::uint64_t SizeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The full file moves to "<path>.1" and a new one takes its place; where it
// cannot move, it starts again empty, so the bound holds either way.
void Rotate(LogState& s) {
  if (rename(s.path.c_str(), (s.path + ".1").c_str()) != 0) {
    if (ftruncate(s.file, 0) == 0) s.size = 0;
    return;
  }
  // The descriptor still refers to the renamed file, so it is closed before the path is opened
  // again. If that fails, file is -1 and later lines skip the file.
  close(s.file);
  s.file = OpenLocked(s.path);
  s.size = s.file >= 0 ? SizeOf(s.file) : 0;
}

void WriteToFile(LogState& s, std::string_view line) {
  // With a bound of 4096 and 4050 bytes written, an 80-byte line rotates first. An empty file is
  // not rotated, as that would gain no room; a line too long for it is dropped below.
  if (s.size > 0 && s.size + line.size() > s.maxBytes) Rotate(s);
  if (s.file < 0 || s.size + line.size() > s.maxBytes) return;
  WriteAll(s.file, line.data(), line.size());
  s.size += line.size();
}

}  // namespace

std::string RedactTokens(std::string_view text) {
  constexpr std::string_view kKey = "token=";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(kKey, pos);
    if (hit == std::string_view::npos) break;
    std::size_t end = text.find_first_of("& \t\r\n'\"", hit + kKey.size());
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(pos, hit + kKey.size() - pos));
    // An empty value gets no stars. The character that ended the value is copied with the next
    // piece.
    if (end > hit + kKey.size()) out.append("***");
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

void Log(int level, const char* format, ...) {
  // Room past the cut for the rest of a character that crosses it.
  char message[kMaxMessageBytes + 4 + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::string text = RedactTokens(message);
  // The cut comes after the redaction, because "***" can be longer than the value it replaces.
  text.resize(Utf8Prefix(text, kMaxMessageBytes));

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char line[2200];
  int n = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s [%lu] %s\n", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                        static_cast<int>(now.tv_nsec / 1000000), LevelText(level),
                        static_cast<unsigned long>(syscall(SYS_gettid)), text.c_str());
  if (n <= 0) return;
  // snprintf returns the length it wanted, which may exceed the buffer.
  std::string_view out(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));

  LogState& s = State();
  std::lock_guard lock(s.mu);
  if (s.file >= 0) {
    // The file keeps the text-mode line ending of the original platform.
    std::string crlf(out.substr(0, out.size() - 1));
    crlf += "\r\n";
    WriteToFile(s, crlf);
  }
  // Called with the mutex held, so a slow sink holds up other threads that log, and one that logs
  // would lock the mutex again.
  if (s.debug) s.debug(out);
}

void SetLogFile(const std::u16string& path, std::uint64_t maxBytes) {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  // The old file goes first: its lock would otherwise refuse a second opening of the same path.
  if (s.file >= 0) {
    close(s.file);
    s.file = -1;
  }
  if (path.empty()) return;
  s.path = Utf16ToUtf8(path);
  s.maxBytes = maxBytes;
  s.file = OpenLocked(s.path);
  // What earlier runs left in the file counts towards the bound.
  s.size = s.file >= 0 ? SizeOf(s.file) : 0;
}

void SetDebugOutput(DebugOutput output) {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  s.debug = std::move(output);
}

}  // namespace kivo::overlay_host
