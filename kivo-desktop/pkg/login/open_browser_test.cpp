#include "pkg/login/open_browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace kivo::login {
namespace {

using namespace std::chrono_literals;

class OpenInBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("open-browser-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Records its arguments one per line, its descriptors and ignored signals,
    // then stays (at most 30 s) until told to go, as xdg-open does while a
    // browser it started in the foreground runs.
    std::ofstream(dir_ / "opener")
        << "#!/bin/sh\necho $$ > \"$0.pid\"\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
           "ls /proc/$$/fd > \"$0.fds\"\n"
           "while read -r name mask; do case $name in SigIgn:) echo $name $mask;; esac; done\\\n"
           "  < /proc/$$/status > \"$0.sig\"\n"
           "i=0; while [ -n \"$OPENER_STAYS\" ] && [ ! -e \"$0.go\" ] && [ $i -lt 600 ]; do\n"
           "  sleep 0.05; i=$((i+1)); done\n"
           "exit \"${OPENER_EXIT:-0}\"\n";
    std::filesystem::permissions(dir_ / "opener", std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    std::ofstream(dir_ / "opener.go") << "";
    if (ended_.valid()) ended_.wait_for(30s);
    ::unsetenv("OPENER_STAYS");
    ::unsetenv("OPENER_EXIT");
    std::filesystem::remove_all(dir_);
  }

  // Opens through the recording opener; ended_ becomes ready once it exited.
  Result<void> Open(const std::string& url) {
    auto exited = std::make_shared<std::promise<Result<void>>>();
    ended_ = exited->get_future().share();
    return browser_.Open(
        url, [exited](Result<void> r) { exited->set_value(std::move(r)); }, Opener());
  }
  std::string Opener() const { return (dir_ / "opener").string(); }

  Result<void> Ended() {
    if (ended_.wait_for(30s) != std::future_status::ready) return Fail("the opener did not end within 30 s");
    return ended_.get();
  }

  std::string Read(const std::string& name) {
    std::stringstream text;
    text << std::ifstream(dir_ / name).rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  std::shared_future<Result<void>> ended_;
  BrowserOpener browser_;
};

TEST_F(OpenInBrowserTest, PassesTheAddressAsOneArgumentAndNothingElse) {
  // A descriptor this process holds without close-on-exec and an ignored
  // signal: neither reaches the browser.
  int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 3);
  auto* previous = ::signal(SIGUSR2, SIG_IGN);

  std::string url = "https://auth.example.test/auth/oauth/authorize?client_id=kivo-desktop&state=a;b $(x)'\"";
  auto opened = Open(url);
  ::signal(SIGUSR2, previous);
  ::close(held);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto ended = Ended();
  ASSERT_TRUE(ended.has_value()) << ended.error().message();

  EXPECT_EQ(Read("opener.args"), url + "\n");
  std::istringstream fds(Read("opener.fds"));
  for (std::string fd; fds >> fd;) EXPECT_NE(fd, std::to_string(held));
  std::istringstream sig(Read("opener.sig"));
  std::string name;
  std::string ignored;
  ASSERT_TRUE(sig >> name >> ignored) << Read("opener.sig");
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGUSR2 - 1)), 0u);
}

TEST_F(OpenInBrowserTest, ReturnsWhileTheOpenerRunsAndReapsItAfter) {
  ::setenv("OPENER_STAYS", "1", 1);
  auto opened = std::async(std::launch::async, [&] { return Open("https://x.test"); });
  ASSERT_EQ(opened.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(opened.get().has_value());
  EXPECT_EQ(ended_.wait_for(200ms), std::future_status::timeout);

  std::ofstream(dir_ / "opener.go") << "";
  ASSERT_TRUE(Ended().has_value());
  pid_t pid = std::stoi(Read("opener.pid"));
  // Reaped, not a zombie: the process is gone.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(OpenInBrowserTest, ReportsAnOpenerThatFailsOrIsMissing) {
  ::setenv("OPENER_EXIT", "3", 1);
  ASSERT_TRUE(Open("https://x.test").has_value());
  auto ended = Ended();
  ASSERT_FALSE(ended.has_value());
  EXPECT_NE(ended.error().message().find("failed with status 3"), std::string::npos) << ended.error().message();

  auto missing = browser_.Open("https://x.test", {}, (dir_ / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("starting"), std::string::npos);
}

// Openers that stay (each runs the user's browser in the foreground) count
// against the bound for their first seconds only: after them the next links,
// and the sign-in, open; every opener is still reaped, and one that returns
// gives its place back at once.
TEST_F(OpenInBrowserTest, OpenersThatStayOpenStopCountingAfterAFewSeconds) {
  ::setenv("OPENER_STAYS", "1", 1);
  base::FakeClock clock;
  std::atomic<std::size_t> reaped = 0;
  BrowserOpener pool(clock);
  auto open = [&] {
    return pool.Open(
        "https://x.test", [&](Result<void>) { ++reaped; }, Opener());
  };
  for (std::size_t i = 0; i < BrowserOpener::kMaxRunning; ++i) ASSERT_TRUE(open().has_value()) << i;
  auto refused = open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "too many browser openers are still running");
  clock.Advance(BrowserOpener::kCountedFor - 1ms);
  EXPECT_FALSE(open().has_value());

  clock.Advance(1ms);
  for (std::size_t i = 0; i < BrowserOpener::kMaxRunning; ++i) ASSERT_TRUE(open().has_value()) << i;
  EXPECT_FALSE(open().has_value()) << "the new openers count";
  EXPECT_EQ(reaped.load(), 0u);

  std::ofstream(dir_ / "opener.go") << "";
  auto reaped_by_now = [&](std::size_t n) {
    for (int i = 0; i < 3000 && reaped.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return reaped.load();
  };
  const std::size_t round = BrowserOpener::kMaxRunning;
  ASSERT_EQ(reaped_by_now(2 * round), 2 * round);
  // Each returns at once now and gives its place back: two full rounds open.
  for (std::size_t n = 3; n <= 4; ++n) {
    for (std::size_t i = 0; i < round; ++i) ASSERT_TRUE(open().has_value()) << n << " " << i;
    ASSERT_EQ(reaped_by_now(n * round), n * round);
  }
}

// At shutdown the opener may still run the browser: the owner stops waiting
// for it at once, tells nothing, and leaves it running.
TEST_F(OpenInBrowserTest, DestroyingTheOwnerEndsTheWaitForARunningOpener) {
  ::setenv("OPENER_STAYS", "1", 1);
  auto owner = std::make_unique<BrowserOpener>();
  std::atomic<bool> told = false;
  ASSERT_TRUE(owner
                  ->Open(
                      "https://x.test", [&](Result<void>) { told = true; }, Opener())
                  .has_value());
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ / "opener.sig"); ++i) std::this_thread::sleep_for(10ms);
  pid_t pid = std::stoi(Read("opener.pid"));

  auto destroyed = std::async(std::launch::async, [&] { owner.reset(); });
  bool ended_first = destroyed.wait_for(10s) == std::future_status::ready;
  bool left_running = ::kill(pid, 0) == 0;
  std::ofstream(dir_ / "opener.go") << "";
  ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready) << "the owner never ended";
  EXPECT_TRUE(ended_first) << "the owner waited for the opener";
  EXPECT_TRUE(left_running);
  EXPECT_FALSE(told);
  // Still this process's child: reaped here, within the opener's own 30 s.
  if (ended_first) {
    EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
  }
}

}  // namespace
}  // namespace kivo::login
