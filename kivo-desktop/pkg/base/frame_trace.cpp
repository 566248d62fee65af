/*
 * Writes timing marks of frames and hops, one text line each, to a per-process trace file, and
 * does nothing when no trace was opened. The first call to reach St() decides that for the whole
 * process; after that the recording functions either return early or take the state's mutex. Begin
 * starts a frame by clearing the marks, Mark fills in a step, and the first Put after a Begin
 * formats the line. Hop is independent of that sequence and writes at once.
 */
#include "pkg/base/frame_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/base/mutex.h"

namespace kivo::base::trace {
namespace {

// Marks are indexed by Step, in the order damage, taken, presented, put; a step not marked stays 0
// and is printed as 0.
struct Frame {
  std::uint64_t number = 0;
  std::array<std::int64_t, 4> at{};
};

struct State {
  explicit State(std::FILE* file) : out(file) {}

  Mutex mu;
  std::FILE* out KIVO_GUARDED_BY(mu) = nullptr;
  // Bytes accepted so far, or -1 once the cap was hit, which closes the trace for good.
  std::int64_t written KIVO_GUARDED_BY(mu) = 0;
  std::uint64_t next KIVO_GUARDED_BY(mu) = 0;
  Frame current KIVO_GUARDED_BY(mu);
};

State* Open() {
  const char* folder = std::getenv("KIVO_FRAME_TRACE");
  if (!folder || !*folder) return nullptr;
  const std::string name = std::string(program_invocation_short_name) + "-" + std::to_string(getpid()) + ".trace";
  const int fd = CreateIn(folder, name.c_str());
  if (fd < 0) {
    std::fprintf(stderr, "KIVO_FRAME_TRACE: no trace (the folder must be your own, writable by you only)\n");
    return nullptr;
  }
  std::FILE* out = fdopen(fd, "a");
  if (!out) {
    close(fd);
    return nullptr;
  }
  return new State(out);
}

// Once a line would pass the file's cap nothing more is written, so a flood
// of marks cannot fill the disk.
void Write(State& s, std::string_view line) KIVO_REQUIRES(s.mu) {
  if (s.written < 0) return;
  if (s.written + static_cast<std::int64_t>(line.size()) > kMaxBytes) {
    std::fprintf(stderr, "KIVO_FRAME_TRACE: the trace is full (%lld bytes); no more marks\n",
                 static_cast<long long>(kMaxBytes));
    s.written = -1;
    return;
  }
  s.written += static_cast<std::int64_t>(line.size());
  std::fwrite(line.data(), 1, line.size(), s.out);
  std::fflush(s.out);
}

State* St() {
  // Opened once, on first use, even when threads race to it; later changes of the environment have
  // no effect.
  static State* state = Open();
  return state;
}

}  // namespace

int CreateIn(const char* folder, const char* name) {
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat st;
  // Testing the opened descriptor, not the path, ties the check to the very folder openat then
  // creates in.
  const bool own = fstat(dir, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  // A new file only: nothing that was there before, a link included, is written.
  const int fd = own ? openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  close(dir);
  return fd;
}

bool Enabled() { return St() != nullptr; }

std::int64_t Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::uint64_t Begin(std::int64_t damageNs) {
  State* s = St();
  if (!s) return 0;
  std::lock_guard lock(s->mu);
  // Numbers start at 1, leaving 0 to mean no trace or, in Put, no frame begun yet.
  s->current = {++s->next, {}};
  s->current.at[0] = damageNs;
  s->current.at[1] = Now();
  return s->current.number;
}

void Mark(Step step) {
  State* s = St();
  if (!s) return;
  std::lock_guard lock(s->mu);
  s->current.at[static_cast<std::size_t>(step)] = Now();
}

void Put() {
  State* s = St();
  if (!s) return;
  std::lock_guard lock(s->mu);
  if (s->current.number == 0 || s->current.at[static_cast<std::size_t>(Step::kPut)] != 0) return;
  s->current.at[static_cast<std::size_t>(Step::kPut)] = Now();
  const Frame f = s->current;
  char line[256];
  // Four 20-character times and a 20-digit number make at most 138 characters, so the line is
  // never cut.
  const int n =
      std::snprintf(line, sizeof line, "frame %llu damage %lld taken %lld presented %lld put %lld\n",
                    static_cast<unsigned long long>(f.number), static_cast<long long>(f.at[0]),
                    static_cast<long long>(f.at[1]), static_cast<long long>(f.at[2]), static_cast<long long>(f.at[3]));
  Write(*s, std::string_view(line, static_cast<std::size_t>(n)));
}

void Hop(std::string_view hop, double sessionTime, std::int64_t ns) {
  State* s = St();
  // Beyond this no record's time: NaN and infinities included.
  if (!s || !(std::abs(sessionTime) < 1e12)) return;
  char tail[64];
  // The bound above keeps the seconds to 12 digits, so the tail takes at most 43 characters.
  const int n = std::snprintf(tail, sizeof tail, " %.6f %lld\n", sessionTime, static_cast<long long>(ns));
  std::string line = "hop ";
  line.append(hop).append(tail, static_cast<std::size_t>(n));
  std::lock_guard lock(s->mu);
  Write(*s, line);
}

void Hop(std::string_view hop, double sessionTime) {
  if (Enabled()) Hop(hop, sessionTime, Now());
}

}  // namespace kivo::base::trace
