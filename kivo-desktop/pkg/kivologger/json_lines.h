// JSON-lines output of the process log: one object per line with "time"
// (RFC 3339, local time, milliseconds), "level", "msg" and then the
// attributes in order, e.g.
//   {"time":"2026-12-15T09:05:01.123+01:00","level":"INFO","msg":"Starting services","service":"setup_sync"}
// Groups nest the attributes that follow them in an object of that name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/kivologger/handler.h"

namespace kivo::kivologger {

// The most a log file holds before it is moved aside (OpenAppend).
inline constexpr std::uint64_t kMaxLogFileBytes = 10 * 1024 * 1024;

// A file descriptor that takes whole lines from any thread, one at a time.
class LineWriter {
 public:
  // Opens `path` for appending, read-write, readable by the user alone (one
  // found readable by others is made so). A write that would take it past
  // `max_bytes` first moves it to "<path>.1", replacing the one there, and
  // starts it anew.
  static Result<std::shared_ptr<LineWriter>> OpenAppend(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes = kMaxLogFileBytes);
  // The process's standard output; Close leaves it open.
  static std::shared_ptr<LineWriter> StandardOutput();
  // Takes over `fd`, closing it on Close; `name` goes into error texts.
  static std::shared_ptr<LineWriter> Adopt(int fd, std::string name);

  LineWriter(int fd, std::string name, bool owned);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter();

  // Writes all of `text`, retrying short writes. A pipe whose reader has
  // gone fails the write instead of ending the process.
  Result<void> Write(std::string_view text);
  // Later writes fail; idempotent.
  Result<void> Close();

 private:
  // 0 or the errno of the failed write.
  int WriteAll(std::string_view text) KIVO_REQUIRES(mu_);
  // Moves the full file aside and opens a new one; 0 or the errno.
  int Rotate() KIVO_REQUIRES(mu_);

  base::Mutex mu_;
  int fd_ KIVO_GUARDED_BY(mu_);
  std::uint64_t size_ KIVO_GUARDED_BY(mu_) = 0;
  // Set by OpenAppend before the writer is shared; no bound when 0.
  std::filesystem::path path_;
  std::uint64_t max_bytes_ = 0;
  const std::string name_;
  const bool owned_;
  const bool pipe_;  // a pipe or socket, whose writes may raise SIGPIPE
};

// RFC 3339 in local time with milliseconds: "2026-12-15T09:05:01.123+01:00",
// "Z" for UTC.
std::string Rfc3339Millis(base::WallTime time);

// The most of a message, and of each text attribute, that goes into a line:
// a record carrying megabytes (a damaged setting quoted whole) still makes a
// line a reader can take. Past it the text is cut, saying how much was left out.
inline constexpr std::size_t kMaxLogText = 16 * 1024;

// A handler writing records at or above `minLevel` to `out`.
std::shared_ptr<Handler> NewJsonLinesHandler(std::shared_ptr<LineWriter> out, base::Level minLevel);

}  // namespace kivo::kivologger
