// Benchmark-only times of each overlay frame on its way to the screen, by
// frame number: when the page's damage was first seen, when its snapshot
// was asked for and came, when it was presented and when its first put went
// to the server. Off unless KIVO_FRAME_TRACE names a file; then one line is
// appended there for each frame that was put:
//   frame <n> damage <ns> asked <ns> shot <ns> presented <ns> put <ns>
// with CLOCK_MONOTONIC nanoseconds.
#pragma once

#include <cstdint>

namespace d3d::trace {

enum class Step { kDamage, kAsked, kShot, kPresented, kPut };

bool Enabled();
// Starts the next frame (its damage seen `damageNs` ago or now) and makes
// it the one the following steps on this thread belong to.
std::uint64_t Begin(std::int64_t damageNs);
void Mark(Step step);
// A put of the current frame went out; its first writes the line.
void Put();
std::int64_t Now();

}  // namespace d3d::trace
