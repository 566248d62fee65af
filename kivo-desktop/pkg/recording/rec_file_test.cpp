/*
 * Builds stint files byte by byte in memory, writes them to a scratch directory and checks what
 * the reader returns or which exact error text it gives. Well-formed files come from the real
 * encoders. Older versions and damaged files are put together by hand or made by patching bytes at
 * fixed offsets, so a layout change breaks those offsets too. Reading follows one order: open
 * (which parses the header), index(), then readBlock(); files() needs only the open. The last test
 * feeds cut and altered copies of a stored file through that whole path.
 */
#include "pkg/recording/rec_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "pkg/recording/block.h"
#include "pkg/recording/testing/fixture.h"

namespace kivo::recording {
namespace {

using channels::Type;
using testing::ScratchDir;

// Writes raw header fields for hand-made files of any version.
struct Bytes {
  std::vector<std::uint8_t> b;
  // The argument's type sets how many bytes are written, which is why callers spell out
  // std::int32_t{3} or std::uint8_t{1}; a bare 1 would take four bytes and shift every field after
  // it. Bytes go out in the host's order, so these files match the little-endian format on a
  // little-endian machine.
  template <class T>
  Bytes& put(T v) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    b.insert(b.end(), raw, raw + sizeof(T));
    return *this;
  }
  // A u16 byte count followed by the bytes, with no terminator. Unlike cutText nothing is
  // shortened here: above 65535 bytes the count would wrap and no longer match the text.
  Bytes& text(std::string_view s) {
    put(static_cast<std::uint16_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(std::span<const std::uint8_t> bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Bytes& zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
};

// A header of `version` with one f32 channel "speed" and, from version 2,
// one constant; FilesAt points right after the header.
std::vector<std::uint8_t> OldHeader(std::uint16_t version) {
  Bytes h;
  h.put(version).put(1.0).put(2.0).put(std::uint32_t{0}).put(std::int64_t{0});
  h.text("iracing").text("42").put(std::int32_t{3}).put(std::int32_t{-4}).put(std::int32_t{5});
  h.text("car").text("track").text("ibt").text("user").put(std::uint8_t{1});
  h.put(std::int64_t{1700000000}).put(std::int64_t{1600000000});
  // The weather area is four bytes longer from version 3 on. Zeros suffice because the tests using
  // this header look at how the reader treats a weather area that was never filled in.
  h.zeros(version >= 3 ? 34 : 30);
  h.put(std::uint16_t{1}).text("speed").put(std::uint8_t{4});
  if (version >= 2) h.put(std::uint16_t{1}).text("rpmIdle").put(800.0);
  Bytes file;
  file.raw(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kMagic.data()), kMagic.size()));
  file.put(static_cast<std::uint32_t>(h.b.size())).raw(h.b);
  // The offset can be filled in only now that the total size is known. It sits at byte 34: 8 of
  // magic and 4 of length make 12, then version 2, Start 8, End 8 and Files 4 make 22. Pointing it
  // at the end of the file means there are no sample blocks.
  std::int64_t filesAt = static_cast<std::int64_t>(file.b.size());
  std::memcpy(file.b.data() + 12 + 22, &filesAt, 8);
  return file.b;
}

// Takes the times and columns by value so that tests can pass braced lists. `cols` holds one
// column per channel in the order of `chans`, each as long as `times`.
std::vector<std::uint8_t> Block(const std::vector<ChannelInfo>& chans, std::vector<double> times,
                                std::vector<std::vector<double>> cols) {
  return EncodeBlock(chans, times, cols);
}

// Fixture with a scratch directory per test and helpers that build and write files. The leading
// colons are needed because a plain `testing` here names the fixture's own namespace, not gtest's.
class RecFileTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // path is handed to a reader. Writing the same name again replaces the file, so a test that
  // needs two files at once must name them.
  std::filesystem::path Write(const std::vector<std::uint8_t>& bytes, std::string name = "s.rec") {
    auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // A finished file: header, the blocks, then the attached files, patched.
  std::vector<std::uint8_t> Finished(const StintInfo& info, const std::vector<std::vector<std::uint8_t>>& blocks,
                                     const std::vector<AttachedFile>& files = {}) {
    auto out = encodeFileStart(info).value();
    for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
    // Taken after the blocks and before the first record: this offset both ends the samples and
    // starts the attached files.
    auto filesAt = static_cast<std::int64_t>(out.size());
    for (const auto& f : files) {
      auto r = encodeFile(f).value();
      out.insert(out.end(), r.begin(), r.end());
    }
    // Start and End are fixed at 1 and 2 whatever the blocks hold, and tests compare against those
    // numbers. The 28 patch bytes overwrite the zeros that encodeFileStart left at bytes 14 to 41,
    // so the size does not change.
    auto patch = encodePatch(1, 2, static_cast<std::uint32_t>(files.size()), filesAt);
    std::copy(patch.begin(), patch.end(), out.begin() + kPatchAt);
    return out;
  }
  StintInfo Speed() { return testing::Info({{"speed", Type::kF32}}); }

  ScratchDir dir_;
};

TEST_F(RecFileTest, HeaderRoundTrip) {
  // Mixed channel types, negative numbers and non-default weather values make a swapped, shifted
  // or wrongly signed field show up as a mismatch.
  StintInfo info = testing::Info({{"throttle", Type::kF32}, {"lap", Type::kI32}, {"latitude", Type::kF64}});
  info.SessionNum = -2;
  info.CarID = 0x1'0000'0005;  // only the low 32 bits are stored
  info.TrackID = 77;
  info.CarName = "Car";
  info.TrackName = "Track";
  info.RecordedBy = "user-1";
  info.UploadAllowed = true;
  // The extra 900 ms must be gone after reading, since the header keeps whole seconds.
  info.RecordedAt = base::WallTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(900));
  info.SimDate = -5;
  info.SessionWeather.WeatherType = channels::WeatherType(4);
  info.SessionWeather.DynamicTrack = channels::OffOn::kOn;
  info.SessionWeather.AirTemp = 21.5f;
  info.SessionWeather.Rubber = channels::Rubber(9);
  info.Constants = {{"b", 2}, {"a", 1}};
  auto path = Write(Finished(info, {}));
  auto read = readStintInfo(path, "the-id");
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->ID, "the-id");
  EXPECT_EQ(read->Sim, "iracing");
  EXPECT_EQ(read->SessionNum, -2);
  EXPECT_EQ(read->CarID, 5);
  EXPECT_EQ(read->TrackID, 77);
  EXPECT_EQ(read->RecordedBy, "user-1");
  EXPECT_TRUE(read->UploadAllowed);
  EXPECT_EQ(read->RecordedAt, base::WallTime(std::chrono::seconds(1700000000)));
  EXPECT_EQ(read->SimDate, -5);
  EXPECT_EQ(read->SessionWeather.WeatherType, channels::WeatherType(4));
  EXPECT_EQ(read->SessionWeather.DynamicTrack, channels::OffOn::kOn);
  EXPECT_EQ(read->SessionWeather.AirTemp, 21.5f);
  // FogLevel was not set above; an unknown reading has to come back as NaN and not as 0, which
  // would look like a real measurement.
  EXPECT_TRUE(std::isnan(read->SessionWeather.FogLevel));
  EXPECT_EQ(read->SessionWeather.Rubber, channels::Rubber(9));
  EXPECT_EQ(read->Channels, info.Channels);
  EXPECT_EQ(read->Constants, info.Constants);
  EXPECT_EQ(read->Start, 1);
  EXPECT_EQ(read->End, 2);
}

