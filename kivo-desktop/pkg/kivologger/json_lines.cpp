/*
 * Turns log records into single lines of JSON and appends them to a file or standard output. A
 * handler renders its attributes and groups into a Prefix, copies that for each record, and passes
 * the finished line to a LineWriter. Derived handlers share the writer but own their prefix, so
 * the writer's mutex is what keeps lines from different handlers apart. The writer also bounds the
 * file's size by moving a full file aside before the line that would overflow it.
 */
#include "pkg/kivologger/json_lines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "pkg/base/json.h"
#include "pkg/kivologger/level.h"

namespace kivo::kivologger {

namespace {

// The log file opened for appending, or -1 with errno set.
int OpenPrivate(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end of the file, which also holds after Rotate has
  // truncated it to nothing.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);  // one an older version left readable by others; failing, it stays so
  return fd;
}

std::uint64_t SizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool IsPipe(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Keeps SIGPIPE from this thread's writes pending instead of letting it end
// the process (standard output of a dev build may be a pipe whose reader
// has quit), and drops the one such a write raised.
class SigpipeHeld {
 public:
  // The signal is blocked before the pending set is read. One already pending belongs to someone
  // else, and the destructor must leave it alone.
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  ~SigpipeHeld() {
    if (raised_ && !wasPending_) {
      const timespec now{};
      // The zero timeout takes a pending signal without waiting for one. This has to come before
      // the old mask returns, or the signal would be delivered then.
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
  bool raised_ = false;
};

// The text, cut to kMaxLogText bytes (where a character begins) with a note
// of how much was left out.
std::string Bounded(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx. If the cut falls on the second byte of a
  // two-byte character, `end` steps back one and the whole character is left out and counted in
  // the note.
  if (text.size() <= kMaxLogText) return std::string(text);
  std::size_t end = kMaxLogText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return fmt::format("{}… ({} more bytes not logged)", text.substr(0, end), text.size() - end);
}

// The result carries its quotes and escapes, so a newline in the text becomes \n and cannot split
// the log line.
std::string Json(std::string_view text) { return base::DumpJson(nlohmann::json(Bounded(text))); }
std::string Json(const std::string& text) { return Json(std::string_view(text)); }
// Text values go through the length bound; values of other kinds are written whole.
std::string Json(const base::AttrValue& value) {
  if (const auto* text = value.get_if<std::string>()) return Json(*text);
  return base::DumpJson(base::ToJson(value));
}

// The attributes and groups a derived handler puts before each record's own.
// Groups open only when an attribute follows them, so an empty group leaves
// no trace in the line.
struct Prefix {
  std::string text;
  // Counts the braces still open in `text`; Handle closes that many at the end of the line.
  int opened = 0;
  bool needComma = true;  // the line's "msg" comes before the first attribute
  // Groups named but not yet written, outermost first.
  std::vector<std::string> pending;

  // With group "g" pending, the attribute k=1 appends ,"g":{"k":1 and leaves `opened` at 1. Empty
  // attributes return early, so pending groups keep waiting.
  void Append(const base::Attrs& attrs) {
    if (attrs.empty()) return;
    for (const std::string& group : pending) {
      AppendKey(group);
      text += '{';
      ++opened;
      // Nothing precedes the first key inside a new brace, so neither a nested group nor the first
      // attribute gets a comma.
      needComma = false;
    }
    pending.clear();
    for (const auto& [key, value] : attrs) {
      AppendKey(key);
      text += Json(value);
      needComma = true;
    }
  }

  void AppendKey(const std::string& key) {
    if (needComma) text += ',';
    text += Json(key);
    text += ':';
  }
};

class JsonLinesHandler final : public Handler {
 public:
  JsonLinesHandler(std::shared_ptr<LineWriter> out, base::Level minLevel, Prefix prefix)
      : out_(std::move(out)), minLevel_(minLevel), prefix_(std::move(prefix)) {}

  bool Enabled(base::Level level) const override { return level >= minLevel_; }

  Result<void> Handle(const base::Record& record) override {
    // Works on a copy, so groups opened for this record do not leak into the next.
    Prefix line = prefix_;
    line.Append(record.attrs);
    // The doubled brace is fmt's escape for a single one. A record "m" with k=1 in group "g" ends
    // as "msg":"m","g":{"k":1}} once the group and the line are closed.
    std::string text = fmt::format(R"({{"time":"{}","level":"{}","msg":{})", Rfc3339Millis(record.time),
                                   LevelText(record.level), Json(record.message));
    text += line.text;
    text.append(static_cast<std::size_t>(line.opened), '}');
    text += "}\n";
    return out_->Write(text);
  }

  std::shared_ptr<Handler> WithAttrs(const base::Attrs& attrs) const override {
    Prefix prefix = prefix_;
    // The attributes are rendered once here, and later records only copy the text.
    prefix.Append(attrs);
    return std::make_shared<JsonLinesHandler>(out_, minLevel_, std::move(prefix));
  }

  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    Prefix prefix = prefix_;
    // The group is only noted, since it may never receive an attribute. An empty name adds no
    // nesting.
    if (!name.empty()) prefix.pending.emplace_back(name);
    return std::make_shared<JsonLinesHandler>(out_, minLevel_, std::move(prefix));
  }

 private:
  const std::shared_ptr<LineWriter> out_;
  const base::Level minLevel_;
  const Prefix prefix_;
};

}  // namespace

Result<std::shared_ptr<LineWriter>> LineWriter::OpenAppend(const std::filesystem::path& path, std::uint64_t max_bytes) {
  int fd = OpenPrivate(path);
  if (fd < 0) return Fail(Errorf("open {}: {}", path.string(), std::strerror(errno)));
  auto writer = Adopt(fd, path.string());
  writer->path_ = path;
  writer->max_bytes_ = max_bytes;
  std::lock_guard lock(writer->mu_);
  // Bytes already in the file count towards the limit, so the bound holds across restarts.
  writer->size_ = SizeOf(fd);
  return writer;
}

std::shared_ptr<LineWriter> LineWriter::StandardOutput() {
  // Not owned: Close makes this writer unusable but leaves the process's standard output open.
  return std::make_shared<LineWriter>(STDOUT_FILENO, "/dev/stdout", false);
}

std::shared_ptr<LineWriter> LineWriter::Adopt(int fd, std::string name) {
  return std::make_shared<LineWriter>(fd, std::move(name), true);
}

LineWriter::LineWriter(int fd, std::string name, bool owned)
    : fd_(fd), name_(std::move(name)), owned_(owned), pipe_(IsPipe(fd)) {}

LineWriter::~LineWriter() { (void)Close(); }  // a destructor has no one to tell

// The lock covers the size check, the move and the whole line, so threads sharing this writer
// cannot interleave text or rotate twice for one overflow.
Result<void> LineWriter::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Fail(Errorf("write {}: file already closed", name_));
  int err = 0;
  // With a limit of 100 and 90 bytes present, a 10-byte line still fits and a 20-byte line moves
  // the file first. An empty file is never moved, so a line longer than the limit is written
  // whole.
  if (max_bytes_ > 0 && size_ > 0 && size_ + text.size() > max_bytes_) err = Rotate();
  if (err != 0) return Fail(Errorf("move {} aside: {}", name_, std::strerror(err)));
  if (!pipe_) {
    err = WriteAll(text);
  } else {
    // Only pipes and sockets raise SIGPIPE, so ordinary files skip the signal-mask calls.
    SigpipeHeld held;
    err = WriteAll(text);
    if (err == EPIPE) held.Raised();
  }
  if (err != 0) return Fail(Errorf("write {}: {}", name_, std::strerror(err)));
  return {};
}

// Returns 0 or an errno value. A write may take only part of the text, and each part is counted at
// once, so size_ stays right even if a later part fails.
int LineWriter::WriteAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Moves the file to its name plus ".1", replacing an earlier one, and opens a fresh file at the
// path. The caller must hold mu_.
int LineWriter::Rotate() {
  std::filesystem::path aside = path_;
  aside += ".1";
  if (::rename(path_.c_str(), aside.c_str()) != 0) {
    // Where it cannot move, it starts again empty: the bound holds either way.
    const int err = errno;
    if (::ftruncate(fd_, 0) != 0) return err;
    size_ = 0;
    return 0;
  }
  ::close(std::exchange(fd_, -1));
  size_ = 0;
  const int fd = OpenPrivate(path_);
  if (fd < 0) return errno;
  fd_ = fd;
  size_ = SizeOf(fd);
  return 0;
}

Result<void> LineWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  // Marks the writer closed before the result is known, so a second Close succeeds without closing
  // a descriptor number that may have been reused.
  int fd = std::exchange(fd_, -1);
  if (owned_ && ::close(fd) != 0) return Fail(Errorf("close {}: {}", name_, std::strerror(errno)));
  return {};
}

std::string Rfc3339Millis(base::WallTime time) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(time.time_since_epoch()).count();
  // Rounds down for times before 1970, since plain division rounds towards zero: -1 ms gives (-1 -
  // 999) / 1000 = -1 s, and the fraction becomes 999.
  std::time_t seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  const long fraction = static_cast<long>(millis - static_cast<std::int64_t>(seconds) * 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string offset = "Z";
  if (local.tm_gmtoff != 0) {
    // The sign is handled apart so that the remainder stays positive: -12600 s gives 210 minutes,
    // printed as -03:30.
    const long minutes = std::labs(local.tm_gmtoff) / 60;
    offset = fmt::format("{}{:02d}:{:02d}", local.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction, offset);
}

std::shared_ptr<Handler> NewJsonLinesHandler(std::shared_ptr<LineWriter> out, base::Level minLevel) {
  return std::make_shared<JsonLinesHandler>(std::move(out), minLevel, Prefix{});
}

}  // namespace kivo::kivologger
