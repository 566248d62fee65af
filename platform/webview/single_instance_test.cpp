// The hand-over between launches: sealing, the lock, the socket and what is ignored.
#include "webview/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "pkg/base/mutex.h"
#include "pkg/base/testing/child_process.h"
#include "pkg/base/testing/scratch_dir.h"

namespace kivo::webview {
namespace {

using namespace std::chrono_literals;

std::array<std::uint8_t, 32> Key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key;
  key.fill(fill);
  return key;
}

TEST(SealTest, OpensOnlyWithTheSameKeyAndId) {
  std::string sealed = Seal(Key(1), "app", "hello");
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(Open(Key(1), "app", sealed).value_or(""), "hello");
  EXPECT_FALSE(Open(Key(2), "app", sealed));
  EXPECT_FALSE(Open(Key(1), "other", sealed));
  std::string tampered = sealed;
  tampered[14] ^= 1;
  EXPECT_FALSE(Open(Key(1), "app", tampered));
  EXPECT_FALSE(Open(Key(1), "app", "short"));
  EXPECT_NE(Seal(Key(1), "app", "hello"), sealed) << "every message has its own nonce";
}

class Received {
 public:
  void Add(SecondInstanceData data) {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(data));
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return got_.size() >= n; });
  }
  std::vector<SecondInstanceData> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<SecondInstanceData> got_;
};

void SendRaw(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (connected) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::close(fd);
  ASSERT_TRUE(connected) << path;
}

TEST(SingleInstanceTest, ALaterLaunchHandsOverAndForeignMessagesAreIgnored) {
  base::testing::ScratchDir dir;
  Received received;
  auto first = SingleInstance::Acquire({"kivo-test", Key(7), dir.path(), [&](auto d) {
                                          received.Add(d);
                                          return HandOver::kBroughtToFront;
                                        }});
  ASSERT_TRUE(first) << first.error().message();

  SendRaw(dir.path() / "kivo-test.sock", "not sealed at all");
  SendRaw(dir.path() / "kivo-test.sock", Seal(Key(8), "kivo-test", EncodeSecondInstance({{"x"}, "/wrong"})));

  auto second = SingleInstance::Acquire({"kivo-test", Key(7), dir.path(), nullptr});
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kAnotherInstance));
  auto handed = HandOverTo(dir.path(), "kivo-test", Key(7), {{"--a"}, "/somewhere"});
  ASSERT_TRUE(handed) << handed.error().message();
  EXPECT_EQ(*handed, HandOver::kBroughtToFront);
  ASSERT_TRUE(received.WaitFor(1));
  auto got = received.Got();
  ASSERT_EQ(got.size(), 1u) << "only the message sealed under the build's key counts";
  EXPECT_EQ(got[0].working_dir, "/somewhere");
  EXPECT_EQ(got[0].args, std::vector<std::string>{"--a"});

  first->reset();
  auto again = SingleInstance::Acquire({"kivo-test", Key(7), dir.path(), nullptr});
  EXPECT_TRUE(again) << "the lock goes with its holder";
}

