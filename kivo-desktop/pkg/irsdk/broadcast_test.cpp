/*
 * Checks the car-number rule, the packing of parameters and the datagrams that really arrive. The
 * socket tests bind a Listener under a name of their own, send through SendBroadcast or an IRSDK
 * set to that name, and read the datagrams back in sending order.
 */
#include "pkg/irsdk/broadcast.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "pkg/irsdk/irsdk.h"

namespace kivo::irsdk {
namespace {

TEST(PadCarNum, LeadingZerosRule) {
  struct Case {
    const char* in;
    int out;
  };
  for (Case c : {Case{"7", 7}, Case{"07", 2007}, Case{"007", 3007}, Case{"0", 0}, Case{"00", 2000}, Case{"0123", 4123},
                 Case{"123", 123}, Case{"010", 3010}}) {
    EXPECT_EQ(PadCarNum(c.in).value(), c.out) << c.in;
  }
  EXPECT_EQ(PadCarNum("").error().message(), "irsdk: invalid car number \"\"");
  EXPECT_EQ(PadCarNum("12a").error().message(), "irsdk: invalid car number \"12a\"");
  EXPECT_EQ(PadCarNum("2147483647").value(), 2147483647);
  // Three zeros and a number of three digits or more add 6 * 1000, which still fits an int.
  EXPECT_EQ(PadCarNum("0002147470000").value(), 2147476000);
  // 30 zeros and 1 digit: 31 * 1000 + 1.
  EXPECT_EQ(PadCarNum(std::string(30, '0') + "1").value(), 31001);
  // Too large to convert, or padded past what an int holds.
  for (const std::string& big :
       {std::string("99999999999999999999"), std::string("99999999999999"), std::string("2147483648"),
        std::string("000000000002147483647"), std::string("0002147480000"), std::string("09223372036854775807"),
        std::string(3'000'000, '0') + "7"}) {
    // The inputs fail at different steps: 99999999999999999999 does not fit 64 bits, 2147483648
    // does not fit an int, 0002147480000 becomes 2147486000, and 09223372036854775807 overflows
    // when its 4000 is added. Three million zeros and a 7 give 3000001007, which 32-bit arithmetic
    // could have wrapped.
    auto padded = PadCarNum(big);
    ASSERT_FALSE(padded.has_value()) << big.substr(0, 30) << " gave " << padded.value();
    EXPECT_TRUE(padded.error().message().starts_with("irsdk: invalid car number \"" + big + "\": "))
        << padded.error().message().substr(0, 80);
  }
}

TEST(Pack, ParametersFollowTheCommandTable) {
  EXPECT_EQ(Pack2(BroadcastCommand::kReplaySearchSessionTime, 2, 90500), (BroadcastParams{0x0002000C, 90500}));
  EXPECT_EQ(Pack2(BroadcastCommand::kFFBCommand, 0, FFBValue(1.5f)).lParam, 98304);
  EXPECT_EQ(FFBValue(-0.5f), -32768);
  EXPECT_EQ(FFBValue(1e9f), 2147483647);
  // 70000 is 0x11170, and its low 16 bits are 0x1170, or 4464.
  EXPECT_EQ(Pack3(BroadcastCommand::kCamSwitchPos, 70000, 1, 2), (BroadcastParams{(4464u << 16) | 0u, 0x00020001}));
  EXPECT_EQ(Pack3(BroadcastCommand::kCamSwitchNum, 2007, 0xFFFF1, 3).lParam, 0x0003FFF1);
  EXPECT_EQ(Pack2(BroadcastCommand::kReplaySetPlayPosition, 0, -5).lParam, -5);
}

// Listens where broadcasts of `name` arrive.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = BroadcastSocketName(name);
    std::memcpy(addr.sun_path + 1, sock.data(), sock.size());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sock.size())) == 0;
    // A datagram that does not arrive fails the test after ten seconds instead of hanging it.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { close(fd_); }
  bool bound() const { return bound_; }
  // Takes one datagram off the queue; a timeout or a short datagram gives nullopt.
  std::optional<std::pair<std::uint32_t, BroadcastParams>> Next() {
    std::uint8_t d[kBroadcastDatagramSize];
    if (recv(fd_, d, sizeof d, 0) != static_cast<ssize_t>(sizeof d)) return std::nullopt;
    std::uint32_t id = 0;
    BroadcastParams p;
    std::memcpy(&id, d, 4);
    std::memcpy(&p.wParam, d + 8, 8);
    std::memcpy(&p.lParam, d + 16, 8);
    return std::pair{id, p};
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The process id and the counter keep names apart between test processes running side by side and
// between tests in one process.
std::string UniqueMessage() {
  static std::atomic<int> n{0};
  return fmt::format("KIVO_TEST_MSG_{}_{}", getpid(), n++);
}

TEST(SendBroadcast, NobodyListeningIsSuccessAndListenersGetEveryCommand) {
  std::string name = UniqueMessage();
  // No socket is bound to the name yet, so this send is refused, which counts as success.
  EXPECT_TRUE(SendBroadcast(name, {1, 2}).has_value());

  Listener listener(name);
  ASSERT_TRUE(listener.bound());
  auto sdk = IRSDK::New({WithBroadcastMessage(name)});
  ASSERT_TRUE(sdk->CamSwitchNum("07", 10, 2).has_value());
  ASSERT_TRUE(sdk->ReplaySearchSessionTime(2, 90500).has_value());
  ASSERT_TRUE(sdk->FFBCommand(FFBCommandMode::kMaxForce, -0.5f).has_value());
  ASSERT_TRUE(sdk->ReloadTexture(5).has_value());
  // Fails in PadCarNum before anything is sent, so the queue holds just the four datagrams above.
  EXPECT_FALSE(sdk->CamSwitchNum("x", 0, 0).has_value());

  auto first = listener.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(first->first, 0xC000u);
  // "07" becomes 2007 in the upper half over command 1; lParam holds camera 2 over group 10.
  EXPECT_EQ(first->second, (BroadcastParams{(2007u << 16) | 1u, (2 << 16) | 10}));
  auto second = listener.Next();
  EXPECT_EQ(second->first, first->first);  // registered once
  EXPECT_EQ(second->second, (BroadcastParams{0x0002000C, 90500}));
  // Command 11 with mode 0 in the upper half, and -0.5 * 65536 as the value.
  EXPECT_EQ(listener.Next()->second, (BroadcastParams{11, -32768}));
  EXPECT_EQ(listener.Next()->second, (BroadcastParams{(1u << 16) | 7u, 5}));
}

TEST(SendBroadcast, AnUnregistrableNameFailsEveryTime) {
  std::string name(200, 'x');
  // The second round gets its answer from the stored failure, which must read the same as the
  // first.
  for (int i = 0; i < 2; ++i) {
    auto ok = SendBroadcast(name, {});
    ASSERT_FALSE(ok.has_value());
    EXPECT_TRUE(ok.error().message().starts_with("irsdk: RegisterWindowMessage: ")) << ok.error().message();
  }
}

}  // namespace
}  // namespace kivo::irsdk
