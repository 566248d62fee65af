/*
 * Checks which base URLs Manager::Parse accepts, how the per-service methods join paths onto them,
 * and how CleanPath reduces a path. Make supplies a Manager with five different bases, so a joined
 * URL shows which base it came from. The refusal test goes to Parse directly, because it needs the
 * error.
 */
#include "pkg/domains/manager.h"

#include <gtest/gtest.h>

namespace kivo::domains {
namespace {

Manager Make() {
  auto m = Manager::Parse({"https://auth.example.test", "https://user.example.test", "https://member.example.test:8443",
                           "https://simdata.example.test", "https://127.0.0.1:47805"});
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return *m;
}

// Auth stands for all five services here, since each of them goes through the same Join. The cases
// cover a leading slash that makes no difference, a final slash that is kept, and ".." beyond the
// root, which is dropped: "../../x" ends as "/x".
TEST(ManagerTest, JoinsAndCleansPaths) {
  Manager m = Make();
  struct Case {
    std::string_view path;
    std::string want;
  };
  for (const Case& c : {
           Case{"auth/oauth/token", "https://auth.example.test/auth/oauth/token"},
           Case{"/auth/oauth/token", "https://auth.example.test/auth/oauth/token"},
           Case{"", "https://auth.example.test"},
           Case{"/", "https://auth.example.test/"},
           Case{"projects/kivo-desktop-app/channels/", "https://auth.example.test/projects/kivo-desktop-app/channels/"},
           Case{"a//b/./c", "https://auth.example.test/a/b/c"},
           Case{"../../x", "https://auth.example.test/x"},
           Case{"a/../../b/", "https://auth.example.test/b/"},
           Case{"a/b/..", "https://auth.example.test/a"},
           Case{"files/kivo-updater-app_1.2.exe", "https://auth.example.test/files/kivo-updater-app_1.2.exe"},
       }) {
    EXPECT_EQ(m.Auth(c.path), c.want) << c.path;
  }
}

TEST(ManagerTest, EachServiceHasItsOwnBase) {
  Manager m = Make();
  EXPECT_EQ(m.User("account/is-admin"), "https://user.example.test/account/is-admin");
  // The explicit port of the base must survive parsing.
  EXPECT_EQ(m.Membership("member/x"), "https://member.example.test:8443/member/x");
  EXPECT_EQ(m.Simdata("track-layouts"), "https://simdata.example.test/track-layouts");
  EXPECT_EQ(m.SimdataFunc()("/id-lookup"), "https://simdata.example.test/id-lookup");
  EXPECT_EQ(m.Updates("projects/kivo-desktop-app/latest-versions"),
            "https://127.0.0.1:47805/projects/kivo-desktop-app/latest-versions");
}

// Only the sim-data URL is bad and the other four are valid, so the error must name "sim-data".
// This also shows that Parse goes on past the good URLs before it.
TEST(ManagerTest, RefusesBasesThatAreNotPlainHosts) {
  for (std::string_view bad : {"", "auth.example.test", "ftp://auth.example.test", "https://auth.example.test/",
                               "https://auth.example.test/v1", "https://auth.example.test?x=1",
                               "https://user:pw@auth.example.test", "https://auth.example.test#f"}) {
    BaseUrls urls{"https://a.test", "https://b.test", "https://c.test", "https://d.test", "https://e.test"};
    urls.simdata = std::string(bad);
    auto m = Manager::Parse(urls);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_TRUE(m.error().message().starts_with("sim-data base URL")) << m.error().message();
  }
}

// A base URL in the build configuration that does not parse fails here, before it can make New
// exit with status 2 at start-up.
TEST(ManagerTest, BuiltInUrlsParse) { EXPECT_TRUE(Manager::Parse(BuiltInUrls()).has_value()); }

TEST(CleanPathTest, MatchesRootedCleaning) {
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("//"), "/");
  // There is no segment for ".." to remove, so the root stays.
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath("/a/./b/../c//"), "/a/c");
}

}  // namespace
}  // namespace kivo::domains
