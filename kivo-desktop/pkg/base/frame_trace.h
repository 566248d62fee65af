// Benchmark-only times of each overlay frame on its whole way, from the
// sim's record to the screen. Off unless KIVO_FRAME_TRACE names a folder of
// the user's own (owned by them, writable by nobody else, not a link); then
// each process creates "<program>-<pid>.trace" there (a new file, 0600) and
// appends lines of CLOCK_REALTIME nanoseconds, the one clock every process
// of the set (the page's included) can read:
//   hop <name> <session time> <ns>   the record of that session time passed
//                                    a hop: "tick" (the sim published it),
//                                    "read" (the program read it), "sent"
//                                    (to the page), "got" and "drawn" (page)
//   frame <n> damage <ns> taken <ns> presented <ns> put <ns>
//                                    the host's frame <n>, once it was put:
//                                    its first damage, the browser taking
//                                    the painted view, the host's copy done
// A record's session time is its identity: the sim's own, carried to the
// page in every frame. The host's frames are matched by time. A file stops
// at kMaxBytes, hours of a benchmark's marks.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::base::trace {

inline constexpr std::int64_t kMaxBytes = std::int64_t{256} << 20;

enum class Step { kDamage, kTaken, kPresented, kPut };

bool Enabled();
// Starts the next frame, taken now (its damage seen at `damageNs`), and makes
// it the one the following steps on this thread belong to.
std::uint64_t Begin(std::int64_t damageNs);
void Mark(Step step);
// A put of the current frame went out; its first writes the line.
void Put();
// The record stamped `sessionTime` passed `hop` at `ns`; a time that is no
// number or beyond 1e12 s is no record's and is left out.
void Hop(std::string_view hop, double sessionTime, std::int64_t ns);
void Hop(std::string_view hop, double sessionTime);
std::int64_t Now();

// Creates `name` in `folder` for appending, or -1 when the folder is not the
// user's own (a link, another owner, writable by group or others) or the
// file already exists.
int CreateIn(const char* folder, const char* name);

}  // namespace kivo::base::trace
