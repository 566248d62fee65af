// Decoding and checking layouts and paths, and building a layout from a path.
#include "pkg/simdata/track_layout.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace kivo::simdata {
namespace {

using Json = nlohmann::json;

// The text's line breaks and spacing must survive in `Raw`, which shows that it is a copy and not
// a fresh encoding.
TEST(ParseTrackLayout, KeepsTheBytesAndReadsEveryField) {
  std::string text = R"({"trackId": 5, "simId": 2, "version": 3, "updatedAt": 1700000000123,
    "spline": {"points": [[0, 0], [10, 0.5]], "lapDistance": [0, 0.5]},
    "sections": [{"type": "corner", "name": "T1", "start": 0.1, "end": 0.2}], "pointToPoint": true})";
  auto layout = ParseTrackLayout(text);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_EQ(layout->Raw, text);
  EXPECT_EQ(layout->TrackID, 5);
  EXPECT_EQ(layout->SimID, 2);
  EXPECT_EQ(layout->Version, 3);
  // Too large for 32 bits, so this also checks that the full 64-bit value is read.
  EXPECT_EQ(layout->UpdatedAt, 1700000000123);
  EXPECT_EQ(layout->Spline.Points, (std::vector<Point>{{0, 0}, {10, 0.5}}));
  ASSERT_EQ(layout->Sections.size(), 1u);
  EXPECT_EQ(layout->Sections[0].Name, "T1");
  EXPECT_DOUBLE_EQ(layout->Sections[0].End, 0.2);
  EXPECT_TRUE(layout->PointToPoint);
}

// Text that must be JSON, as a value (null when it is not, failing the test).
Json Parsed(std::string_view text) {
  auto json = base::ParseJson(text);
  EXPECT_TRUE(json.has_value()) << text;
  return json.value_or(Json());
}

// Two kinds of refusal: text that decodes but breaks a rule gets the general message, while a
// wrong type or broken JSON gets the decoder's own error, which names the field where there is
// one.
TEST(ParseTrackLayout, RefusesWhatCannotBeDrawn) {
  struct Case {
    const char* text;
    const char* error;
  };
  const char* unusable = "not a usable track layout";
  // The general cases cover a version of 0 and below, a single point, fewer distances than points,
  // entries of one and three numbers, and a missing spline. In each of them the rest is valid or
  // left out.
  for (const Case& c : {
           Case{R"({"version": 0, "spline": {"points": [[0,0],[1,1]], "lapDistance": [0, 0.5]}})", unusable},
           Case{R"({"version": -1, "spline": {"points": [[0,0],[1,1]], "lapDistance": [0, 0.5]}})", unusable},
           Case{R"({"version": 1, "spline": {"points": [[0,0]], "lapDistance": [0]}})", unusable},
           Case{R"({"version": 1, "spline": {"points": [[0,0],[1,1]], "lapDistance": [0]}})", unusable},
           Case{R"({"version": 1, "spline": {"points": [[0,0],[1]], "lapDistance": [0, 1]}})", unusable},
           Case{R"({"version": 1, "spline": {"points": [[0,0],[1,2,3]], "lapDistance": [0, 1]}})", unusable},
           Case{R"({"version": 1})", unusable},
           Case{R"({"version": "1", "spline": {"points": [[0,0],[1,1]], "lapDistance": [0, 0.5]}})",
                "cannot read string version into int64"},
           Case{R"({"version": 1, "spline": {"points": [[0,"a"],[1,1]], "lapDistance": [0, 0.5]}})",
                "cannot read string spline.points.0.1 into float64"},
           Case{R"({"version": 1, "spline": {"points": [[0,0],[1,1]], "lapDistance": [0, 0.5]})", "invalid JSON"},
           Case{R"([])", "cannot read array value into object"},
           Case{"", "invalid JSON"},
       }) {
    auto layout = ParseTrackLayout(c.text);
    ASSERT_FALSE(layout.has_value()) << c.text;
    EXPECT_NE(layout.error().message().find(c.error), std::string::npos) << c.text << ": " << layout.error().message();
  }
}

