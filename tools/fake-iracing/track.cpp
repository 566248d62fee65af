/*
 * Turns a JSON layout into a closed loop of points and interpolates position, heading and
 * curvature along it. Parse works out each point's heading, lap fraction and curvature; At and
 * Curvature then find their segment through Locate. Locate searches by bisection, so it relies on
 * Parse having refused fractions that don't rise strictly within [0, 1). The last point joins the
 * first, which is why neighbours are taken modulo the number of points.
 */
#include "track.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "pkg/base/file.h"
#include "pkg/base/json.h"

namespace kivo::fakeiracing {
namespace {

// 1.25 becomes 0.25 and -0.25 becomes 0.75.
double Wrap(double fraction) { return fraction - std::floor(fraction); }

// The curvature of the circle through three points, positive when they turn left.
double CircleCurvature(const Pose& a, const Pose& b, const Pose& c) {
  // Twice the triangle's signed area. The points (1,0), (0,1), (-1,0) give 2, their sides multiply
  // to 4, and the result is 2 * 2 / 4 = 1, the curvature of a unit circle.
  const double cross = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
  const double ab = std::hypot(b.x - a.x, b.y - a.y), bc = std::hypot(c.x - b.x, c.y - b.y),
               ca = std::hypot(a.x - c.x, a.y - c.y);
  const double product = ab * bc * ca;
  // Points that coincide make the product 0 and count as straight.
  return product > 0 ? 2 * cross / product : 0;
}

double AngleBetween(double from, double to) {
  // Takes the short way round: from 3.0 to -3.0 the difference of -6 becomes about 0.28.
  double d = std::fmod(to - from, 2 * std::numbers::pi);
  if (d > std::numbers::pi) d -= 2 * std::numbers::pi;
  if (d < -std::numbers::pi) d += 2 * std::numbers::pi;
  return d;
}

}  // namespace

Result<Track> Track::Load(const std::filesystem::path& layout) {
  auto text = base::ReadFile(layout);
  if (!text) return Fail(Wrap(std::move(text.error()), layout.string()));
  auto track = Parse(*text);
  if (!track) return Fail(Wrap(std::move(track.error()), layout.string()));
  return track;
}

Result<Track> Track::Parse(std::string_view text) {
  auto json = base::ParseJson(text);
  if (!json) return Fail(std::move(json.error()));
  const auto spline = json->find("spline");
  if (spline == json->end() || !spline->is_object()) return Fail("no spline in the track layout");
  const auto points = spline->find("points");
  if (points == spline->end() || !points->is_array() || points->size() < 3 || points->size() > kMaxTrackPoints) {
    return Fail("the track layout needs 3 to 100000 points");
  }
  Track track;
  for (const auto& p : *points) {
    if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number()) {
      return Fail("a track point is not [x, y]");
    }
    // The layout's y runs down the map; the car's world has north up.
    track.points_.push_back({p[0].get<double>(), -p[1].get<double>(), 0});
  }
  const std::size_t n = track.points_.size();
  std::vector<double> along(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    Pose& a = track.points_[i];
    const Pose& b = track.points_[(i + 1) % n];
    a.heading = std::atan2(b.y - a.y, b.x - a.x);
    // The closing segment counts towards the length but gives no further entry. A square with 100
    // m sides has 0, 100, 200, 300 out of 400, so its last fraction is 0.75.
    if (i + 1 < n) along[i + 1] = along[i] + std::hypot(b.x - a.x, b.y - a.y);
    track.length_ += std::hypot(b.x - a.x, b.y - a.y);
  }
  if (!(track.length_ > 0)) return Fail("the track layout has no length");
  const auto laps = spline->find("lapDistance");
  // The list is used only if it has one entry for each point; otherwise the distances decide.
  if (laps != spline->end() && laps->is_array() && laps->size() == n) {
    for (const auto& f : *laps) {
      if (!f.is_number()) return Fail("a lap distance is not a number");
      track.fractions_.push_back(f.get<double>());
    }
  } else {
    for (double d : along) track.fractions_.push_back(d / track.length_);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double f = track.fractions_[i];
    // The negated comparisons refuse NaN as well, and also a point repeated at the same distance.
    if (!(f >= 0 && f < 1) || (i > 0 && !(f > track.fractions_[i - 1]))) {
      return Fail("the lap distances do not rise from 0 to under 1");
    }
    // Adding n before subtracting keeps the unsigned index from going below zero at the first
    // point.
    track.curvature_.push_back(
        CircleCurvature(track.points_[(i + n - 1) % n], track.points_[i], track.points_[(i + 1) % n]));
  }
  return track;
}

std::pair<std::size_t, double> Track::Locate(double fraction) const {
  const double f = Wrap(fraction);
  auto next = std::upper_bound(fractions_.begin(), fractions_.end(), f);
  const std::size_t n = fractions_.size();
  // Before the first point the car is on the segment closing the loop.
  const std::size_t i = next == fractions_.begin() ? n - 1 : static_cast<std::size_t>(next - fractions_.begin()) - 1;
  const double from = fractions_[i];
  // On the closing segment the end lies one lap on. With fractions from 0.1 to 0.9, a car at 0.05
  // counts as 1.05 between 0.9 and 1.1, so t is 0.75.
  double to = i + 1 < n ? fractions_[i + 1] : fractions_[0] + 1;
  double at = f < from ? f + 1 : f;
  return {i, to > from ? (at - from) / (to - from) : 0};
}

Pose Track::At(double fraction) const {
  auto [i, t] = Locate(fraction);
  const Pose& a = points_[i];
  const Pose& b = points_[(i + 1) % points_.size()];
  // The heading turns from this segment's towards the next one's.
  return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.heading + AngleBetween(a.heading, b.heading) * t};
}

double Track::Curvature(double fraction) const {
  auto [i, t] = Locate(fraction);
  // Blended linearly between points, so the curvature doesn't jump at a point.
  return curvature_[i] + (curvature_[(i + 1) % curvature_.size()] - curvature_[i]) * t;
}

}  // namespace kivo::fakeiracing