TEST_F(RecFileTest, ConstantsAreStoredInByteOrder) {
  StintInfo info = Speed();
  info.Constants = {{"b", 2}, {"a", 1}};
  auto bytes = encodeFileStart(info).value();
  std::string s(bytes.begin(), bytes.end());
  // The pattern is a stored text: u16 length 1, then the letter. The literal is split because
  // "\x00a" would be read as the single hex escape 0x0a, and the explicit size 3 keeps the zero
  // byte from ending the string.
  EXPECT_LT(s.find(std::string("\x01\x00"
                               "a",
                               3)),
            s.find(std::string("\x01\x00"
                               "b",
                               3)));
}

TEST_F(RecFileTest, LongTextsAreCutAtACharacterBoundary) {
  StintInfo info = Speed();
  info.CarName = std::string(70000, 'x');
  // "é" is two bytes; the 65535-byte limit falls inside the last one.
  info.TrackName = std::string(65534, 'y') + "\xC3\xA9" + "zz";
  auto path = Write(Finished(info, {}));
  auto read = readStintInfo(path, "id").value();
  EXPECT_EQ(read.CarName, std::string(65535, 'x'));
  EXPECT_EQ(read.TrackName, std::string(65534, 'y'));
  // The first text is 65533 + 2 = 65535 bytes and fits whole. The second is 65533 + 4 = 65537, so
  // the limit falls in the middle of the four-byte character and all of it goes, leaving 65533.
  EXPECT_EQ(cutText(std::string(65533, 'y') + "\xC3\xA9"), std::string(65533, 'y') + "\xC3\xA9");
  EXPECT_EQ(cutText(std::string(65533, 'y') + "\xF0\x9F\x98\x80"), std::string(65533, 'y'));
}

