// A track's centre line as the services' track-layout answer gives it: the
// points in driving order and each one's lap fraction, so a car placed at a
// lap fraction sits where the track map draws it. Immutable once loaded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace kivo::fakeiracing {

// Where the car is in its world: x east and y north, so the layout's points
// (x right, y down the map) are mirrored in y, and a left turn on the map is a
// left turn here.
struct Pose {
  double x = 0, y = 0;  // metres
  double heading = 0;   // radians, counter-clockwise from +x
};

class Track {
 public:
  static Result<Track> Load(const std::filesystem::path& layout);
  // The layout's JSON text ({"spline": {"points": [[x, y], ...],
  // "lapDistance": [...]}}); without lapDistance the fractions follow the
  // distance along the points.
  static Result<Track> Parse(std::string_view text);

  // Metres once round the points.
  double length() const { return length_; }
  Pose At(double fraction) const;
  // Signed curvature (1/m, left turns positive) at a lap fraction.
  double Curvature(double fraction) const;

 private:
  Track() = default;
  // The point before `fraction` and how far towards the next one it lies.
  std::pair<std::size_t, double> Locate(double fraction) const;

  std::vector<Pose> points_;
  std::vector<double> fractions_;  // increasing, in [0, 1)
  std::vector<double> curvature_;  // at each point
  double length_ = 0;
};

inline constexpr std::size_t kMaxTrackPoints = 100000;

}  // namespace kivo::fakeiracing
