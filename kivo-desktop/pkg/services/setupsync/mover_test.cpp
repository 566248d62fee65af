/*
 * Runs MoveFiles and RemoveEmptyParents on real files in a scratch folder. The fixture writes
 * tagged files where an old template puts them and untagged ones by hand, then moves with a new
 * template and looks at what is on disk and in the captured log. The tags are real extended
 * attributes, so the scratch folder's file system has to support them.
 */
#include "pkg/services/setupsync/mover.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "pkg/base/file.h"
#include "pkg/base/logger.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/services/setupsync/datapack.h"
#include "pkg/services/setupsync/synced_file.h"

namespace kivo::setupsync {
namespace {

namespace fs = std::filesystem;

// Knows one car, 123, and one track, 45. Any other id is unknown, which the bad tag test uses to
// make a placement fail.
class MapSimData : public SimDataLookup {
 public:
  std::optional<SimDataEntry> Car(std::string_view id) const override {
    if (id == "123") return SimDataEntry{"carpath", "Car Name"};
    return std::nullopt;
  }
  std::optional<SimDataEntry> Track(std::string_view id) const override {
    if (id == "45") return SimDataEntry{"trackpath", "Track Name"};
    return std::nullopt;
  }
};

class MoveFilesTest : public ::testing::Test {
 protected:
  fs::path Root() const { return dir_.path() / "iRacing" / "setups"; }

  // A synced file where `tmpl` puts it.
  fs::path Synced(const FolderTemplate& tmpl, std::string name, std::string season) {
    FilestoreMetadata file{"id-" + name, name, 45, 123, 2, 1, "d", "s", std::nullopt};
    // The season id is 0, so the season comes from the name alone, and an empty name ends up as
    // "Unknown Season".
    FileNamingDataIds ids{123, 45, 0, std::move(season)};
    auto path = FilePath(tmpl, dir_.path(), &sim_, seasons_, ids, name).value();
    fs::create_directories(path.parent_path());
    // The write counts as a success even if just the tag could not be stored; the file would then
    // look like a user's own and stay put.
    EXPECT_TRUE(WriteSyncedFile(path, "synced " + name, EncodeTag(file, ids)));
    return path;
  }

  // Writes no tag, so MoveFiles passes the file over unless a test adds one with WriteTag.
  fs::path Plain(const fs::path& relative, std::string content) {
    auto path = Root() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path;
  }

  Result<void> Move(const FolderTemplate& tmpl, const SimDataLookup* sim) {
    // The request holds plain pointers, which is enough because MoveFiles is done with them when
    // it returns.
    return MoveFiles({dir_.path(), &Kind(FolderId::kSetups), &tmpl, sim, &seasons_, &logger_});
  }

  static FolderTemplate Parse(std::string_view text) {
    return FolderTemplate::Parse(Kind(FolderId::kSetups), text).value();
  }

