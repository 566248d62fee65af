/*
 * Holds the encoders to fixture files byte for byte, the request decoder to a table of accepted
 * and refused texts, and the lap flags to small hand-made state columns. Golden reads a fixture
 * whole, and the tests compare it with the encoder's string, so a change of field order, width or
 * JSON spelling shows up as a failure.
 */
#include "pkg/overlays/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "pkg/overlays/recorded_laps.h"

namespace kivo::overlays {
namespace {

std::string Golden(const std::string& name) {
  // Binary mode keeps the platform from translating line endings inside the fixture.
  std::ifstream in(std::string(KIVO_FIXTURES_DIR) + "/" + name, std::ios::binary);
  // A missing fixture is reported by name and then reads as an empty string, so the comparison
  // that uses it fails too.
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ProtocolTest, FrameMatchesGolden) {
  // The NaN is given by its bits because the comparison is by byte, and many bit patterns are NaN.
  const float values[] = {42.25f, std::bit_cast<float>(std::uint32_t{0x7FC00000})};
  EXPECT_EQ(EncodeFrame(5, 1, 123.5, values), Golden("overlay-protocol/frm1-two-values.bin"));
}

TEST(ProtocolTest, HistoryRepliesMatchGoldens) {
  recording::Samples history;
  history.Times = {10.0, 10 + 1.0 / 60, 10 + 2.0 / 60};
  // A gap inside a recorded column must come through as NaN, next to a column of the wider type.
  history.Values["speed"] = {50.0, 50.5, kNaN};
  history.Values["lapDistance"] = {0.1, 0.1001, 0.1002};
  history.Channels["speed"] = {"speed", channels::Type::kF32};
  history.Channels["lapDistance"] = {"lapDistance", channels::Type::kF64};
  // The header's range goes out as given and need not match the samples: it ends at 10.05, the
  // last sample at about 10.033.
  EXPECT_EQ(EncodeHistoryReply(7, {{"from", 10.0}, {"to", 10.05}}, {"speed", "lapDistance"}, &history),
            Golden("overlay-protocol/his1-history.bin"));

  recording::Samples lap;
  lap.Times = {120.0, 120.5};
  lap.Values["throttle"] = {0.25, 1.0};
  lap.Channels["throttle"] = {"throttle", channels::Type::kF32};
  nlohmann::json lap_header{{"from", 120.0}, {"to", 160.0}, {"lap", {{"start", 120.0}, {"end", 160.0}, {"flags", 18}}}};
  EXPECT_EQ(EncodeHistoryReply(9, lap_header, {"throttle"}, &lap), Golden("overlay-protocol/his1-lap.bin"));

  // No lap found: the reply still lists the channel that was asked for, with a null lap and no
  // samples.
  EXPECT_EQ(EncodeHistoryReply(10, {{"from", 30.0}, {"to", 30.0}, {"lap", nullptr}}, {"throttle"}, nullptr),
            Golden("overlay-protocol/his1-lap-none.bin"));
  // A name nobody recorded is an f32 column of NaN, here of no samples.
  EXPECT_EQ(EncodeHistoryReply(11, {{"from", 0.0}, {"to", 5.0}}, {"speed", "nope"}, nullptr),
            Golden("overlay-protocol/his1-empty.bin"));
}

TEST(ProtocolTest, ReferenceMatchesGolden) {
  auto telemetry = Golden("kivotelemetry/lap-v1.bin");
  // The escaped bytes are a middle dot in UTF-8, so the label is not plain ASCII.
  ComparisonLap lap{"lap-1", "Test lap \xc2\xb7 0:40.500", 40.5, "ownLap",
                    std::vector<std::uint8_t>(telemetry.begin(), telemetry.end())};
  auto ref1 = EncodeReference(lap);
  ASSERT_TRUE(ref1) << ref1.error().message();
  EXPECT_EQ(*ref1, Golden("overlay-protocol/ref1.bin"));

  // The same lap without telemetry must be refused; its lap time is still finite, so only the
  // empty block can be the cause.
  lap.Telemetry.clear();
  EXPECT_FALSE(EncodeReference(lap));
}

TEST(ProtocolTest, RequestsDecodeOnlyWithTheirTypes) {
  struct Case {
    std::string text;
    bool decodes;
  };
  // The large numbers sit one past a limit: 9223372036854775808 for a signed 64-bit id, 4294967296
  // for a 32-bit subscription. The last text is cut off before its closing brace.
  const Case cases[] = {
      {R"({"id":7,"type":"hello"})", true},
      {"null", true},
      {R"({"id":null,"type":"hello","extra":[1,2]})", true},
      {R"({"id":"x","type":"hello"})", false},
      {R"({"id":7.5,"type":"hello"})", false},
      {R"({"id":9223372036854775808,"type":"hello"})", false},
      {R"({"type":5})", false},
      {R"({"type":"subscribe","channels":"speed"})", false},
      {R"({"type":"subscribe","channels":["speed",1]})", false},
      {R"({"type":"subscribe","maxHz":"fast"})", false},
      {R"({"type":"unsubscribe","subscription":-1})", false},
      {R"({"type":"unsubscribe","subscription":4294967296})", false},
      {R"({"type":"history","from":"0"})", false},
      {R"({"type":"seekReplay","sessionNum":1.5})", false},
      {R"([1,2])", false},
      {R"("hello")", false},
      {R"({"id":1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeRequest(c.text).has_value(), c.decodes) << c.text;

  // 1e2 is accepted because from is read as a double; an integer field would refuse that spelling.
  // 4294967295 is the largest subscription that fits.
  auto r =
      DecodeRequest(R"({"id":-3,"type":"history","channels":["a","b"],"from":1e2,"to":200,"subscription":4294967295})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Id, -3);
  EXPECT_EQ(r->Channels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->From, 100);
  EXPECT_EQ(r->Subscription, 4294967295u);
}

TEST(ProtocolTest, TrackLayoutEventCompactsTheRawText) {
  TrackLayout layout;
  // The spaces and the line break between tokens go, while those inside the name stay, also after
  // its escaped quote.
  layout.Raw = "{ \"trackId\" : 12,\n \"name\": \"a b\\\" c\" , \"spline\": {\"points\": [[1, 2]]} }";
  EXPECT_EQ(TrackLayoutEvent(layout),
            R"({"trackLayout":{"trackId":12,"name":"a b\" c","spline":{"points":[[1,2]]}},"type":"trackLayout"})");
  layout.Raw = "{not json";
  EXPECT_EQ(TrackLayoutEvent(layout), R"({"trackLayout":null,"type":"trackLayout"})");
  EXPECT_EQ(TrackLayoutEvent(std::nullopt), R"({"trackLayout":null,"type":"trackLayout"})");
}

TEST(LapFlagsTest, PitStallContactAndEnds) {
  // Three laps: the first leaves the pit stall, the second has contact and
  // ends with the car entering the stall, the third starts in it.
  std::vector<double> state = {2, 2, 0, 0, 0, 8, 0, 0, 2, 2};
  std::vector<recording::LapSpan> laps = {{1, 0, 3, 0, 3}, {2, 4, 7, 3, 7}, {3, 8, 9, 7, 9}};
  // The state falls from 2 to 0 between samples 1 and 2, which makes an out lap; being first makes
  // it incomplete.
  EXPECT_EQ(LapFlags(laps, 0, state), kLapIncomplete | kLapOutLap);
  // Sample 8, the third lap's first, is in the stall and sample 7 is not, so the lap before it is
  // an in lap. Sample 5 has the contact.
  EXPECT_EQ(LapFlags(laps, 1, state), kLapInLap | kLapContact);
  // The car never leaves the stall here, so being last is all that is flagged.
  EXPECT_EQ(LapFlags(laps, 2, state), kLapIncomplete);
  // The NaN reads as no state at all, so only the 4 in the first sample counts.
  std::vector<double> off = {4, kNaN, 0, 0};
  std::vector<recording::LapSpan> one = {{1, 0, 3, 0, 3}};
  EXPECT_EQ(LapFlags(one, 0, off), kLapIncomplete | kLapOffTrack);
}

}  // namespace
}  // namespace kivo::overlays
