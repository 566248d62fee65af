// A track's layout: a spline of points with their lap distances and named
// sections, as the sim-data service publishes it or as built from a recorded
// path of the track.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace kivo::simdata {

using Point = std::array<double, 2>;  // x, y

struct TrackSpline {
  std::vector<Point> Points;
  std::vector<double> LapDistance;  // fraction of the lap at each point
};

struct TrackSection {
  std::string Type;
  std::string Name;
  double Start = 0;
  double End = 0;
};

struct TrackLayout {
  std::int64_t TrackID = 0;
  std::int64_t SimID = 0;
  std::int64_t Version = 0;  // above 0 when usable
  std::int64_t UpdatedAt = 0;
  TrackSpline Spline;
  std::vector<TrackSection> Sections;
  bool PointToPoint = false;
  std::string Raw;  // the JSON the layout was read from or built as
};

// The service's recorded path of a track.
struct TrackPath {
  std::int64_t TrackID = 0;
  std::int64_t SimID = 0;
  std::int64_t Version = 0;
  std::int64_t UpdatedAt = 0;
  std::vector<Point> Points;
  bool PointToPoint = false;
};

// Decodes and checks a layout: "version" above 0, more than one point and as
// many lap distances as points, else "not a usable track layout". `Raw` is a
// copy of `json`.
Result<TrackLayout> ParseTrackLayout(std::string_view json);

// Decodes a path: "version" above 0 and more than one point, else "not a
// usable track path".
Result<TrackPath> ParseTrackPath(std::string_view json);

// A layout without sections for `sim_id` from a path: each point's planar
// distance along the path as a fraction of the lap, which closes back to the
// first point unless the path is point-to-point.
Result<TrackLayout> BuildLayoutFromPath(const TrackPath& path, std::int64_t sim_id);

}  // namespace kivo::simdata
