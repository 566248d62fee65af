/*
 * Checks the table of known channels and the bytes of both header kinds. Written headers are
 * compared with literal bytes before they are read back, so the same mistake in writer and reader
 * cannot cancel out. The reads are also tried with one byte too few, and the name field with more
 * text than it holds.
 */
#include "pkg/kivotelemetry/format.h"

#include <gtest/gtest.h>

#include "pkg/channels/channels.h"

namespace kivo::kivotelemetry {
namespace {

TEST(FormatTest, CatalogueEntries) {
  const auto& formats = ChannelFormats();
  // Adding or removing a channel in the table means changing this count too.
  ASSERT_EQ(formats.size(), 57u);
  for (const auto& [name, format] : formats) {
    // "time" is in the table but is not looked up in the channel catalogue.
    if (name != "time") {
      EXPECT_TRUE(channels::ByName(name)) << name << " is a channel name";
    }
    EXPECT_EQ(format.Shift, 0) << name;
    EXPECT_EQ(format.Scale, 1) << name;
  }
  // The braces below follow ChannelFormat's member order: Unit, Shift, Mul, Scale, Dps, Rounded.
  // The last two names are not in the table, "Speed" because of its capital, and so expect the
  // defaults.
  struct Case {
    const char* name;
    ChannelFormat format;
  };
  for (const Case& c : {
           Case{"brake", {"%", 0, 100, 1, 2, true}},
           Case{"clutch", {"%", 0, 100, 1, 2, true}},
           Case{"time", {"s", 0, 1, 1, 4, false}},
           Case{"lapDistance", {"%", 0, 1, 1, 7, true}},
           Case{"longitude", {"deg", 0, 1, 1, 9, true}},
           Case{"gear", {"", 0, 1, 1, 0, false}},
           Case{"absActive", {"", 0, 1, 1, 0, false}},
           Case{"rpm", {"rev/min", 0, 1, 1, 0, true}},
           Case{"tyreTempRROuter", {"C", 0, 1, 1, 2, true}},
           Case{"rideHeightSplitter", {"m", 0, 1, 1, 5, true}},
           Case{"shockVelLR", {"m/s", 0, 1, 1, 4, true}},
           Case{"windDir", {"rad", 0, 1, 1, 3, true}},
           Case{"lapDistanceAbs", {"", 0, 1, 1, 4, false}},
           Case{"Speed", {"", 0, 1, 1, 4, false}},
       }) {
    EXPECT_EQ(FormatOf(c.name), c.format) << c.name;
  }
}

TEST(FormatTest, ChannelHeaderBytesAndNames) {
  Channel c;
  // The bytes of the two offsets all differ, so a swapped byte order or swapped fields would show.
  c.NextAddr = 0x01020304;
  c.DataPtr = 0x0A0B0C0D;
  c.NData = 3;
  c.DataType = kDataTypeFloat;
  c.DataLen = 8;
  c.Freq = 60;
  c.Shift = 1;
  c.Mul = 100;
  c.Scale = 2;
  c.Dps = 9;
  c.SetName("latitude");
  c.SetUnit("deg");
  Bytes out;
  AppendChannel(out, c);
  ASSERT_EQ(out.size(), kChannelHeaderSize);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 26),
            (Bytes{1, 2, 3, 4, 10, 11, 12, 13, 0, 0, 0, 3, 0, 7, 0, 8, 0, 60, 0, 1, 0, 100, 0, 2, 0, 9}));
  EXPECT_EQ(out[26], 'l');
  EXPECT_EQ(out[58], 'd');
  // Byte 69 is the last of the 12-byte unit, here NUL padding after "deg".
  EXPECT_EQ(out[69], 0);

  auto back = ReadChannel(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->NameText(), "latitude");
  EXPECT_EQ(back->UnitText(), "deg");
  EXPECT_EQ(back->DataPtr, c.DataPtr);
  EXPECT_EQ(back->Dps, 9);
  EXPECT_FALSE(ReadChannel(std::span(out).first(69)));

  // The 32 bytes that are kept fill the field, so this also covers reading a name with no NUL
  // after it.
  c.SetName(std::string(40, 'x'));
  EXPECT_EQ(c.NameText(), std::string(32, 'x')) << "cut to the field";
  c.SetUnit("");
  EXPECT_EQ(c.UnitText(), "");
}

TEST(FormatTest, TelemetryHeaderBytes) {
  Bytes out;
  AppendTelemetryHeader(out, TelemetryHeader{1, 0x0102, 0x03040506});
  EXPECT_EQ(out, (Bytes{1, 1, 2, 3, 4, 5, 6}));
  auto back = ReadTelemetryHeader(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->NumChannels, 0x0102);
  EXPECT_EQ(back->ContentLen, 0x03040506u);
  EXPECT_EQ(ReadTelemetryHeader(std::span(out).first(6)).error().message(), "telemetry too short for its header");
}

}  // namespace
}  // namespace kivo::kivotelemetry
