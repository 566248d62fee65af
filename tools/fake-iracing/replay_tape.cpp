/*
 * Keeps driven frames in a bounded queue and plays them back through one optional index, whose
 * absence means live. Recording goes on during playback, so the index is shifted as old frames
 * drop off the front.
 */
#include "replay_tape.h"

#include <algorithm>

namespace kivo::fakeiracing {

void ReplayTape::Record(const CarState& car) {
  frames_.push_back(car);
  if (frames_.size() <= kTapeFrames) return;
  frames_.pop_front();
  ++dropped_;
  // Dropping the front moves the frames down by one: index 5 becomes 4 and still shows the same
  // frame. At 0 the shown frame itself is gone, so playback moves to the new oldest.
  if (at_) at_ = std::max<std::int64_t>(0, *at_ - 1);
}

// Gives 0 for an empty tape, which is why Advance tests for that before indexing.
std::int64_t ReplayTape::Clamp(std::int64_t index) const {
  return std::clamp<std::int64_t>(index, 0, std::max<std::int64_t>(0, static_cast<std::int64_t>(frames_.size()) - 1));
}

void ReplayTape::Play(double session_time) {
  at_ = 0;
  Seek(session_time);
}

void ReplayTape::Seek(double session_time) {
  auto it = std::lower_bound(frames_.begin(), frames_.end(), session_time,
                             [](const CarState& car, double t) { return car.session_time < t; });
  at_ = Clamp(it - frames_.begin());
}

void ReplayTape::SetPosition(int mode, std::int32_t frame) {
  // Mode 0 counts from the first frame, 2 from the last, and other values from the current one, or
  // from the start when not playing.
  const std::int64_t from = mode == 0 ? 0 : mode == 2 ? static_cast<std::int64_t>(frames_.size()) - 1 : at_.value_or(0);
  at_ = Clamp(from + frame);
}

const CarState* ReplayTape::Advance() {
  if (!at_ || frames_.empty()) return nullptr;
  const CarState* shown = &frames_[static_cast<std::size_t>(*at_)];
  at_ = Clamp(*at_ + speed_);
  return shown;
}

std::int64_t ReplayTape::frame() const {
  return dropped_ + (at_ ? *at_ : std::max<std::int64_t>(0, static_cast<std::int64_t>(frames_.size()) - 1));
}

std::int64_t ReplayTape::framesToEnd() const { return at_ ? static_cast<std::int64_t>(frames_.size()) - 1 - *at_ : 0; }

// Walks from newest to oldest. For laps 3 3 4 4 5, the change to 5 ends the last whole lap and the
// change to 4 began it. That frame's lap time is subtracted, so 100.01 s with 0.01 s into the lap
// gives 100.00.
std::optional<double> ReplayTape::LastLapStart() const {
  // Back to the last line crossing with another one after it.
  if (frames_.empty()) return std::nullopt;
  bool later = false;
  for (auto it = frames_.rbegin(); it + 1 != frames_.rend(); ++it) {
    if (it->lap == (it + 1)->lap) continue;
    if (later) return it->session_time - it->lap_current_time;
    later = true;
  }
  return std::nullopt;
}

}  // namespace kivo::fakeiracing
