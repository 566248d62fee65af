// Finding the overlay host: beside the program, or a development build's
// output up the program's folders, and every host another user could have
// put or changed there refused with why. Another user's files are made with
// chown, which needs root: without it the test fails.
#include "pkg/overlays/host_exe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"
#include "pkg/overlays/service.h"
#include "pkg/overlays/testing/pages.h"

namespace kivo::overlays {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

// A tree as a clone under a shared folder has it: the program in
// <root>/clone/build/bin, and a development build's host below <root>, where
// the walk up the program's folders finds it.
class HostTree {
 public:
  HostTree() {
    ::unsetenv("KIVO_OVERLAY_HOST");
    Folder(program_);
    for (const fs::path& folder :
         {built_.parent_path().parent_path().parent_path(), built_.parent_path().parent_path(), built_.parent_path()}) {
      Folder(folder);
    }
    Executable(built_);
  }

  const fs::path& program() const { return program_; }
  const fs::path& built() const { return built_; }
  const fs::path& root() const { return root_; }

  static void Folder(const fs::path& path) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms(0755));
  }
  static void Executable(const fs::path& path) {
    testing::WriteText(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms(0755));
  }
  static void GiveAway(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path; }

 private:
  base::testing::ScratchDir scratch_{"kivo-host-exe"};
  // Its real path, as a link's target is named.
  fs::path root_ = fs::canonical(scratch_.path());
  fs::path program_ = root_ / "clone" / "build" / "bin";
  fs::path built_ = root_ / "overlay-host" / "build" / "Release" / kHostProgram;
};

TEST(FindHostExe, ADevelopmentBuildFindsItsOwnHostUpItsFolders) {
  HostTree tree;
  auto found = FindHostExe(tree.program(), true);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, tree.built());
  auto release = FindHostExe(tree.program(), false);
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().message(), kHostNotInstalled);
}

// The build's link beside the program leads to the host it built: the file
// that runs is the link's target, checked as the link's folder is.
TEST(FindHostExe, TheLinkBesideTheProgramLeadsToATrustedHost) {
  HostTree tree;
  const fs::path beside = tree.program() / "overlay" / kHostProgram;
  HostTree::Folder(beside.parent_path());
  fs::create_symlink(fs::relative(tree.built(), beside.parent_path()), beside);
  auto found = FindHostExe(tree.program(), false);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, tree.built());

  fs::permissions(tree.built().parent_path(), fs::perms(0775));
  auto refused = FindHostExe(tree.program(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not starting the overlay host " + beside.string() + ": " +
                                           tree.built().parent_path().string() + " can be changed by other users");
}

TEST(FindHostExe, AHostAnotherUserCouldHavePutThereIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const HostTree&)> plant;
    // The path the refusal names, from the tree's root, and why.
    fs::path names;
    std::string why;
  };
  const fs::path release = fs::path("overlay-host") / "build" / "Release";
  const fs::path host = release / kHostProgram;
  const std::vector<Case> cases = {
      {"the file is another user's", [](const HostTree& t) { HostTree::GiveAway(t.built()); }, host,
       "belongs to another user"},
      {"a folder of it is another user's", [](const HostTree& t) { HostTree::GiveAway(t.root() / "overlay-host"); },
       "overlay-host", "belongs to another user"},
      {"the file is group-writable", [](const HostTree& t) { fs::permissions(t.built(), fs::perms(0775)); }, host,
       "can be changed by other users"},
      {"the folder it is found in is group-writable",
       [](const HostTree& t) { fs::permissions(t.root(), fs::perms(0775)); }, "", "can be changed by other users"},
      {"a folder of it is world-writable",
       [](const HostTree& t) { fs::permissions(t.root() / "overlay-host/build", fs::perms(01777)); },
       "overlay-host/build", "can be changed by other users"},
      {"a folder of it is a link",
       [&](const HostTree& t) {
         fs::rename(t.root() / release, t.root() / "elsewhere");
         fs::create_directory_symlink(t.root() / "elsewhere", t.root() / release);
       },
       release, "is not a folder"},
      {"the file links to another user's",
       [](const HostTree& t) {
         HostTree::Executable(t.root() / "theirs");
         HostTree::GiveAway(t.root() / "theirs");
         fs::remove(t.built());
         fs::create_symlink(t.root() / "theirs", t.built());
       },
       "theirs", "belongs to another user"},
      {"the file links into a folder others can write",
       [](const HostTree& t) {
         fs::create_directory(t.root() / "shared");
         fs::permissions(t.root() / "shared", fs::perms(0777));
         HostTree::Executable(t.root() / "shared/host");
         fs::remove(t.built());
         fs::create_symlink(t.root() / "shared/host", t.built());
       },
       "shared", "can be changed by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostTree tree;
    c.plant(tree);
    if (::testing::Test::HasFatalFailure()) return;
    auto found = FindHostExe(tree.program(), true);
    ASSERT_FALSE(found) << *found;
    EXPECT_EQ(found.error().message(), "not starting the overlay host " + tree.built().string() + ": " +
                                           (c.names.empty() ? tree.root() : tree.root() / c.names).string() + " " +
                                           c.why);
  }
}

// The refusal is the overlays' problem, in the log and in the state the page shows.
TEST(FindHostExe, TheServiceLogsWhyItRefusedTheHost) {
  HostTree tree;
  HostTree::GiveAway(tree.built());
  base::testing::ScratchDir pages, cache;
  testing::WritePages(pages.path());
  auto logger = std::make_shared<base::CapturingLogger>();
  Options options;
  options.Hub = live::NewHub();
  options.Logger = logger;
  options.WebFiles = base::NewFolderTree(pages.path());
  options.CacheDir = options.LogDir = cache.path();
  options.ProgramDir = tree.program();
  options.Dev = true;
  auto service = Service::New(std::move(options));
  ASSERT_TRUE(service) << service.error().message();
  const std::string why = "not starting the overlay host " + tree.built().string() + ": " + tree.built().string() +
                          " belongs to another user";
  const auto logged = logger->Find("Overlays unavailable");
  ASSERT_EQ(logged.size(), 1u) << logger->AllText();
  EXPECT_EQ(base::ToText(*base::FindAttr(logged[0], "reason")), why);
  (*service)->Start();
  auto state = (*service)->GetState();
  (*service)->Stop();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->Problem, why);
}

}  // namespace
}  // namespace kivo::overlays