TEST_F(RecFileTest, EncoderRefusals) {
  StintInfo info = Speed();
  info.Channels.push_back({"odd \"name\"", static_cast<Type>(6)});
  auto bad = encodeFileStart(info);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "recording: channel \"odd \\\"name\\\"\" has no type");
  StintInfo many = Speed();
  // Counts are stored as u16, so 65535 is the largest that fits; 65536 would be written as 0. The
  // constants below meet the same limit.
  many.Channels.assign(65536, {"x", Type::kBool});
  EXPECT_EQ(encodeFileStart(many).error().message(), "recording: too many channels");
  StintInfo consts = Speed();
  for (int i = 0; i < 65536; ++i) consts.Constants[std::to_string(i)] = i;
  EXPECT_EQ(encodeFileStart(consts).error().message(), "recording: too many constants");
}

TEST_F(RecFileTest, OlderVersions) {
  auto v1 = readStintInfo(Write(OldHeader(1), "v1.rec"), "v1");
  ASSERT_TRUE(v1.has_value()) << v1.error().message();
  EXPECT_TRUE(v1->Constants.empty());
  // The weather bytes are all zero, yet the older versions must report them as unknown and not as
  // a temperature of 0.
  EXPECT_TRUE(std::isnan(v1->SessionWeather.AirTemp));
  EXPECT_EQ(v1->SessionWeather.WeatherType, channels::WeatherType::kUnknown);
  EXPECT_EQ(v1->Channels, (std::vector<ChannelInfo>{{"speed", Type::kF32}}));
  EXPECT_EQ(v1->TrackID, 5);
  EXPECT_EQ(v1->CarID, -4);

  auto v2 = readStintInfo(Write(OldHeader(2), "v2.rec"), "v2");
  ASSERT_TRUE(v2.has_value()) << v2.error().message();
  EXPECT_EQ(v2->Constants, (std::map<std::string, double>{{"rpmIdle", 800}}));
  EXPECT_TRUE(std::isnan(v2->SessionWeather.WindVel));

  // This header has the version 3 layout, so the version number alone causes the refusal.
  auto path = Write(OldHeader(4), "v4.rec");
  EXPECT_EQ(readStintInfo(path, "v4").error().message(), path.string() + ": format version 4, not 1 to 3");
}

TEST_F(RecFileTest, RecordedAtZeroIsNoTime) {
  StintInfo info = Speed();
  // A missing time must stay missing after the round trip and not turn into the epoch.
  info.RecordedAt.reset();
  auto read = readStintInfo(Write(Finished(info, {})), "id").value();
  EXPECT_FALSE(read.RecordedAt.has_value());
}

TEST_F(RecFileTest, HeaderErrors) {
  auto good = Finished(Speed(), {});
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string message;  // after "<path>"
  };
  // A version 1 header that ends inside the name of its one channel.
  auto cutChannels = OldHeader(1);
  // Drops the type byte and the last two letters, leaving "spe" where the name's length still says
  // 5. Header length and FilesAt are then corrected to the new size, so that the reader gets past
  // those checks and fails inside the channel list.
  cutChannels.erase(cutChannels.end() - 3, cutChannels.end());
  std::uint32_t cutLen = static_cast<std::uint32_t>(cutChannels.size() - 12);
  std::memcpy(cutChannels.data() + 8, &cutLen, 4);
  std::int64_t cutFilesAt = static_cast<std::int64_t>(cutChannels.size());
  std::memcpy(cutChannels.data() + 12 + 22, &cutFilesAt, 8);
  auto longHeader = good;
  std::uint32_t tooLong = (1u << 20) + 1;
  std::memcpy(longHeader.data() + 8, &tooLong, 4);
  auto unfinished = encodeFileStart(Speed()).value();
  // Version 1 has no constants after the channels, so the last byte of the file is the channel's
  // type.
  auto badType = OldHeader(1);
  badType.back() = 7;  // the type byte of "speed"
  // 40 bytes hold the 12 of magic and length plus 28 of the header, fewer than the length
  // promises.
  auto shortHeader = std::vector<std::uint8_t>(good.begin(), good.begin() + 40);
  Case cases[] = {
      {"empty.rec", {}, ": no header: EOF"},
      {"magic.rec", std::vector<std::uint8_t>(12, 'x'), " is not a recording"},
      {"long.rec", longHeader, ": header too long"},
      {"short.rec", shortHeader, ": short header: unexpected EOF"},
      {"cut.rec", cutChannels, ": bad header: unexpected EOF"},
      {"unfinished.rec", unfinished, ": unfinished"},
      {"type.rec", badType, ": channel \"speed\" of unknown type 7"},
  };
  for (const auto& c : cases) {
    auto path = Write(c.bytes, c.name);
    auto read = readStintInfo(path, "id");
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message(), path.string() + c.message) << c.name;
  }
}

