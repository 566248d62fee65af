/*
 * Runs the ledger against a real file in a scratch folder. The tests mark progress, compare the
 * file's exact text, then load a second ledger from the same path to see what survives a restart.
 * Others start from a prepared file or block the save. The logger captures its records, so a test
 * can also tell a quiet fallback from one that warns.
 */
#include "pkg/services/telemetryupload/ledger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "pkg/base/file.h"
#include "pkg/base/testing/scratch_dir.h"

namespace kivo::telemetryupload {
namespace {

class LedgerTest : public ::testing::Test {
 protected:
  std::filesystem::path Path() const { return dir_.path() / "telemetry-uploads.json"; }
  std::unique_ptr<Ledger> Load() { return Ledger::Load(Path(), log_); }
  // An unreadable file gives a text that no ledger writes, so a comparison fails instead of
  // passing by chance.
  std::string FileText() const { return base::ReadFile(Path()).value_or("<unreadable>"); }
  void WriteText(std::string_view text) { ASSERT_TRUE(base::WriteFileAtomic(Path(), text, "seed.tmp")); }

  base::testing::ScratchDir dir_{"ledger"};
  std::shared_ptr<base::CapturingLogger> log_ = std::make_shared<base::CapturingLogger>();
};

recording::StintInfo Stint(std::string id) {
  recording::StintInfo s;
  s.ID = std::move(id);
  return s;
}

// Asking about an unknown stint must neither warn nor create the file.
TEST_F(LedgerTest, NothingDoneWithoutAFile) {
  auto ledger = Load();
  EXPECT_FALSE(ledger->StintDone("a"));
  EXPECT_FALSE(ledger->LapDone("a", 1));
  EXPECT_FALSE(ledger->FilesDone("a"));
  EXPECT_TRUE(log_->Records().empty());
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

// Pins the format byte for byte. Stints come sorted by ID, s1 before s2 although it was marked
// later, while laps keep their marking order, 3 before 1.
TEST_F(LedgerTest, MarksWriteTheFileInItsOrder) {
  auto ledger = Load();
  ASSERT_TRUE(ledger->MarkLap("s2", 3));
  EXPECT_EQ(FileText(),
            "{\n  \"stints\": {\n    \"s2\": {\n      \"laps\": [\n        3\n      ],\n"
            "      \"files\": false,\n      \"done\": false\n    }\n  }\n}");
  ASSERT_TRUE(ledger->MarkLap("s2", 1));
  ASSERT_TRUE(ledger->MarkFiles("s1"));
  ASSERT_TRUE(ledger->MarkLap("s3", 0));
  ASSERT_TRUE(ledger->MarkFiles("s3"));
  // Lap 0 of s3 was marked before this, yet the file shows null: finishing the stint empties its
  // laps and leaves files true.
  ASSERT_TRUE(ledger->MarkStint("s3"));
  EXPECT_EQ(FileText(),
            "{\n  \"stints\": {\n"
            "    \"s1\": {\n      \"laps\": null,\n      \"files\": true,\n      \"done\": false\n    },\n"
            "    \"s2\": {\n      \"laps\": [\n        3,\n        1\n      ],\n      \"files\": false,\n"
            "      \"done\": false\n    },\n"
            "    \"s3\": {\n      \"laps\": null,\n      \"files\": true,\n      \"done\": true\n    }\n"
            "  }\n}");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "telemetry-uploads.json.tmp"));

  auto again = Load();
  EXPECT_TRUE(again->LapDone("s2", 3));
  EXPECT_TRUE(again->LapDone("s2", 1));
  EXPECT_FALSE(again->LapDone("s2", 2));
  EXPECT_TRUE(again->FilesDone("s1"));
  EXPECT_TRUE(again->StintDone("s3"));
  // Lap 0 went with the list, so only StintDone still covers it after a reload.
  EXPECT_FALSE(again->LapDone("s3", 0));
  EXPECT_EQ(again->Encoded(), FileText());
}

TEST_F(LedgerTest, ReadsWhatItCanAndSkipsNullStints) {
  // Unknown keys at both levels are ignored without a warning, and the null stint leaves no entry
  // behind.
  WriteText(R"({"stints":{"a":null,"b":{"laps":[5],"files":true,"done":false,"extra":1}},"other":2})");
  auto ledger = Load();
  EXPECT_TRUE(ledger->LapDone("b", 5));
  EXPECT_TRUE(ledger->FilesDone("b"));
  EXPECT_EQ(ledger->Encoded().find("\"a\""), std::string::npos);
  EXPECT_TRUE(log_->Records().empty());

  WriteText(R"({"something":"else"})");
  EXPECT_EQ(Load()->Encoded(), "{\n  \"stints\": {}\n}");
}

TEST_F(LedgerTest, DamagedFileIsForgottenWithOneWarning) {
  // Each text fails at a different step: parsing, reading a stint's fields, and the check that the
  // root is an object.
  for (std::string_view damaged : {"not json", R"({"stints":{"a":{"laps":"x"}}})", "[1,2]"}) {
    SCOPED_TRACE(damaged);
    // The loop shares one logger, so old records would spoil the count of one warning.
    log_->Clear();
    WriteText(damaged);
    auto ledger = Load();
    EXPECT_FALSE(ledger->LapDone("a", 1));
    const auto warnings = log_->Find("Forgetting which recordings were uploaded: the record is damaged");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(base::FindAttr(warnings[0], "error"), nullptr);
    EXPECT_EQ(FileText(), damaged);  // stays until the next save replaces it
    ASSERT_TRUE(ledger->MarkLap("z", 9));
    EXPECT_TRUE(Load()->LapDone("z", 9));
  }
}

TEST_F(LedgerTest, ForgetSavesOnlyWhenSomethingGoes) {
  auto ledger = Load();
  ASSERT_TRUE(ledger->MarkLap("a", 1));
  ASSERT_TRUE(ledger->MarkLap("b", 1));
  // With the file gone, any save would bring it back, which makes a needless save visible.
  ASSERT_TRUE(std::filesystem::remove(Path()));

  // Stint c has no entry; keeping it must not count as a change.
  const std::vector<recording::StintInfo> all = {Stint("a"), Stint("b"), Stint("c")};
  ledger->ForgetAllBut(all);
  EXPECT_FALSE(std::filesystem::exists(Path()));

  const std::vector<recording::StintInfo> only_b = {Stint("b")};
  ledger->ForgetAllBut(only_b);
  EXPECT_FALSE(ledger->LapDone("a", 1));
  EXPECT_TRUE(ledger->LapDone("b", 1));
  EXPECT_NE(FileText().find("\"b\""), std::string::npos);

  ledger->ForgetAllBut({});
  EXPECT_EQ(FileText(), "{\n  \"stints\": {}\n}");
}

TEST_F(LedgerTest, FailedSaveKeepsTheMarkInMemory) {
  // Load cannot read a folder as a file either, so the ledger starts empty.
  std::filesystem::create_directory(Path());  // the rename over a folder fails
  auto ledger = Load();
  EXPECT_FALSE(ledger->MarkLap("a", 4));
  EXPECT_TRUE(ledger->LapDone("a", 4));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "telemetry-uploads.json.tmp"));

  std::filesystem::remove(Path());
  // This mark's save writes the whole state, so lap 4 reaches the file along with it.
  ASSERT_TRUE(ledger->MarkFiles("a"));
  auto again = Load();
  EXPECT_TRUE(again->LapDone("a", 4));
  EXPECT_TRUE(again->FilesDone("a"));
}

}  // namespace
}  // namespace kivo::telemetryupload
