/*
 * Checks the page copy on scratch folders: building, reuse, replacement after a content change,
 * and the environment override. The expected folder name comes from shell tools, so the digest
 * format is checked by something other than the code under test. The override variable is
 * process-wide, so the tests set and unset it themselves.
 */
#include "pkg/overlays/webroot.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"
#include "pkg/overlays/testing/pages.h"

namespace kivo::overlays {
namespace {

namespace fs = std::filesystem;

// An independent digest: a shell loop into sha256sum.
std::string ShellDigest(const fs::path& root) {
  // LC_ALL=C sorts by byte as the digest does, sed strips the ./ that find puts in front, and
  // printf adds the zero byte after each path.
  const std::string cmd = "cd '" + root.string() +
                          "' && find . -type f ! -name '.*' | sed 's|^\\./||' | LC_ALL=C sort | "
                          "while IFS= read -r p; do printf '%s\\0' \"$p\"; cat \"$p\"; done | sha256sum | cut -c1-16";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  char out[32] = {};
  // The sixteen digits and the newline from cut fit in the buffer; only the digits are returned.
  EXPECT_NE(std::fgets(out, sizeof out, pipe), nullptr);
  ::pclose(pipe);
  return std::string(out, 16);
}

TEST(WebRoot, CopiesOnceAndRemovesOthers) {
  ::unsetenv("KIVO_OVERLAY_WEB_ROOT");
  base::testing::ScratchDir src, cache;
  testing::WritePages(src.path());
  // Neither dot-file may reach the copy or the digest. The two entries in the cache stand for an
  // interrupted build and a stray file, both due for removal.
  testing::WriteText(src.path() / ".gitkeep", "");
  testing::WriteText(src.path() / "widgets/live-delta/.hidden", "x");
  testing::WriteText(cache.path() / "overlay-web/0123456789abcdef.tmp/junk", "x");
  testing::WriteText(cache.path() / "overlay-web/stray", "x");
  auto tree = base::NewFolderTree(src.path());

  auto first = PrepareWebRoot(*tree, cache.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Folder.filename().string(), ShellDigest(src.path()));
  EXPECT_TRUE(fs::is_regular_file(first->Folder / ".complete"));
  EXPECT_FALSE(fs::exists(first->Folder / ".gitkeep"));
  EXPECT_FALSE(fs::exists(first->Folder / "widgets/live-delta/.hidden"));
  EXPECT_EQ(testing::ReadText(first->Folder / "stage/index.html"), "<!doctype html>");
  EXPECT_EQ(fs::status(first->Folder / "stage/index.html").permissions() & fs::perms::all, fs::perms(0644));
  // Only the new copy is left in the web folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.path() / "overlay-web"), fs::directory_iterator()), 1);
  ASSERT_TRUE(first->Files->Read("widgets/pedal-trace/manifest.json"));

  // Reused: a file changed in the copy stays as it is.
  testing::WriteText(first->Folder / "stage/index.html", "changed");
  auto again = PrepareWebRoot(*tree, cache.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Folder, first->Folder);
  EXPECT_EQ(testing::ReadText(again->Folder / "stage/index.html"), "changed");

  // A new build gets a new folder and the old one goes.
  testing::WriteText(src.path() / "stage/main.js", "1");
  auto next = PrepareWebRoot(*tree, cache.path());
  ASSERT_TRUE(next);
  EXPECT_NE(next->Folder, first->Folder);
  EXPECT_FALSE(fs::exists(first->Folder));
}

TEST(WebRoot, OverrideTouchesNothing) {
  base::testing::ScratchDir src, cache;
  // A normal run would remove this file, so its survival shows that the override returns before
  // any clean-up.
  testing::WriteText(cache.path() / "overlay-web/stray", "x");
  ::setenv("KIVO_OVERLAY_WEB_ROOT", src.path().c_str(), 1);
  auto root = PrepareWebRoot(*base::NewFolderTree(src.path()), cache.path());
  ::unsetenv("KIVO_OVERLAY_WEB_ROOT");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Folder, src.path());
  EXPECT_TRUE(fs::exists(cache.path() / "overlay-web/stray"));
}

}  // namespace
}  // namespace kivo::overlays
