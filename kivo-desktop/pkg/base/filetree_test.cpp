/*
 * Runs the same checks against a folder tree and an embedded tree over one sample folder, so a
 * difference between the two shows as a failure. The later tests run the CMake script that
 * generates the embedded table: they look at its text, at the times of its outputs and at whether
 * the assembly builds. Those tests need a shell that finds cmake and cc, and they keep their files
 * in a temporary folder named by process id.
 */
#include "pkg/base/filetree.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>

#include "embed_sample.h"
#include "pkg/base/file.h"

namespace kivo::base {
namespace {

namespace fs = std::filesystem;

const fs::path kSampleDir = fs::path(KIVO_SOURCE_DIR) / "kivo-desktop/pkg/base/testdata/embed-sample";

using Walked = std::vector<std::pair<std::string, bool>>;

// The callback accepts everything, so a failure can only come from the tree's own listing. The
// check is not fatal; the caller then gets the entries seen so far.
Walked WalkAll(const FileTree& tree) {
  Walked walked;
  auto ok = tree.Walk([&](const std::string& path, bool isDir) -> Result<void> {
    walked.emplace_back(path, isDir);
    return {};
  });
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  return walked;
}

class FileTreeTest : public ::testing::Test {
 protected:
  // The comparisons hold only while both sides have the same files, so a change to the sample
  // folder has to reach the embedded table as well.
  std::unique_ptr<FileTree> folder_ = NewFolderTree(kSampleDir);
  std::unique_ptr<FileTree> embedded_ = NewEmbeddedTree(EmbeddedFiles_sample());
};

TEST_F(FileTreeTest, WalkOrderIsSortedDepthFirst) {
  // Uppercase sorts before lowercase in byte order, hence README.txt first. Siblings are ordered
  // by name, not by full path: "clock" comes before "clock-face.txt", and so does its whole
  // subtree.
  const Walked expected = {
      {"README.txt", false},
      {"stage", true},
      {"stage/index.html", false},
      {"widgets", true},
      {"widgets/clock", true},
      {"widgets/clock/assets", true},
      {"widgets/clock/assets/logo.bin", false},
      {"widgets/clock/empty.txt", false},
      {"widgets/clock/main.js", false},
      {"widgets/clock/manifest.json", false},
      {"widgets/clock-face.txt", false},
  };
  EXPECT_EQ(WalkAll(*folder_), expected);
  EXPECT_EQ(WalkAll(*embedded_), expected);
}

TEST_F(FileTreeTest, EmbeddedMatchesFolderEverywhere) {
  // The walk is driven from the folder side. A file found only in the embedded tree still fails
  // the test, because the listings of the walked folders and of the root must be equal.
  for (const auto& [path, isDir] : WalkAll(*folder_)) {
    if (isDir) {
      auto a = folder_->List(path);
      auto b = embedded_->List(path);
      ASSERT_TRUE(a.has_value() && b.has_value()) << path;
      EXPECT_EQ(*a, *b) << path;
    } else {
      auto a = folder_->Read(path);
      auto b = embedded_->Read(path);
      ASSERT_TRUE(a.has_value() && b.has_value()) << path;
      EXPECT_EQ(*a, *b) << path;
      EXPECT_EQ(*b, ReadFile(kSampleDir / path).value()) << path;
    }
  }
  EXPECT_EQ(folder_->List("").value(), embedded_->List(".").value());
  auto logo = embedded_->Read("widgets/clock/assets/logo.bin").value();
  // A zero first byte would end a C string, so the full 770 bytes show that the size, not a
  // terminator, sets the length.
  EXPECT_EQ(logo.size(), 770u);
  EXPECT_EQ(logo[0], '\0');
  EXPECT_EQ(embedded_->Read("widgets/clock/empty.txt").value(), "");
}

TEST_F(FileTreeTest, ListGivesSizesAndKinds) {
  const std::vector<DirEntry> expected = {
      {"assets", true, 0}, {"empty.txt", false, 0}, {"main.js", false, 20}, {"manifest.json", false, 17}};
  EXPECT_EQ(folder_->List("widgets/clock").value(), expected);
  EXPECT_EQ(embedded_->List("widgets/clock").value(), expected);
}

TEST_F(FileTreeTest, SubTreesMatch) {
  for (const FileTree* tree : {folder_.get(), embedded_.get()}) {
    auto sub = tree->Sub("widgets/clock");
    ASSERT_TRUE(sub.has_value()) << sub.error().message();
    // Paths are relative to the new root, "main.js" rather than "widgets/clock/main.js".
    EXPECT_EQ(WalkAll(**sub), (Walked{{"assets", true},
                                      {"assets/logo.bin", false},
                                      {"empty.txt", false},
                                      {"main.js", false},
                                      {"manifest.json", false}}));
    EXPECT_EQ((*sub)->Read("main.js").value(), "export const x = 1;\n");
    auto subsub = (*sub)->Sub("assets");
    ASSERT_TRUE(subsub.has_value());
    EXPECT_EQ((*subsub)->List("").value().size(), 1u);
    EXPECT_EQ(WalkAll(*tree->Sub(".").value()), WalkAll(*tree));
  }
}

TEST_F(FileTreeTest, RejectsPathsLeavingTheTree) {
  // The cases cover parent steps, absolute paths, "." elements and the empty elements made by
  // trailing or doubled slashes. "stage/../README.txt" would land inside the tree but is refused
  // all the same, as ".." is not resolved.
  for (std::string_view bad : {"..", "../base", "/etc/passwd", "/", "stage/", "stage//index.html", "./stage",
                               "stage/./index.html", "stage/../README.txt", "widgets/.."}) {
    EXPECT_FALSE(ValidTreePath(bad)) << bad;
    for (const FileTree* tree : {folder_.get(), embedded_.get()}) {
      EXPECT_FALSE(tree->Read(bad).has_value()) << bad;
      EXPECT_FALSE(tree->List(bad).has_value()) << bad;
      EXPECT_FALSE(tree->Sub(bad).has_value()) << bad;
    }
  }
  EXPECT_TRUE(ValidTreePath(""));
  EXPECT_TRUE(ValidTreePath("."));
  EXPECT_TRUE(ValidTreePath("a/b..c/.hidden"));
}

TEST_F(FileTreeTest, MissingAndWrongKindFail) {
  for (const FileTree* tree : {folder_.get(), embedded_.get()}) {
    auto missing = tree->Read("stage/missing.html");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(Is(missing.error(), kNotFound)) << missing.error().message();
    EXPECT_TRUE(Is(tree->List("nowhere").error(), kNotFound));
    EXPECT_TRUE(Is(tree->Sub("nowhere").error(), kNotFound));
    // These entries exist but are the wrong kind, so a failure is required without asking for
    // kNotFound.
    EXPECT_FALSE(tree->Read("stage").has_value());
    EXPECT_FALSE(tree->Read("").has_value());
    EXPECT_FALSE(tree->List("README.txt").has_value());
    EXPECT_FALSE(tree->Sub("README.txt").has_value());
  }
}

TEST_F(FileTreeTest, WalkStopsAtFirstError) {
  for (const FileTree* tree : {folder_.get(), embedded_.get()}) {
    int calls = 0;
    auto result = tree->Walk([&](const std::string& path, bool) -> Result<void> {
      ++calls;
      if (path == "stage/index.html") return Fail("stop here");
      return {};
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "stop here");
    // README.txt, stage and stage/index.html make three calls; widgets is not reached, and the
    // error comes back unchanged.
    EXPECT_EQ(calls, 3);
  }
}

TEST(EmbeddedTreeTest, EmptyTable) {
  auto tree = NewEmbeddedTree({});
  EXPECT_TRUE(tree->List("").value().empty());
  EXPECT_TRUE(WalkAll(*tree).empty());
}

// The generator must leave unchanged outputs alone (so nothing rebuilds) and
// change the assembly when only a file's content changes.
TEST(GenerateEmbedTest, RewritesOnlyOnChange) {
  const fs::path work = fs::temp_directory_path() / ("kivo-embed-test-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "in" / "sub");
  ASSERT_TRUE(WriteFileAtomic(work / "in" / "sub" / "a.txt", "aaaa", "a.tmp").has_value());
  const std::string command =
      "cmake -DDIR=" + (work / "in").string() + " -DNAME=t -DOUT=" + (work / "embed_t").string() +
      " -DSTAMP=" + (work / "embed_t.stamp").string() + " -P " KIVO_SOURCE_DIR "/cmake/GenerateEmbed.cmake";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string firstAsm = ReadFile(work / "embed_t.S").value();
  EXPECT_NE(firstAsm.find(".incbin"), std::string::npos);
  EXPECT_NE(firstAsm.find(".note.GNU-stack"), std::string::npos);
  EXPECT_NE(ReadFile(work / "embed_t.cpp").value().find("{\"sub/a.txt\", kivo_embed_t_0, 4u}"), std::string::npos);

  // Backdating by a day makes a rewrite visible however coarse the file times are.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const char* out : {"embed_t.S", "embed_t.cpp", "embed_t.h"}) fs::last_write_time(work / out, old);
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const char* out : {"embed_t.S", "embed_t.cpp", "embed_t.h"})
    EXPECT_EQ(fs::last_write_time(work / out), old) << out;

  // Four bytes replace four, so the size in the table stays 4u and embed_t.cpp must keep its old
  // time, while the assembly has to change for a rebuild to pick up the new bytes.
  ASSERT_TRUE(WriteFileAtomic(work / "in" / "sub" / "a.txt", "bbbb", "a.tmp").has_value());
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_NE(ReadFile(work / "embed_t.S").value(), firstAsm);
  EXPECT_EQ(fs::last_write_time(work / "embed_t.cpp"), old);
  fs::remove_all(work);
}

// A quote cannot appear inside single quotes, so it closes them, adds an escaped quote and opens
// them again: it's becomes 'it'\''s'.
std::string ShellQuote(const fs::path& path) {
  std::string quoted = "'";
  for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int Generate(const fs::path& dir, const fs::path& out) {
  const std::string command = "cmake -DDIR=" + ShellQuote(dir) + " -DNAME=t -DOUT=" + ShellQuote(out) +
                              " -DSTAMP=" + ShellQuote(out.string() + ".stamp") +
                              " -P " KIVO_SOURCE_DIR "/cmake/GenerateEmbed.cmake";
  return std::system(command.c_str());
}

// The .incbin lines read the source files now, not when the table was generated. Error output is
// discarded since one call is meant to fail.
int Assemble(const fs::path& source) {
  const std::string command =
      "cc -c " + ShellQuote(source) + " -o " + ShellQuote(source.string() + ".o") + " 2>/dev/null";
  return std::system(command.c_str());
}

// Spaces and glob characters in the folder's path, an empty file and an empty
// folder; and a file that shrinks after it was listed must not assemble into
// fewer bytes than the table claims.
TEST(GenerateEmbedTest, AwkwardPathsEmptyEntriesAndFilesThatChange) {
  // Unquoted, the spaces would split an argument and the brackets would act as a glob pattern.
  const fs::path work = fs::temp_directory_path() / ("kivo embed [x] " + std::to_string(::getpid()));
  fs::remove_all(work);
  const fs::path in = work / "in dir";
  fs::create_directories(in / "sub dir");
  fs::create_directories(in / "empty folder");
  ASSERT_TRUE(WriteFileAtomic(in / "sub dir" / "a b.txt", "hello", "a.tmp").has_value());
  ASSERT_TRUE(WriteFileAtomic(in / "zero.txt", "", "z.tmp").has_value());

  ASSERT_EQ(Generate(in, work / "embed_t"), 0);
  const std::string table = ReadFile(work / "embed_t.cpp").value();
  EXPECT_NE(table.find("{\"sub dir/a b.txt\", kivo_embed_t_0, 5u}"), std::string::npos) << table;
  EXPECT_NE(table.find("{\"zero.txt\", kivo_embed_t_1, 0u}"), std::string::npos) << table;
  EXPECT_EQ(table.find("empty folder"), std::string::npos);
  EXPECT_EQ(Assemble(work / "embed_t.S"), 0);

  // The table still claims 5 bytes and the file now holds 2; nothing is generated again in
  // between.
  ASSERT_TRUE(WriteFileAtomic(in / "sub dir" / "a b.txt", "hi", "a.tmp").has_value());
  EXPECT_NE(Assemble(work / "embed_t.S"), 0) << "a shrunken file must not assemble with the old size";

  // With no files the generator still has to give a table function that returns nothing and
  // assembly that builds.
  const fs::path empty = work / "nothing";
  fs::create_directories(empty);
  ASSERT_EQ(Generate(empty, work / "embed_e"), 0);
  EXPECT_NE(ReadFile(work / "embed_e.cpp").value().find("return {};"), std::string::npos);
  EXPECT_EQ(Assemble(work / "embed_e.S"), 0);
  fs::remove_all(work);
}

}  // namespace
}  // namespace kivo::base
