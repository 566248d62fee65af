/*
 * Checks session text from raw bytes to decoded values. The cleaning tests compare exact text or
 * read the names back through the record, so a quoting mistake shows up as a parse error or a
 * wrong value. The decoding tests cover type rules, error messages, the limits on alias expansion
 * and the JSON output. Most go through the local Decode helper, while the error cases call the
 * library functions directly to inspect the failure.
 */
#include "pkg/irsdk/session_info.h"

#include <gtest/gtest.h>

#include "pkg/irsdk/test_image.h"

namespace kivo::irsdk {
namespace {

// The declaration CleanSessionInfo looks for plus a newline, so a test can append further
// WeekendInfo keys or start a new section.
const std::string kUtf8Head = "---\nWeekendInfo:\n Encoding: UTF8\n";

SessionInfo Decode(const std::string& raw) {
  SessionInfo info;
  // Same order as real use: clean first, then decode. The message after << is evaluated just when
  // the check fails, so error() is not touched on success.
  auto ok = UnmarshalSessionYAMLInto(CleanSessionInfo(raw), info);
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  return info;
}

TEST(CleanSessionInfo, Utf8DeclaredAndValidKeepsEveryCharacter) {
  std::string raw = kUtf8Head + " TrackName: N\xc3\xbcrburgring \xe2\x82\xac\n";
  // Equality with the input shows that two-byte and three-byte characters survive and that no
  // quoting rule touches a harmless value.
  EXPECT_EQ(CleanSessionInfo(raw), raw);
}

TEST(CleanSessionInfo, AStrayByteMakesItWindows1252AndKeepsTheUtf8Rules) {
  // 0xE9 followed by a space is not valid UTF-8, so the text is decoded as Windows-1252. The name
  // is already quoted, and the Windows-1252 name rule would wrap it in a second pair of quotes.
  std::string raw = kUtf8Head + "DriverInfo:\n Drivers:\n - CarIdx: 1\n   UserName: \"Ren\xe9 \"R\" B\"\n";
  std::string clean = CleanSessionInfo(raw);
  EXPECT_NE(clean.find("UserName: \"Ren\xc3\xa9 \\\"R\\\" B\""), std::string::npos) << clean;
  auto info = Decode(raw);
  ASSERT_EQ(info.DriverInfo.Drivers.size(), 1u);
  EXPECT_EQ(info.DriverInfo.Drivers[0].UserName, "Ren\xc3\xa9 \"R\" B");
}

TEST(CleanSessionInfo, Windows1252TableIncludingUnassignedBytes) {
  EXPECT_EQ(DecodeCP1252("\x80\x92\x9d"), "\xe2\x82\xac\xe2\x80\x99 ");
  // Five unassigned bytes give five spaces, so no byte is lost from the text.
  EXPECT_EQ(DecodeCP1252("\x81\x8d\x8f\x90\x9d"), "     ");
  // 0xA0 and 0xFF are the ends of the range that bypasses the table and is encoded directly.
  EXPECT_EQ(DecodeCP1252("a\xa0\xff"), "a\xc2\xa0\xc3\xbf");
  EXPECT_EQ(DecodeCP1252("\x8a\x9f"), "\xc5\xa0\xc5\xb8");
}

TEST(CleanSessionInfo, Windows1252NamesAreQuotedSoQuotesAndHashesSurvive) {
  // Unquoted, #1 Racing would be read as a comment and leave the team name empty. CarNumber is not
  // among the quoted names, so it depends on the leading-comma rule.
  std::string raw =
      "---\nDriverInfo:\n Drivers:\n - CarIdx: 0\n   UserName: Bob \"The Rocket\" Smith\n"
      "   TeamName: #1 Racing\n   AbbrevName: Smith, B\n   Initials: BS\n"
      "   CarNumber: ,7\n";
  auto info = Decode(raw);
  ASSERT_EQ(info.DriverInfo.Drivers.size(), 1u);
  const Driver& d = info.DriverInfo.Drivers[0];
  EXPECT_EQ(d.UserName, "Bob \"The Rocket\" Smith");
  EXPECT_EQ(d.TeamName, "#1 Racing");
  EXPECT_EQ(d.AbbrevName, "Smith, B");
  EXPECT_EQ(d.CarNumber, ",7");
}

TEST(CleanSessionInfo, Utf8QuotedLinesKeepInnerQuotesAndLeadingCommasAreQuoted) {
  // Three rules meet here: DriverSetupName is quoted by its name, UserName is re-escaped as a
  // quoted line, and TeamName is caught by its leading comma.
  std::string raw = kUtf8Head +
                    "DriverInfo:\n DriverSetupName: my \"fast\" setup.sto\n Drivers:\n"
                    " - CarIdx: 1\n   UserName: \"Ann \"Speedy\" Lee\"\n   TeamName: ,x\n   CarScreenName: a\\b\n";
  auto info = Decode(raw);
  EXPECT_EQ(info.DriverInfo.DriverSetupName, "my \"fast\" setup.sto");
  ASSERT_EQ(info.DriverInfo.Drivers.size(), 1u);
  EXPECT_EQ(info.DriverInfo.Drivers[0].UserName, "Ann \"Speedy\" Lee");
  EXPECT_EQ(info.DriverInfo.Drivers[0].TeamName, ",x");
}

TEST(CleanSessionInfo, NulPaddingControlCharactersAndTabs) {
  // The literal is split after \x07 because a following b would be read as one more hex digit. The
  // NULs are built by count, since a C string would end at the first one.
  std::string raw = std::string(
                        "---\nWeekendInfo:\n TrackName: a\x07"
                        "b\tc\n...\n") +
                    std::string(100, '\0');
  std::string clean = CleanSessionInfo(raw);
  EXPECT_EQ(clean, "---\nWeekendInfo:\n TrackName: ab\tc\n...\n");
  // A buffer of nothing but NULs cleans to empty text, which decoding then treats as no document.
  EXPECT_EQ(CleanSessionInfo(std::string(10, '\0')), "");
}

TEST(Decode, FieldRules) {
  // Covers one case per rule: a fraction in an integer field, empty values, a key with no matching
  // field, and setup values of different kinds.
  std::string raw =
      "---\nWeekendInfo:\n TrackID: 261\n TrackLength: 5.79 km\n TrackCleanup: 1\n"
      " WeekendOptions:\n  Date: 2024-06-24\n  WindSpeed: 3.22 km/h\n  NumStarters: 0\n"
      "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionLaps: unlimited\n   ResultsFastestLap:\n"
      "   - CarIdx: 255\n     FastestLap: 0\n     FastestTime: -1.0000\n   ResultsPositions:\n"
      "   SessionSubType: \n"
      "CameraInfo:\n Groups:\n - GroupNum: 1\n   GroupName: Nose\n   IsScenic: true\n"
      "DriverInfo:\n DriverCarIdx: 0\n DriverCarIdleRPM: 4000.000\n DriverHeadPosX: -0.5\n UnknownKey: 7\n"
      "CarSetup:\n Tires:\n  LeftFront:\n   StartingPressure: 165 kPa\n   LastTempsOMI: 35C, 35C, 35C\n"
      "  When: 2024-06-24 10:00:00\n  Count: 3\n  Ratio: 1.5\n  Quoted: \"12\"\n  Flag: true\n  Empty: \n";
  auto info = Decode(raw);
  EXPECT_EQ(info.WeekendInfo.TrackID, 261);
  EXPECT_EQ(info.WeekendInfo.TrackLength, "5.79 km");
  EXPECT_EQ(info.WeekendInfo.WeekendSetup.TrackCleanup, 1);
  // An absent key leaves the optional unset, which keeps it distinct from a zero.
  EXPECT_FALSE(info.WeekendInfo.WeekendSetup.TrackDynamicTrack.has_value());
  // In the YAML, Date stands directly under WeekendOptions; the record keeps it one level down in
  // SetupOptions.
  EXPECT_EQ(info.WeekendInfo.WeekendOptions.SetupOptions.Date, "2024-06-24");
  EXPECT_EQ(info.WeekendInfo.WeekendOptions.SetupOptions.WindSpeed, "3.22 km/h");
  ASSERT_EQ(info.SessionInfo.Sessions.size(), 1u);
  const Session& s = info.SessionInfo.Sessions[0];
  EXPECT_EQ(s.SessionLaps, "unlimited");
  ASSERT_EQ(s.ResultsFastestLap.size(), 1u);
  // The text -1.0000 resolves to a float, and the integer field takes its whole part.
  EXPECT_EQ(s.ResultsFastestLap[0].FastestTime, -1);
  EXPECT_TRUE(s.ResultsPositions.is_null());
  ASSERT_EQ(info.CameraInfo.Groups.size(), 1u);
  EXPECT_TRUE(info.CameraInfo.Groups[0].IsScenic);
  EXPECT_EQ(info.DriverInfo.DriverCar.DriverCarIdleRPM, 4000.0);
  EXPECT_FALSE(info.DriverInfo.DriverCar.DriverCarRedLine.has_value());
  EXPECT_EQ(info.DriverInfo.DriverHeadPosX, -0.5);

  const Any& tires = info.CarSetup["Tires"];
  EXPECT_EQ(tires["LeftFront"]["StartingPressure"], "165 kPa");
  EXPECT_EQ(tires["LeftFront"]["LastTempsOMI"], "35C, 35C, 35C");
  EXPECT_EQ(tires["When"], "2024-06-24 10:00:00");
  EXPECT_EQ(tires["Count"], 3);
  // The comparison above would also accept 3.0, because nlohmann::json compares numbers across
  // kinds, so the integer kind is checked separately.
  EXPECT_TRUE(tires["Count"].is_number_integer());
  EXPECT_EQ(tires["Ratio"], 1.5);
  EXPECT_EQ(tires["Quoted"], "12");
  EXPECT_EQ(tires["Flag"], true);
  EXPECT_TRUE(tires["Empty"].is_null());
}

TEST(Decode, EmptyTextLeavesTheTargetAndMismatchesAreErrors) {
  SessionInfo info;
  // A marker value: if empty text reset the record, this name would be gone.
  info.WeekendInfo.TrackName = "kept";
  EXPECT_TRUE(UnmarshalSessionYAMLInto("", info).has_value());
  EXPECT_EQ(info.WeekendInfo.TrackName, "kept");
  EXPECT_TRUE(UnmarshalSessionYAML("").value().empty());

  struct Case {
    const char* yaml;
    const char* part;
  };
  // In order: text for a number, a map for a string, a quoted number for an integer, a number for
  // a bool, and an unclosed list that the parser itself rejects.
  for (Case c :
       {Case{"WeekendInfo:\n TrackID: abc\n", "cannot unmarshal !!str `abc` into int64"},
        Case{"WeekendInfo:\n TrackName:\n  a: 1\n", "!!map"}, Case{"WeekendInfo:\n TrackID: \"5\"\n", "into int64"},
        Case{"CameraInfo:\n Groups:\n - IsScenic: 1\n", "into bool"}, Case{"WeekendInfo: [1, 2\n", "yaml:"}}) {
    SessionInfo target;
    auto ok = UnmarshalSessionYAMLInto(c.yaml, target);
    ASSERT_FALSE(ok.has_value()) << c.yaml;
    EXPECT_NE(ok.error().message().find(c.part), std::string::npos) << ok.error().message();
  }
}

TEST(Decode, AliasesThatExpandFarBeyondTheTextAreRefused) {
  struct Case {
    std::string yaml;
    const char* part;
  };
  // Each value nests 400 lists, below the parser's own limit, and wraps the previous one through
  // an alias. Four of them reach 1600 levels, past the 1000 allowed, while the node count stays
  // within its bound, so the depth check is the one that fires.
  std::string deep = "CarSetup:\n";
  for (int level = 0; level < 4; ++level) {
    deep += " D" + std::to_string(level) + ": &d" + std::to_string(level) + " " + std::string(400, '[') +
            (level == 0 ? "x" : "*d" + std::to_string(level - 1)) + std::string(400, ']') + "\n";
  }
  // The list that contains itself would expand without end. Its 27 bytes allow 172 nodes, so the
  // node limit stops it long before the depth limit.
  const Case cases[] = {
      {"---\nWeekendInfo:\n TrackName: t\n" + testing::NestedAliasCarSetup(), "aliases expand the document beyond"},
      {"CarSetup: &self [a, *self]\n", "aliases expand the document beyond"},
      {deep, "aliases nest the document deeper than 1000 levels"},
  };
  // The three entry points are run on the same text because each must refuse it before it starts
  // to copy nodes.
  for (const Case& c : cases) {
    SessionInfo info;
    auto into = UnmarshalSessionYAMLInto(c.yaml, info);
    ASSERT_FALSE(into.has_value()) << c.yaml.substr(0, 60);
    EXPECT_NE(into.error().message().find(c.part), std::string::npos) << into.error().message();
    auto fresh = DecodeSessionInfo(c.yaml);
    ASSERT_FALSE(fresh.has_value());
    EXPECT_NE(fresh.error().message().find(c.part), std::string::npos) << fresh.error().message();
    auto generic = UnmarshalSessionYAML(c.yaml);
    ASSERT_FALSE(generic.has_value());
    EXPECT_NE(generic.error().message().find(c.part), std::string::npos) << generic.error().message();
  }
}

TEST(Decode, AliasesWithinBoundsAreExpanded) {
  // An ordinary alias still works: Rear receives the full contents of Front, nested list included.
  auto info = Decode("CarSetup:\n Front: &tyre\n  Pressure: 165 kPa\n  Temps: [35C, 36C]\n Rear: *tyre\n");
  EXPECT_EQ(info.CarSetup["Rear"]["Pressure"], "165 kPa");
  EXPECT_EQ(info.CarSetup["Rear"]["Temps"][1], "36C");
}

TEST(ToJsonString, NamesFieldsAndIndentsTwoSpaces) {
  SessionInfo info;
  info.WeekendInfo.TrackName = "x";
  info.WeekendInfo.WeekendSetup.TrackCleanup = 1;
  std::string json = ToJsonString(info);
  // Pins the two-space indent and TrackName as the first key of WeekendInfo.
  EXPECT_NE(json.find("\n  \"WeekendInfo\": {\n    \"TrackName\": \"x\""), std::string::npos) << json.substr(0, 200);
  EXPECT_NE(json.find("\"TrackCleanup\": 1"), std::string::npos);
  // An unset optional is written as null and not left out.
  EXPECT_NE(json.find("\"TrackDynamicTrack\": null"), std::string::npos);
}

}  // namespace
}  // namespace kivo::irsdk