// The samples start where the header length says, not where the last known field ends. Length,
// FilesAt and the file itself all grow by 3, so the header stays consistent.
TEST_F(RecFileTest, ExtraHeaderBytesAreIgnored) {
  auto bytes = OldHeader(3);
  std::uint32_t len;
  std::memcpy(&len, bytes.data() + 8, 4);
  len += 3;
  std::memcpy(bytes.data() + 8, &len, 4);
  std::int64_t filesAt = static_cast<std::int64_t>(bytes.size()) + 3;
  std::memcpy(bytes.data() + 12 + 22, &filesAt, 8);
  bytes.insert(bytes.end(), {9, 9, 9});
  EXPECT_TRUE(readStintInfo(Write(bytes), "id").has_value());
}

TEST_F(RecFileTest, IndexAndReadBlocks) {
  StintInfo info = testing::Info({{"speed", Type::kF32}, {"gear", Type::kI32}});
  std::vector<double> t1 = {1, 2, 3}, t2 = {4, 5};
  auto path = Write(Finished(
      info, {Block(info.Channels, t1, {{10, 20, 30}, {1, 2, 3}}), Block(info.Channels, t2, {{40, 50}, {4, 5}})}));
  auto f = openRecordingFile(path, "id");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_TRUE(f->index().has_value());
  ASSERT_EQ(f->blocks().size(), 2u);
  EXPECT_EQ(f->blocks()[1].count, 2u);
  EXPECT_EQ(f->blocks()[1].first, 4);
  EXPECT_EQ(f->blocks()[1].last, 5);
  // Asks for the columns in swapped order with a lacking channel between them, to show that
  // results follow the request and not the file, and that -1 yields an empty column in its place.
  std::vector<int> wanted = {1, -1, 0};
  auto b = f->readBlock(1, wanted);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->times, (std::vector<double>{4, 5}));
  EXPECT_EQ(b->values[0], (std::vector<double>{4, 5}));
  EXPECT_TRUE(b->values[1].empty());
  EXPECT_EQ(b->values[2], (std::vector<double>{40, 50}));
  f->close();
  // Closing twice must be harmless.
  f->close();
  EXPECT_FALSE(f->isOpen());
}

