// The sim's replay of the driven car: every frame driven is kept (the newest
// kTapeFrames of them) and can be played back, at the play speed, moved by
// the broadcast replay commands the program sends (search by session time,
// play position, play speed). Not thread-safe: the simulator's lock guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "driver.h"

namespace kivo::fakeiracing {

inline constexpr std::size_t kTapeFrames = 60 * 60 * 30;  // half an hour at 60 Hz

class ReplayTape {
 public:
  void Record(const CarState& car);
  bool playing() const { return at_.has_value(); }
  // Starts playing at the first frame at or after `session_time` (the last
  // frame when none is).
  void Play(double session_time);
  void Stop() { at_.reset(); }
  void Seek(double session_time);
  void SetSpeed(int speed) { speed_ = speed; }
  // kBegin / kCurrent / kEnd and a frame offset from there.
  void SetPosition(int mode, std::int32_t frame);

  // The frame shown now, then moves on by the play speed; nothing unless playing.
  const CarState* Advance();
  // The frame number shown (counted from the first frame ever recorded) and
  // how many frames lie after it.
  std::int64_t frame() const;
  std::int64_t framesToEnd() const;
  int speed() const { return speed_; }
  // When the last whole lap on the tape began, if there is one.
  std::optional<double> LastLapStart() const;

 private:
  std::int64_t Clamp(std::int64_t index) const;

  std::deque<CarState> frames_;
  std::int64_t dropped_ = 0;
  std::optional<std::int64_t> at_;  // index into frames_ while playing
  int speed_ = 1;
};

}  // namespace kivo::fakeiracing
