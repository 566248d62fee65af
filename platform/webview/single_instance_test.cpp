// The hand-over between launches: sealing, the lock, the socket and what is ignored.
#include "webview/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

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
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SecondInstanceData> got_;
};

void SendRaw(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::close(fd);
}

TEST(SingleInstanceTest, ALaterLaunchHandsOverAndForeignMessagesAreIgnored) {
  base::testing::ScratchDir dir;
  Received received;
  auto first = SingleInstance::Acquire({"kivo-test", Key(7), dir.path(), [&](auto d) { received.Add(d); }}, {});
  ASSERT_TRUE(first) << first.error().message();

  SendRaw(dir.path() / "kivo-test.sock", "not sealed at all");
  SendRaw(dir.path() / "kivo-test.sock", Seal(Key(8), "kivo-test", EncodeSecondInstance({{"x"}, "/wrong"})));

  auto second = SingleInstance::Acquire({"kivo-test", Key(7), dir.path(), nullptr}, {{"--a"}, "/somewhere"});
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kAnotherInstance));
  EXPECT_EQ(second.error().cause(), nullptr) << second.error().cause()->message();
  ASSERT_TRUE(received.WaitFor(1));
  auto got = received.Got();
  ASSERT_EQ(got.size(), 1u) << "only the message sealed under the build's key counts";
  EXPECT_EQ(got[0].working_dir, "/somewhere");
  EXPECT_EQ(got[0].args, std::vector<std::string>{"--a"});

  first->reset();
  auto again = SingleInstance::Acquire({"kivo-test", Key(7), dir.path(), nullptr}, {});
  EXPECT_TRUE(again) << "the lock goes with its holder";
}

}  // namespace
}  // namespace kivo::webview