// A unit square whose last point does not repeat the first: three legs of length 1, and a fourth
// that counts when the path is closed. Its SimID of 7 differs from the sim the tests build for.
TrackPath Square(bool point_to_point) {
  TrackPath path;
  path.TrackID = 9;
  path.SimID = 7;
  path.Version = 2;
  path.UpdatedAt = 42;
  path.Points = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  path.PointToPoint = point_to_point;
  return path;
}

TEST(BuildLayoutFromPath, ClosedAndPointToPointDistances) {
  auto closed = BuildLayoutFromPath(Square(false), 3);
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  // Exact comparison works because the length is 4 and quarters have exact binary forms.
  EXPECT_EQ(closed->Spline.LapDistance, (std::vector<double>{0, 0.25, 0.5, 0.75}));
  auto open = BuildLayoutFromPath(Square(true), 3);
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->Spline.LapDistance.size(), 4u);
  // Thirds have no exact binary form, so these two are compared with a tolerance; the last is the
  // length divided by itself and must be exactly 1.
  EXPECT_DOUBLE_EQ(open->Spline.LapDistance[1], 1.0 / 3);
  EXPECT_DOUBLE_EQ(open->Spline.LapDistance[2], 2.0 / 3);
  EXPECT_EQ(open->Spline.LapDistance[3], 1.0);
}

// Checks that the fields, the JSON in `Raw` and a second parse of that JSON agree, and that the
// sim is the argument 3, not the path's 7.
TEST(BuildLayoutFromPath, TheBuiltLayoutIsItsOwnJson) {
  auto built = BuildLayoutFromPath(Square(false), 3);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->SimID, 3);
  EXPECT_EQ(built->TrackID, 9);
  EXPECT_TRUE(built->Sections.empty());
  // Compared as values, so field order and 0 against 0.0 make no difference. The expected text has
  // no "pointToPoint", as false is left out.
  EXPECT_EQ(Parsed(built->Raw), Parsed(R"({"trackId": 9, "simId": 3, "version": 2, "updatedAt": 42,
              "spline": {"points": [[0,0],[1,0],[1,1],[0,1]], "lapDistance": [0, 0.25, 0.5, 0.75]},
              "sections": []})"));
  auto reread = ParseTrackLayout(built->Raw);
  ASSERT_TRUE(reread.has_value()) << reread.error().message();
  EXPECT_EQ(reread->Spline.LapDistance, built->Spline.LapDistance);

  auto open = BuildLayoutFromPath(Square(true), 3);
  ASSERT_TRUE(open.has_value());
  // The fallback is false, so this passes when the field was really written.
  EXPECT_EQ(Parsed(open->Raw).value("pointToPoint", false), true);
}

TEST(BuildLayoutFromPath, APathWithoutLengthIsRefused) {
  TrackPath same = Square(false);
  // Two equal points give a zero sum, and the closing leg adds zero as well, so both kinds of path
  // are refused.
  same.Points = {{4, 4}, {4, 4}};
  for (bool point_to_point : {false, true}) {
    same.PointToPoint = point_to_point;
    auto built = BuildLayoutFromPath(same, 2);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), "the track's path has no length");
  }
  TrackPath huge = Square(true);
  // The gap of 2e308 is beyond the largest double, about 1.8e308, so the length becomes infinite
  // and must be refused before anything is divided by it.
  huge.Points = {{-1e308, 0}, {1e308, 0}};
  auto overflow = BuildLayoutFromPath(huge, 2);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "the track's path has no length");
}

TEST(ParseTrackPath, RefusesUnusablePaths) {
  auto good =
      ParseTrackPath(R"({"trackId": 9, "simId": 1, "version": 1, "points": [[0,0],[3,4]], "pointToPoint": true})");
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_TRUE(good->PointToPoint);
  // In turn: a version of 0, a single point, and an entry with one number.
  for (const char* text : {R"({"version": 0, "points": [[0,0],[3,4]]})", R"({"version": 1, "points": [[0,0]]})",
                           R"({"version": 1, "points": [[0,0],[3]]})"}) {
    auto path = ParseTrackPath(text);
    ASSERT_FALSE(path.has_value()) << text;
    EXPECT_EQ(path.error().message(), "not a usable track path");
  }
  // A wrong type fails while decoding, before the usability check, so the message is not compared
  // here.
  EXPECT_FALSE(ParseTrackPath(R"({"version": 1, "points": "many"})").has_value());
}

}  // namespace
}  // namespace kivo::simdata