  base::testing::ScratchDir dir_;
  MapSimData sim_;
  SeasonTable seasons_;
  base::CapturingLogger logger_;
};

std::string Content(const fs::path& path) { return base::ReadFile(path).value_or("<missing>"); }

TEST_F(MoveFilesTest, MovesTaggedFilesAndRemovesEmptiedFolders) {
  auto old_tmpl = Parse("Old/{{.TrackName}}");
  auto a = Synced(old_tmpl, "a.sto", "2026 S1");
  auto b = Synced(old_tmpl, "b.sto", "");
  auto user = Plain("carpath/Old/Track Name/mine.sto", "user's own");
  auto elsewhere = Synced(Parse("Keep/{{.TrackName}}"), "c.sto", "2026 S1");
  // Leaves a folder that sync once used with only an untagged file in it.
  fs::remove(elsewhere);
  Plain("carpath/Keep/Track Name/other.txt", "stays");

  auto new_tmpl = Parse("New/{{.SeasonName}}");
  ASSERT_TRUE(Move(new_tmpl, &sim_));
  EXPECT_EQ(Content(Root() / "carpath/New/2026 S1/a.sto"), "synced a.sto");
  EXPECT_EQ(Content(Root() / "carpath/New/Unknown Season/b.sto"), "synced b.sto");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  // The user's file is never moved, so its folder stays.
  EXPECT_EQ(Content(user), "user's own");
  EXPECT_TRUE(fs::exists(Root() / "carpath/Keep/Track Name/other.txt"));
  EXPECT_TRUE(logger_.Records().empty());

  // Moving everything out empties folders up to, not including, the base.
  fs::remove(user);
  // With an empty template both files go straight into carpath. Moving a.sto removes "New/2026
  // S1", but New still holds "Unknown Season"; moving b.sto then empties that folder and New as
  // well. The climb ends at carpath, which now holds the files.
  ASSERT_TRUE(Move(Parse(""), &sim_));
  EXPECT_TRUE(fs::exists(Root() / "carpath/a.sto"));
  EXPECT_FALSE(fs::exists(Root() / "carpath/New"));
  // Emptied by hand, not by a move: left alone.
  EXPECT_TRUE(fs::is_directory(Root() / "carpath/Old/Track Name"));
  // The same template again changes nothing.
  ASSERT_TRUE(Move(Parse(""), &sim_));
  EXPECT_TRUE(fs::exists(Root() / "carpath/a.sto"));
  EXPECT_TRUE(fs::is_directory(Root()));
}

TEST_F(MoveFilesTest, NeverOverwritesAUsersFile) {
  auto old_tmpl = Parse("Old");
  auto synced = Synced(old_tmpl, "fast.sto", "");
  auto user = Plain("carpath/New/fast.sto", "user's own");
  // The move as a whole still succeeds: a taken target is a problem of one file, so it is logged
  // and the synced file keeps its old place.
  ASSERT_TRUE(Move(Parse("New"), &sim_));
  EXPECT_EQ(Content(user), "user's own");
  EXPECT_EQ(Content(synced), "synced fast.sto");
  EXPECT_EQ(logger_.Find("Failed to move file").size(), 1u);
}

TEST_F(MoveFilesTest, RefusesWithoutSimDataOnlyWhenTaggedFilesExist) {
  ASSERT_TRUE(Move(Parse("New"), nullptr));  // no root yet
  Plain("carpath/Old/mine.sto", "user's own");
  // The root exists now, but no file in it has a tag, so the lack of sim data does not matter.
  ASSERT_TRUE(Move(Parse("New"), nullptr));
  auto synced = Synced(Parse("Old"), "fast.sto", "");
  auto refused = Move(Parse("New"), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kNotOnline));
  EXPECT_EQ(refused.error().message(), "setup sync can't move your files until it's online: try again then");
  EXPECT_TRUE(fs::exists(synced));
}

TEST_F(MoveFilesTest, LogsBadTagsAndUnknownCarsAndGoesOn) {
  auto broken = Plain("carpath/broken.sto", "x");
  // Fails while the tag is decoded.
  ASSERT_TRUE(WriteTag(broken, "not json"));
  auto no_naming = Plain("carpath/no_naming.sto", "x");
  // Decodes, but has no naming data to compute a target from.
  ASSERT_TRUE(WriteTag(no_naming, R"({"fileId":"f","fileType":1})"));
  auto unknown_car = Plain("carpath/unknown.sto", "x");
  // Has naming data, but car 9 is not in the sim data.
  ASSERT_TRUE(WriteTag(unknown_car, R"({"fileId":"f","fileType":1,"namingData":{"carId":9,"trackId":45}})"));
  // Files are walked in name order, so this one comes after broken.sto and before the other two,
  // which shows that the walk goes on past a failure.
  auto good = Synced(Parse(""), "good.sto", "");
  ASSERT_TRUE(Move(Parse("New"), &sim_));
  EXPECT_EQ(logger_.Find("Failed to move file").size(), 3u);
  EXPECT_TRUE(fs::exists(broken));
  EXPECT_TRUE(fs::exists(no_naming));
  EXPECT_TRUE(fs::exists(unknown_car));
  EXPECT_FALSE(fs::exists(good));
  EXPECT_TRUE(fs::exists(Root() / "carpath/New/good.sto"));
}

TEST(RemoveEmptyParents, StopsAtRootAndAtNonEmptyFolders) {
  base::testing::ScratchDir dir;
  auto root = dir.path() / "root";
  fs::create_directories(root / "a/b/c");
  std::ofstream(root / "a/keep.txt") << "x";
  // Removes c and then b, and stops at a because of keep.txt.
  ASSERT_TRUE(RemoveEmptyParents(root / "a/b/c", root));
  EXPECT_FALSE(fs::exists(root / "a/b"));
  EXPECT_TRUE(fs::exists(root / "a/keep.txt"));
  fs::remove(root / "a/keep.txt");
  ASSERT_TRUE(RemoveEmptyParents(root / "a", root));
  EXPECT_FALSE(fs::exists(root / "a"));
  // The root is empty by now and still has to stay.
  EXPECT_TRUE(fs::is_directory(root));
  ASSERT_TRUE(RemoveEmptyParents(root, root));
  // A start at the root or above it does nothing, whatever the folder holds.
  ASSERT_TRUE(RemoveEmptyParents(dir.path(), root));
  EXPECT_TRUE(fs::is_directory(root));
}

}  // namespace
}  // namespace kivo::setupsync
