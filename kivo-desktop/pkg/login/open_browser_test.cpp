#include "pkg/login/open_browser.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kivo::login {
namespace {

class OpenInBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("open-browser-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Records its arguments one per line, and the descriptors it was given.
    std::ofstream(dir_ / "opener") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                                      "ls /proc/$$/fd > \"$0.fds\"\nexit \"${OPENER_EXIT:-0}\"\n";
    std::filesystem::permissions(dir_ / "opener", std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Read(const std::string& name) {
    std::stringstream text;
    text << std::ifstream(dir_ / name).rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
};

TEST_F(OpenInBrowserTest, PassesTheAddressAsOneArgument) {
  // A descriptor this process holds without close-on-exec.
  int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 3);
  std::string url = "https://auth.example.test/auth/oauth/authorize?client_id=kivo-desktop&state=a;b $(x)'\"";
  auto opened = OpenInBrowser(url, (dir_ / "opener").string());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(Read("opener.args"), url + "\n");
  std::istringstream fds(Read("opener.fds"));
  for (std::string fd; fds >> fd;) EXPECT_NE(fd, std::to_string(held));
  ::close(held);
}

TEST_F(OpenInBrowserTest, ReportsAnOpenerThatFailsOrIsMissing) {
  ::setenv("OPENER_EXIT", "3", 1);
  auto failed = OpenInBrowser("https://x.test", (dir_ / "opener").string());
  ::unsetenv("OPENER_EXIT");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("failed with status 3"), std::string::npos);
  EXPECT_FALSE(OpenInBrowser("https://x.test", (dir_ / "missing").string()).has_value());
}

}  // namespace
}  // namespace kivo::login