// The launch says what the running instance did with it, and only that: a
// window left hidden in the tray is not said to be brought to the front.
TEST(SingleInstanceTest, TheLaunchSaysWhatTheRunningInstanceDid) {
  struct Case {
    HandOver did;
    std::string line;
  };
  const Case cases[] = {
      {HandOver::kBroughtToFront, "Kivo Desktop is already running: its window was brought to the front"},
      {HandOver::kStaysInTray,
       "Kivo Desktop is already running in the tray: its window stays hidden until you choose Open in the tray's "
       "menu"},
      {HandOver::kStarting, "Kivo Desktop is already running and still starting: this launch changed nothing"},
      {HandOver::kQuitting, "Kivo Desktop is quitting: start it again once it has ended"},
      {HandOver::kUnanswered, "Kivo Desktop is already running: this launch was handed over to it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::testing::ScratchDir dir;
    auto first = SingleInstance::Acquire({"kivo-test", Key(7), dir.path(), [&](auto) { return c.did; }});
    ASSERT_TRUE(first) << first.error().message();
    auto handed = HandOverTo(dir.path(), "kivo-test", Key(7), {});
    ASSERT_TRUE(handed) << handed.error().message();
    EXPECT_EQ(*handed, c.did);
    EXPECT_EQ(HandOverLine("Kivo Desktop", handed), c.line);
  }
  EXPECT_EQ(HandOverLine("Kivo Desktop", Result<HandOver>(Fail("connect: refused"))),
            "Could not hand over to the running instance: connect: refused");
}

// Sets (or, with nullopt, unsets) a variable for one test and puts back what was there.
class ScopedVar {
 public:
  ScopedVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Without XDG_RUNTIME_DIR the folder is one no other user can make first:
// in the user's own cache folder, private, and the same at every launch so
// that a later one finds the first. One that is not private is refused.
TEST(RuntimeFolderTest, WithoutTheSessionsFolderItIsAPrivateOneInTheUsersCache) {
  base::testing::ScratchDir dir;
  const std::filesystem::path home = dir.path() / "home", cache = dir.path() / "cache";
  struct Case {
    const char* name;
    std::optional<std::string> runtime, cache;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"the session's folder", (dir.path() / "run").string(), std::nullopt, dir.path() / "run"},
      {"no session folder", std::nullopt, std::nullopt, home / ".cache/kivo-runtime"},
      {"a relative one is ignored", "run", std::nullopt, home / ".cache/kivo-runtime"},
      {"XDG_CACHE_HOME", std::nullopt, cache.string(), cache / "kivo-runtime"},
  };
  ScopedVar home_var("HOME", home.string());
  ASSERT_EQ(::mkdir((dir.path() / "run").c_str(), 0700), 0);
  for (const Case& c : cases) {
    ScopedVar runtime_var("XDG_RUNTIME_DIR", c.runtime);
    ScopedVar cache_var("XDG_CACHE_HOME", c.cache);
    auto folder = RuntimeFolder();
    ASSERT_TRUE(folder) << c.name << ": " << folder.error().message();
    EXPECT_EQ(*folder, c.expected) << c.name;
    if (c.runtime && c.runtime->starts_with('/')) continue;
    struct stat info {};
    ASSERT_EQ(::lstat(folder->c_str(), &info), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.name;
    EXPECT_EQ(info.st_uid, ::getuid()) << c.name;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << c.name;
    EXPECT_EQ(RuntimeFolder().value_or(""), *folder) << c.name << ": a later launch looks in the same place";
  }
  ScopedVar runtime_var("XDG_RUNTIME_DIR", std::nullopt);
  ScopedVar cache_var("XDG_CACHE_HOME", std::nullopt);
  ASSERT_EQ(::chmod((home / ".cache/kivo-runtime").c_str(), 0755), 0);
  auto open = RuntimeFolder();
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find("is not a private folder of this user"), std::string::npos)
      << open.error().message();
}

// Another user ("nobody", which needs root to become) holding the lock and
// listening on the socket in `folder`, as one could in a shared session
// folder: a child process that reports the bytes it was sent on each
// connection it accepted.
class OtherUsersInstance {
 public:
  static constexpr uid_t kUid = 65534;

  explicit OtherUsersInstance(const std::filesystem::path& folder)
      : child_([lock = (folder / "kivo-test.lock").string(), sock = (folder / "kivo-test.sock").string()] {
          return Child(lock.c_str(), sock.c_str());
        }) {}

  // The next report: 0 once it holds the lock and listens, then the bytes of
  // each connection; nothing within `limit`.
  std::optional<std::int64_t> Next(std::chrono::milliseconds limit) { return child_.ReadNumber(limit); }

 private:
  // Only async-signal-safe calls: the test process may have threads. A
  // report that cannot be written reads as none.
  static int Child(const char* lock_path, const char* sock_path) {
    using base::testing::ChildProcess;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, kUid) != 0 ||
        ::syscall(SYS_setuid, kUid) != 0) {
      (void)ChildProcess::Tell(-1);
      return 1;
    }
    ::umask(0);
    const int lock = ::open(lock_path, O_RDWR | O_CREAT, 0666);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, sock_path, sizeof address.sun_path - 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0 || listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0) {
      (void)ChildProcess::Tell(-2);
      return 1;
    }
    (void)ChildProcess::Tell(0);
    for (;;) {
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) continue;
      std::int64_t got = 0;
      char chunk[512];
      for (ssize_t n; (n = ::read(peer, chunk, sizeof chunk)) > 0;) got += n;
      ::close(peer);
      (void)ChildProcess::Tell(got);
    }
  }

  base::testing::ChildProcess child_;
};

// A session folder another user can write, where that user took the lock and
// the socket first: the program keeps to its private folder, so it starts;
// and a launch that does meet their socket hands them nothing.
TEST(RuntimeFolderTest, ASessionFolderOthersCanWriteIsNotUsedNorIsAnotherUsersSocketTold) {
  base::testing::ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::filesystem::path shared = dir.path() / "run", home = dir.path() / "home";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  OtherUsersInstance other(shared);
  ASSERT_EQ(other.Next(30s), 0) << "the other user could not take the lock (the test needs root)";

  ScopedVar home_var("HOME", home.string());
  ScopedVar cache_var("XDG_CACHE_HOME", std::nullopt);
  ScopedVar runtime_var("XDG_RUNTIME_DIR", shared.string());
  auto folder = RuntimeFolder();
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, home / ".cache/kivo-runtime");
  auto ours = SingleInstance::Acquire({"kivo-test", Key(7), *folder, nullptr});
  EXPECT_TRUE(ours) << ours.error().message();

  auto held = SingleInstance::Acquire({"kivo-test", Key(7), shared, nullptr});
  ASSERT_FALSE(held);
  EXPECT_TRUE(Is(held.error(), kAnotherInstance));
  auto handed = HandOverTo(shared, "kivo-test", Key(7), {{"--a"}, "/somewhere"});
  ASSERT_FALSE(handed);
  EXPECT_NE(handed.error().message().find("is another user's (uid 65534): nothing was handed over"), std::string::npos)
      << handed.error().message();
  EXPECT_EQ(other.Next(5s).value_or(0), 0) << "the hand-over reached the other user's socket";
}

}  // namespace
}  // namespace kivo::webview