TEST_F(RecFileTest, DamagedBlocks) {
  StintInfo info = testing::Info({{"gear", Type::kBool}});
  auto header = encodeFileStart(info).value();
  const std::uint64_t at = header.size();
  // Builds a file with one block whose count and body size are chosen apart from each other. One
  // sample of a bool channel takes 9 bytes, 8 for the time and 1 for the value, so count * 9 is a
  // matching body. FilesAt, at 14 + 20 = 34, is set to the end so that the block lies within the
  // samples.
  auto make = [&](std::string magic, std::uint32_t count, std::size_t body) {
    Bytes b;
    b.raw(header);
    b.b.insert(b.b.end(), magic.begin(), magic.end());
    b.put(count).zeros(body);
    auto filesAt = static_cast<std::int64_t>(b.b.size());
    std::memcpy(b.b.data() + kPatchAt + 20, &filesAt, 8);
    return b.b;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  } cases[] = {
      {"magic.rec", make("BLK2", 1, 9), ": damaged at byte " + std::to_string(at)},
      {"zero.rec", make("BLK1", 0, 8), ": damaged block at byte " + std::to_string(at)},
      {"big.rec", make("BLK1", 65537, 65537 * 9), ": damaged block at byte " + std::to_string(at)},
      {"past.rec", make("BLK1", 3, 9), ": block at byte " + std::to_string(at) + " runs past the samples"},
      {"head.rec", make("BLK1", 1, 0), ": block at byte " + std::to_string(at) + ": unexpected EOF"},
      {"ok.rec", make("BLK1", 65536, 65536 * 9), ""},
  };
  // Opening must succeed in each case, because blocks are first looked at by index(). 65536
  // samples is the largest count allowed and 65537 the first refused. With 3 samples 27 bytes are
  // needed and 9 are there. "head.rec" stops right after the count and reports the end of the
  // file, not a block that runs past the samples.
  for (const auto& c : cases) {
    auto path = Write(c.bytes, c.name);
    auto f = openRecordingFile(path, "id");
    ASSERT_TRUE(f.has_value()) << c.name << f.error().message();
    auto ok = f->index();
    if (c.message.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(ok.has_value()) << c.name;
    EXPECT_EQ(ok.error().message(), path.string() + c.message) << c.name;
    EXPECT_TRUE(f->blocks().empty());
  }
}

// A file cut short keeps its header, so it can be listed; the samples that
// are gone fail the reads that reach them, and nothing is made up for them.
TEST_F(RecFileTest, TruncatedFilesKeepTheirHeader) {
  StintInfo info = Speed();
  auto first = Block(info.Channels, {1, 2}, {{3, 4}});
  auto whole = Finished(info, {first, Block(info.Channels, {5, 6}, {{7, 8}})});
  // File offset of the second block, which the expected messages name.
  const std::uint64_t second = encodeFileStart(info).value().size() + first.size();
  struct Case {
    std::string name;
    std::size_t cut;  // bytes taken off the end
    bool indexed;
    std::string message;
  } cases[] = {
      {"column.rec", 1, true, ": block at byte " + std::to_string(second) + ": unexpected EOF"},
      {"head.rec", whole.size() - second - 5, false, ": block at byte " + std::to_string(second) + ": unexpected EOF"},
      {"gone.rec", whole.size() - second, false, ": block at byte " + std::to_string(second) + ": EOF"},
  };
  // Taking 1 byte harms only the last column, so indexing works and the first block still reads.
  // "head.rec" keeps 5 bytes of the second block and gives "unexpected EOF"; "gone.rec" ends
  // exactly where that block would start and gives plain "EOF".
  for (const auto& c : cases) {
    auto path = Write(std::vector<std::uint8_t>(whole.begin(), whole.end() - static_cast<long>(c.cut)), c.name);
    auto read = readStintInfo(path, "id");
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
    EXPECT_EQ(read->End, 2) << c.name;
    auto f = openRecordingFile(path, "id").value();
    auto indexed = f.index();
    ASSERT_EQ(indexed.has_value(), c.indexed) << c.name;
    if (!c.indexed) {
      EXPECT_EQ(indexed.error().message(), path.string() + c.message) << c.name;
      continue;
    }
    const int wanted[] = {0};
    EXPECT_EQ(f.readBlock(0, wanted).value().values[0], (std::vector<double>{3, 4})) << c.name;
    auto cut = f.readBlock(1, wanted);
    ASSERT_FALSE(cut.has_value()) << c.name;
    EXPECT_EQ(cut.error().message(), path.string() + c.message) << c.name;
  }
}

TEST_F(RecFileTest, AttachedFiles) {
  AttachedFile a{1, 0, "setup.sto", "Setup", "{\"x\":1}", {1, 2, 3}};
  AttachedFile b{2, 3, std::string(70000, 'n'), "", "", {}};
  auto bytes = Finished(Speed(), {}, {a, b});
  auto f = openRecordingFile(Write(bytes), "id").value();
  std::optional<Error> err;
  auto files = f.files(err);
  EXPECT_FALSE(err.has_value());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], a);
  EXPECT_EQ(files[1].Name.size(), 65535u);
  EXPECT_EQ(files[1].Compression, 3);

  // Bytes after the last record are ignored.
  auto extra = bytes;
  extra.push_back(0);
  auto g = openRecordingFile(Write(extra, "extra.rec"), "id").value();
  EXPECT_EQ(g.files(err).size(), 2u);
  EXPECT_FALSE(err.has_value());
}

