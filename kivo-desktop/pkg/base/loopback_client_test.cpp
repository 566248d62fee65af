// The tests' loopback client against a listener here that answers as told:
// answers split at their ends, and a peer that says nothing or never closes
// only costs the read its bound.
#include "pkg/base/testing/loopback_client.h"

#include <thread>

#include <gtest/gtest.h>

namespace kivo::base::testing {
namespace {

using namespace std::chrono_literals;

// Accepts one connection on a free loopback port (IPv4 or IPv6), reads the
// request's first chunk, sends `answer` and closes it unless told to hold it.
class OneShotServer {
 public:
  // Binds port 0, so the system picks a free one. The thread starts only once the socket listens;
  // if setup fails, port_ stays 0 and there is no thread to join.
  OneShotServer(int family, std::string answer, bool hold = false) {
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage at{};
    socklen_t size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    at.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&at)->sin6_addr = in6addr_loopback;
    } else {
      reinterpret_cast<sockaddr_in*>(&at)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // getsockname overwrites the requested address with the bound one, which holds the chosen
    // port. From listen on, a client can connect even before the thread reaches accept4.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
    // The answer moves into the thread, but received_ is written through `this`, so the object
    // must outlive the thread; the destructor's join sees to that.
    server_ = std::thread([this, answer = std::move(answer), hold] {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return;
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      char chunk[4096];
      pollfd q{peer, POLLIN, 0};
      if (::poll(&q, 1, 30000) == 1) {
        // recv gives -1 on an error; raised to 0 it stores an empty string instead of a huge
        // length.
        received_.assign(chunk, static_cast<std::size_t>(std::max<ssize_t>(::recv(peer, chunk, sizeof chunk, 0), 0)));
      }
      (void)!::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Held until the listener closes: the client's reads meet their bound.
      pollfd end{listener_, POLLIN, 0};
      if (hold) ::poll(&end, 1, 30000);
      ::close(peer);
    });
  }
  ~OneShotServer() {
    // Joins before the close, so the thread cannot poll a descriptor number already freed and
    // perhaps reused.
    Finish();
    ::close(listener_);
  }
  void Finish() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown wakes a poll on the listener, so the join need not sit out its 30 s. A second
    // call, from the destructor, finds nothing left to join.
    if (server_.joinable()) server_.join();
  }

  std::uint16_t port() const { return port_; }
  // What the client sent, once Finish has returned.
  const std::string& received() const { return received_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Needs no lock: the thread writes it, and the join in Finish orders that before the test's
  // read.
  std::string received_;
  std::thread server_;
};

TEST(LoopbackClientTest, ReadsWholeAnswersAndKeepsWhatFollows) {
  for (const auto& [family, address] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
    SCOPED_TRACE(address);
    // Two answers and raw bytes arrive in one send. Content-Length 3 ends the first answer after
    // "abc", and the client must keep the rest for its later reads.
    OneShotServer server(family, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 101 Up\r\n\r\nframes");
    ASSERT_NE(server.port(), 0);
    LoopbackClient client(server.port(), address);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("BAD\r\n\r\n"));
    EXPECT_EQ(client.ReadAnswer(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    // Ends at the blank line; "frames" stays for the raw reads, which split it into "fra" and
    // "mes".
    EXPECT_EQ(client.ReadAnswer(true), "HTTP/1.1 101 Up\r\n\r\n");
    EXPECT_EQ(client.Read(3), "fra");
    EXPECT_EQ(client.ReadToEnd(), "mes");
    EXPECT_TRUE(client.ClosedWithin(0ms));
  }
}

TEST(LoopbackClientTest, APeerThatNeverClosesCostsOnlyTheBound) {
  // Promises 10 body bytes, sends 5 and holds the connection, so the reads below have to run into
  // their bounds.
  OneShotServer server(AF_INET, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true);
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client.ReadAnswer(false, 200ms), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
  EXPECT_EQ(client.Read(1, 200ms), "");
  // ReadAnswer hands back what had arrived, while ReadToEnd gives nullopt because no end was seen.
  EXPECT_EQ(client.ReadToEnd(200ms), std::nullopt);
  EXPECT_FALSE(client.ClosedWithin(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPeerLimit) << "a read waited past its bound";
}

TEST(LoopbackClientTest, ExchangeSendsTheBytesAsGivenAndNeedsAListener) {
  // Outlives the server, so the same port can be tried again after its listener is closed.
  std::uint16_t port = 0;
  {
    OneShotServer server(AF_INET, "reply");
    port = server.port();
    EXPECT_EQ(LoopbackClient::Exchange(port, "GET\x01 /\r\n"), "reply");
    // The reply shows that the request was read, but only the join makes received() free of a
    // race.
    server.Finish();
    EXPECT_EQ(server.received(), "GET\x01 /\r\n");
  }
  EXPECT_FALSE(LoopbackClient(port).connected()) << "no one listens there now";
  EXPECT_EQ(LoopbackClient::Exchange(port, "GET / HTTP/1.1\r\n\r\n"), "");
  EXPECT_FALSE(LoopbackClient(port, "not an address").connected());
}

}  // namespace
}  // namespace kivo::base::testing
