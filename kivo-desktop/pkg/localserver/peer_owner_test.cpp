// The owner lookup against real loopback connections: this user's own, and
// another user's, made by a child that takes the uid of "nobody" (which
// needs root, as the tests here and in CI run).
#include "pkg/localserver/peer_owner.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "pkg/base/testing/loopback_client.h"
#include "pkg/localserver/testing/other_user.h"

namespace kivo::localserver {
namespace {

constexpr int kFamilies[] = {AF_INET, AF_INET6};

// A loopback listener on a free port.
class Listener {
 public:
  explicit Listener(int family) : family_(family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage at{};
    socklen_t size = 0;
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&at);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      size = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&at);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *in;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) == 0 && ::listen(fd_, 16) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

  // The next connection, or -1 when none comes within 30 s.
  int Accept() {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, 30000) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

  // A connection of this process to the listener: {ours, accepted}.
  std::pair<std::unique_ptr<base::testing::LoopbackClient>, int> Connect() {
    auto ours = std::make_unique<base::testing::LoopbackClient>(port_, family_ == AF_INET6 ? "::1" : "127.0.0.1");
    const int accepted = ours->connected() ? Accept() : -1;
    return {std::move(ours), accepted};
  }

 private:
  int family_;
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

std::string Name(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

TEST(PeerOwnerTest, ThisUsersOwnConnectionIsThisUsers) {
  for (int family : kFamilies) {
    Listener listener(family);
    ASSERT_TRUE(listener.ok()) << Name(family);
    auto [ours, accepted] = listener.Connect();
    ASSERT_GE(accepted, 0) << Name(family);
    auto owner = PeerOwner(accepted);
    ASSERT_TRUE(owner.has_value()) << Name(family) << ": " << owner.error().message();
    EXPECT_EQ(*owner, ::geteuid()) << Name(family);
    // Our own end's peer is the accepted socket: this process's as well.
    EXPECT_EQ(PeerOwner(ours->fd()).value_or(testing::kOtherUid), ::geteuid()) << Name(family);
    ::close(accepted);
  }
}

TEST(PeerOwnerTest, AnotherUsersConnectionIsTheirs) {
  ASSERT_EQ(::geteuid(), 0U) << "this test connects as another user, which needs root";
  for (int family : kFamilies) {
    Listener listener(family);
    ASSERT_TRUE(listener.ok()) << Name(family);
    testing::OtherUserConnections other(family, listener.port(), 1, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(other.Opened(), 1) << Name(family) << ": the child could not connect as uid " << testing::kOtherUid;
    int accepted = listener.Accept();
    ASSERT_GE(accepted, 0) << Name(family);
    auto owner = PeerOwner(accepted);
    ASSERT_TRUE(owner.has_value()) << Name(family) << ": " << owner.error().message();
    EXPECT_EQ(*owner, testing::kOtherUid) << Name(family);
    ::close(accepted);
  }
}

// A client's IPv6 socket reaching the IPv4 listener through an IPv4-mapped
// address, as a dual-stack client's does.
TEST(PeerOwnerTest, AMappedIPv6PeerIsFound) {
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.ok());
  base::testing::LoopbackClient ours(listener.port(), "::ffff:127.0.0.1");
  ASSERT_TRUE(ours.connected());
  int accepted = listener.Accept();
  ASSERT_GE(accepted, 0);
  auto owner = PeerOwner(accepted);
  ASSERT_TRUE(owner.has_value()) << owner.error().message();
  EXPECT_EQ(*owner, ::geteuid());
  ::close(accepted);
}

// What is left of a socket its owner closed names uid 0, which would be this
// user's when the tests run as root.
TEST(PeerOwnerTest, APeerThatClosedItsSocketHasNoOwner) {
  for (int family : kFamilies) {
    Listener listener(family);
    ASSERT_TRUE(listener.ok()) << Name(family);
    auto [ours, accepted] = listener.Connect();
    ASSERT_GE(accepted, 0) << Name(family);
    ASSERT_TRUE(ours->Send("GET / HTTP/1.1\r\n\r\n")) << Name(family);
    ours->Close();
    EXPECT_FALSE(PeerOwner(accepted).has_value()) << Name(family);
    ::close(accepted);
  }
}

TEST(PeerOwnerTest, NoOwnerWithoutAConnectedTcpPeer) {
  int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(PeerOwner(unconnected).has_value());
  ::close(unconnected);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(PeerOwner(pair[0]).has_value());
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_FALSE(PeerOwner(-1).has_value());
}

}  // namespace
}  // namespace kivo::localserver
