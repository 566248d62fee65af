/*
 * Turns the JSON of track layouts and paths into checked records, and derives a layout from a
 * path. Parsing decodes into private structs that mirror the JSON, converts the coordinate lists
 * to fixed pairs, and then refuses what has too few points or no positive version. Building goes
 * the other way: it sums the distances between points, scales them to fractions of the lap, and
 * encodes the result, so a built layout carries its JSON just as a parsed one does.
 */
#include "pkg/simdata/track_layout.h"

#include <cmath>
#include <utility>

#include "pkg/base/record_json.h"

namespace kivo::simdata {

// Stands outside the unnamed namespace, next to its type: argument-dependent look-up searches the
// namespace of TrackSection, not the unnamed one inside it.
template <class R, class F>
requires base::FieldsOf<R, TrackSection>
void VisitFields(R& r, F&& f) {
  f("type", r.Type);
  f("name", r.Name);
  f("start", r.Start);
  f("end", r.End);
}

namespace {

// The JSON forms: points travel as [x, y] lists, checked to be pairs after decoding.
using PointLists = std::vector<std::vector<double>>;

struct SplineJson {
  PointLists Points;
  std::vector<double> LapDistance;
};

struct LayoutJson {
  std::int64_t TrackID = 0;
  std::int64_t SimID = 0;
  std::int64_t Version = 0;
  std::int64_t UpdatedAt = 0;
  SplineJson Spline;
  std::vector<TrackSection> Sections;
  bool PointToPoint = false;
};

struct PathJson {
  std::int64_t TrackID = 0;
  std::int64_t SimID = 0;
  std::int64_t Version = 0;
  std::int64_t UpdatedAt = 0;
  PointLists Points;
  bool PointToPoint = false;
};

template <class R, class F>
requires base::FieldsOf<R, SplineJson>
void VisitFields(R& r, F&& f) {
  f("points", r.Points);
  f("lapDistance", r.LapDistance);
}

template <class R, class F>
requires base::FieldsOf<R, LayoutJson>
void VisitFields(R& r, F&& f) {
  f("trackId", r.TrackID);
  f("simId", r.SimID);
  f("version", r.Version);
  f("updatedAt", r.UpdatedAt);
  f("spline", r.Spline);
  f("sections", r.Sections);
  // A false value is left out when encoding; when decoding, a missing field keeps the default
  // false, so both forms mean the same.
  f("pointToPoint", r.PointToPoint, base::kOmitEmpty);
}

template <class R, class F>
requires base::FieldsOf<R, PathJson>
void VisitFields(R& r, F&& f) {
  f("trackId", r.TrackID);
  f("simId", r.SimID);
  f("version", r.Version);
  f("updatedAt", r.UpdatedAt);
  f("points", r.Points);
  f("pointToPoint", r.PointToPoint, base::kOmitEmpty);
}

// False when any entry is not an [x, y] pair.
bool ToPoints(const PointLists& lists, std::vector<Point>& out) {
  out.clear();
  out.reserve(lists.size());
  for (const auto& list : lists) {
    // Stops with the entries converted so far still in `out`; both callers then drop the whole
    // record.
    if (list.size() != 2) return false;
    out.push_back({list[0], list[1]});
  }
  return true;
}

PointLists ToLists(const std::vector<Point>& points) {
  PointLists lists;
  lists.reserve(points.size());
  for (const auto& [x, y] : points) lists.push_back({x, y});
  return lists;
}

}  // namespace

Result<TrackLayout> ParseTrackLayout(std::string_view json) {
  auto decoded = base::DecodeJson<LayoutJson>(json);
  if (!decoded) return Fail(std::move(decoded.error()));
  // The spline's points start empty and are filled from the decoded lists below, while the
  // distances and sections are moved out of `decoded`.
  TrackLayout layout{decoded->TrackID,
                     decoded->SimID,
                     decoded->Version,
                     decoded->UpdatedAt,
                     {{}, std::move(decoded->Spline.LapDistance)},
                     std::move(decoded->Sections),
                     decoded->PointToPoint,
                     std::string(json)};
  bool pairs = ToPoints(decoded->Spline.Points, layout.Spline.Points);
  // Missing fields keep their defaults, so an answer without "version" or "spline" fails here with
  // version 0 or no points.
  if (!pairs || layout.Version <= 0 || layout.Spline.Points.size() < 2 ||
      layout.Spline.LapDistance.size() != layout.Spline.Points.size()) {
    return Fail("not a usable track layout");
  }
  return layout;
}

Result<TrackPath> ParseTrackPath(std::string_view json) {
  auto decoded = base::DecodeJson<PathJson>(json);
  if (!decoded) return Fail(std::move(decoded.error()));
  TrackPath path{decoded->TrackID, decoded->SimID, decoded->Version, decoded->UpdatedAt, {}, decoded->PointToPoint};
  bool pairs = ToPoints(decoded->Points, path.Points);
  if (!pairs || path.Version <= 0 || path.Points.size() < 2) return Fail("not a usable track path");
  return path;
}

Result<TrackLayout> BuildLayoutFromPath(const TrackPath& path, std::int64_t sim_id) {
  const auto& points = path.Points;
  std::vector<double> distance(points.size(), 0.0);
  for (std::size_t i = 1; i < points.size(); ++i) {
    // Running sum from the first point, which stays at 0.
    distance[i] = distance[i - 1] + std::hypot(points[i][0] - points[i - 1][0], points[i][1] - points[i - 1][1]);
  }
  double length = distance.empty() ? 0.0 : distance.back();
  if (!path.PointToPoint && !points.empty()) {
    // Adds the leg back to the start. For a unit square the three legs sum to 3 and this makes 4,
    // giving 0, 0.25, 0.5 and 0.75; point-to-point the length stays 3 and the last point is at 1.
    length += std::hypot(points.front()[0] - points.back()[0], points.front()[1] - points.back()[1]);
  }
  // An infinite length would turn every distance into 0 or NaN.
  if (!(length > 0) || !std::isfinite(length)) return Fail("the track's path has no length");
  for (double& d : distance) d /= length;

  // Takes copies of the points and distances, so moving `distance` into the layout below does not
  // empty what is encoded. `sim_id` replaces the path's own sim.
  LayoutJson json{path.TrackID, sim_id,           path.Version, path.UpdatedAt, {ToLists(points), distance},
                  {},           path.PointToPoint};
  TrackLayout layout{
      path.TrackID,          sim_id, path.Version, path.UpdatedAt, {points, std::move(distance)}, {}, path.PointToPoint,
      base::EncodeJson(json)};
  return layout;
}

}  // namespace kivo::simdata