TEST_F(RecFileTest, DamagedAttachedFiles) {
  AttachedFile a{1, 0, "a", "A", "", {1, 2, 3}};
  auto two = Finished(Speed(), {}, {a, a});
  const std::size_t recordSize = encodeFile(a).value().size();
  auto withDataCount = [&](std::uint32_t count) {
    auto bytes = two;
    // The record ends with a u32 data count and the 3 data bytes, so the count starts 7 bytes
    // before the end. Exactly 1 GiB passes the size limit and then runs out of bytes; one more is
    // refused for its size.
    std::memcpy(bytes.data() + bytes.size() - 3 - 4, &count, 4);
    return bytes;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string cause;
  } cases[] = {
      {"gone.rec", std::vector<std::uint8_t>(two.begin(), two.end() - static_cast<long>(recordSize)), "EOF"},
      {"cut.rec", std::vector<std::uint8_t>(two.begin(), two.end() - 1), "unexpected EOF"},
      // Ends right after the data count: nothing of the data is there.
      {"nodata.rec", std::vector<std::uint8_t>(two.begin(), two.end() - 3), "EOF"},
      {"gib.rec", withDataCount(1u << 30), "unexpected EOF"},
      {"big.rec", withDataCount((1u << 30) + 1), "file too big"},
  };
  for (const auto& c : cases) {
    auto path = Write(c.bytes, c.name);
    auto f = openRecordingFile(path, "id").value();
    std::optional<Error> err;
    auto files = f.files(err);
    ASSERT_TRUE(err.has_value()) << c.name;
    // Records are numbered from 0, so 1 is the second. The intact first one must still be returned
    // along with the error.
    EXPECT_EQ(err->message(), path.string() + ": attached file 1: " + c.cause) << c.name;
    ASSERT_EQ(files.size(), 1u) << c.name;
    EXPECT_EQ(files[0], a);
  }
}

TEST_F(RecFileTest, EncodeFileRefusesWhatReadersRefuse) {
  AttachedFile big;
  big.Name = "huge";
  // One byte over the limit. The buffer is really allocated, so this test needs more than 1 GiB of
  // memory.
  big.SetupData.resize((1u << 30) + 1);
  EXPECT_EQ(encodeFile(big).error().message(), "recording: attached file \"huge\" is too big");
}

}  // namespace
}  // namespace kivo::recording

namespace kivo::recording {
namespace {

// Damaged copies of the golden file, cut short or with bytes changed, give
// errors or values but never a read outside the file (ASan watches).
TEST_F(RecFileTest, DamagedCopiesOfTheGoldenFileAreSafeToRead) {
  std::ifstream in(std::filesystem::path(KIVO_SOURCE_DIR) / "testdata/recording/golden.rec", std::ios::binary);
  std::vector<std::uint8_t> golden((std::istreambuf_iterator<char>(in)), {});
  // A file that could not be opened reads as empty; without this check the cut loop would do
  // nothing and size() - 1 below would wrap round.
  ASSERT_GT(golden.size(), 1000u);
  // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  auto exercise = [&](const std::vector<std::uint8_t>& bytes) {
    auto path = Write(bytes, "damaged.rec");
    auto f = openRecordingFile(path, "id");
    if (!f) return;
    // readBlock() requires a successful index(), so a copy that fails here is done.
    if (!f->index()) return;
    std::vector<int> wanted;
    for (std::size_t c = 0; c < f->info().Channels.size(); ++c) wanted.push_back(static_cast<int>(c));
    // Blocks and files read or refused alike: only reading inside counts.
    for (std::size_t i = 0; i < f->blocks().size(); ++i) (void)f->readBlock(i, wanted);
    std::optional<Error> err;
    (void)f->files(err);
  };
  for (std::size_t cut = 0; cut < golden.size(); cut += 7) {
    exercise(std::vector<std::uint8_t>(golden.begin(), golden.begin() + static_cast<long>(cut)));
  }
  std::uniform_int_distribution<std::size_t> at(0, golden.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 1500; ++round) {
    auto bytes = golden;
    // Changes 1 to 4 bytes per round. A position may be drawn twice or get the value it already
    // had, so some copies carry less damage.
    for (int k = 0; k < 1 + round % 4; ++k) bytes[at(rng)] = static_cast<std::uint8_t>(byte(rng));
    exercise(bytes);
  }
}

}  // namespace
}  // namespace kivo::recording
