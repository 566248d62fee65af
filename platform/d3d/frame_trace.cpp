/*
 * Stamps the steps of one current frame and appends a line to the trace when its first put goes
 * out. A mutex guards that single shared record: Begin replaces a frame still unfinished, and Mark
 * and Put act on the latest one, whichever thread calls. Without a file it can open, St() stays
 * null and these calls do nothing.
 */
#include "d3d/frame_trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace d3d::trace {
namespace {

struct Frame {
  std::uint64_t number = 0;
  // Indexed by Step, from kDamage at 0 to kPut at 4; zero means the step was not reached.
  std::array<std::int64_t, 5> at{};
};

struct State {
  std::mutex mu;
  std::FILE* out = nullptr;
  std::uint64_t next = 0;
  Frame current;
};

State* St() {
  static State* state = [] {
    const char* path = std::getenv("KIVO_FRAME_TRACE");
    if (!path || !*path) return static_cast<State*>(nullptr);
    auto* s = new State;
    // Only our own file: no link followed, nobody else let read it.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    s->out = fd < 0 ? nullptr : fdopen(fd, "a");
    // fdopen owns the descriptor only when it succeeds, so a failure leaves it to be closed here.
    if (!s->out && fd >= 0) close(fd);
    if (!s->out) {
      delete s;
      return static_cast<State*>(nullptr);
    }
    return s;
  }();
  return state;
}

}  // namespace

bool Enabled() { return St() != nullptr; }

std::int64_t Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::uint64_t Begin(std::int64_t damageNs) {
  State* s = St();
  if (!s) return 0;
  std::lock_guard lock(s->mu);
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
  // Number 0 means no Begin yet, and a nonzero put time means the line is already written, so
  // later puts of the same frame add nothing.
  if (s->current.number == 0 || s->current.at[static_cast<std::size_t>(Step::kPut)] != 0) return;
  s->current.at[static_cast<std::size_t>(Step::kPut)] = Now();
  const Frame& f = s->current;
  std::fprintf(s->out, "frame %llu damage %lld asked %lld shot %lld presented %lld put %lld\n",
               static_cast<unsigned long long>(f.number), static_cast<long long>(f.at[0]),
               static_cast<long long>(f.at[1]), static_cast<long long>(f.at[2]), static_cast<long long>(f.at[3]),
               static_cast<long long>(f.at[4]));
  std::fflush(s->out);
}

}  // namespace d3d::trace
