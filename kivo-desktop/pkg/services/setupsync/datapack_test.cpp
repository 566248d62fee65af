/*
 * Checks the datapack functions mostly against one shared JSON list, from decoding through
 * filtering to tags and back. The address test stands apart and uses literal segments. Expected
 * JSON and addresses are compared as whole strings, so a change in key order or escaping shows up
 * here.
 */
#include "pkg/services/setupsync/datapack.h"

#include <gtest/gtest.h>

namespace kivo::setupsync {
namespace {

// Each record covers a different case: f1 has a named season, f2 an empty season name, f3 another
// car and no season, and f4 a file type without a folder kind.
constexpr std::string_view kList = R"([
  {"fileName":"f1","displayName":"fast.sto","trackId":45,"carId":123,"simId":2,"fileType":1,
   "datapackId":"d1","sessionId":"s1","season":{"year":2026,"quarter":1,"name":"2026 S1"}},
  {"fileName":"f2","displayName":"lap.blap","trackId":45,"carId":123,"simId":2,"fileType":3,
   "datapackId":"d1","sessionId":"s1","season":{"year":2026,"quarter":1,"name":""}},
  {"fileName":"f3","displayName":"r.rpy","trackId":45,"carId":124,"simId":2,"fileType":4,
   "datapackId":"d1","sessionId":"s1"},
  {"fileName":"f4","displayName":"odd","trackId":45,"carId":123,"simId":2,"fileType":9,
   "datapackId":"d1","sessionId":"s1"}
])";

TEST(FileList, DecodesRecords) {
  auto files = DecodeFileList(kList);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 4u);
  const auto& first = (*files)[0];
  EXPECT_EQ(first.FileName, "f1");
  EXPECT_EQ(first.DisplayName, "fast.sto");
  EXPECT_EQ(first.TrackId, 45);
  EXPECT_EQ(first.CarId, 123);
  EXPECT_EQ(first.SimId, 2);
  EXPECT_EQ(first.DatapackId, "d1");
  EXPECT_EQ(first.SessionId, "s1");
  ASSERT_TRUE(first.Season);
  EXPECT_EQ(first.Season->Name, "2026 S1");
  EXPECT_FALSE((*files)[2].Season);
  // An object in place of the array, or a string in a numeric field, fails the whole decode
  // instead of yielding defaults.
  EXPECT_FALSE(DecodeFileList("{}"));
  EXPECT_FALSE(DecodeFileList("[{\"carId\":\"x\"}]"));
}

TEST(FileList, KindsAndFilter) {
  EXPECT_EQ(KindOfFileType(1), FolderId::kSetups);
  EXPECT_EQ(KindOfFileType(2), FolderId::kLapfiles);
  EXPECT_EQ(KindOfFileType(3), FolderId::kLapfiles);
  EXPECT_EQ(KindOfFileType(4), FolderId::kReplays);
  EXPECT_EQ(KindOfFileType(0), std::nullopt);
  EXPECT_EQ(KindOfFileType(5), std::nullopt);

  auto files = DecodeFileList(kList).value();
  // Car 123 lets setups and lapfiles through, so f1 and f2 pass. The replay f3 is stopped by car
  // 124's rule, and f4 by its type 9.
  settings::FilterList rules{{123, {123, true, true, false}}, {124, {124, true, false, false}}};
  auto kept = FilterMetadata(files, rules);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].FileName, "f1");
  EXPECT_EQ(kept[1].FileName, "f2");
  // Flipping one switch per car drops f1 and lets f3 in, while f2 stays, still in list order.
  rules[124].DownloadReplays = true;
  rules[123].DownloadSetups = false;
  kept = FilterMetadata(files, rules);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].FileName, "f2");
  EXPECT_EQ(kept[1].FileName, "f3");
  EXPECT_TRUE(FilterMetadata(files, {}).empty());
}

TEST(Tag, WritesKeysInOrderAndLeavesOutEmptyOnes) {
  auto files = DecodeFileList(kList).value();
  // The record's own season name wins over "current", and season id 0 is why seasonId is missing
  // from the expected text.
  auto ids = NamingIdsOf(files[0], "current");
  EXPECT_EQ(EncodeTag(files[0], ids),
            R"({"fileId":"f1","fileType":1,"namingData":{"carId":123,"trackId":45,"seasonName":"2026 S1"}})");
  // An empty season name falls back to the current one.
  EXPECT_EQ(NamingIdsOf(files[1], "2025 S4").SeasonName, "2025 S4");
  EXPECT_EQ(EncodeTag(files[3], FileNamingDataIds{}), R"({"fileId":"f4","fileType":9,"namingData":{}})");

  auto tag = DecodeTag(EncodeTag(files[0], ids));
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->FileId, "f1");
  EXPECT_EQ(tag->FileType, 1);
  ASSERT_TRUE(tag->NamingData);
  EXPECT_EQ(tag->NamingData->CarId, 123);
  EXPECT_EQ(tag->NamingData->TrackId, 45);
  // The key was left out when writing, so the zero comes from the default and the round trip loses
  // nothing.
  EXPECT_EQ(tag->NamingData->SeasonId, 0);
  EXPECT_EQ(tag->NamingData->SeasonName, "2026 S1");
  // Missing namingData is not a decode error, so callers have to check the optional themselves.
  EXPECT_FALSE(DecodeTag(R"({"fileId":"f1","fileType":1})").value().NamingData);
  EXPECT_FALSE(DecodeTag("not json"));
}

TEST(DownloadUrl, EncodesEachSegment) {
  const std::string base = "http://127.0.0.1:9/member/download-datapack-file";
  EXPECT_EQ(DownloadUrl(base, "d1", "s1", "f1").value(), base + "/d1/s1/f1");
  // The base's extra slash collapses, while the one inside "a/b" becomes %2F and stays within its
  // segment.
  EXPECT_EQ(DownloadUrl(base + "/", "d 1", "a/b", "x?y#z%").value(), base + "/d%201/a%2Fb/x%3Fy%23z%25");
  EXPECT_EQ(DownloadUrl(base, "..a", "s", "f.sto").value(), base + "/..a/s/f.sto");
  for (std::string_view bad : {"", ".", ".."}) {
    EXPECT_FALSE(DownloadUrl(base, bad, "s", "f")) << bad;
    EXPECT_FALSE(DownloadUrl(base, "d", bad, "f")) << bad;
    EXPECT_FALSE(DownloadUrl(base, "d", "s", bad)) << bad;
  }
}

}  // namespace
}  // namespace kivo::setupsync
