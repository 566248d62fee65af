// The connect and TLS handshake limits against loopback listeners that stall
// at each step, timed with the fake clock.
#include "pkg/httpclient/transport.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "pkg/base/mutex.h"
#include "pkg/base/testing/silent_listener.h"
#include "pkg/httpclient/client.h"

namespace kivo::httpclient {
namespace {

using namespace std::chrono_literals;

using base::testing::SilentListener;

std::string Url(const SilentListener& listener) {
  return "https://127.0.0.1:" + std::to_string(listener.Port()) + "/x";
}

// Shared by two threads: the request's thread records stages while the test's thread waits and
// counts, hence the mutex around each access.
class StageLog {
 public:
  void Record(Stage stage) {
    std::lock_guard lock(mu_);
    ++counts_[static_cast<int>(stage)];
    changed_.notify_all();
  }
  // Waits in real time, up to 30 s, and returns false when the stage never came. Counts are not
  // reset, so a stage recorded before the call ends the wait at once.
  bool WaitFor(Stage stage) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&]() KIVO_REQUIRES(mu_) { return counts_[static_cast<int>(stage)] > 0; });
  }
  int Count(Stage stage) {
    std::lock_guard lock(mu_);
    return counts_[static_cast<int>(stage)];
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  int counts_[4] KIVO_GUARDED_BY(mu_) = {};
};

class LimitsTest : public ::testing::Test {
 protected:
  // A request that a failing test ends too, so it never waits for curl's own limits.
  void TearDown() override {
    // Cancelling comes before the wait, or a request stuck on the fake clock would use up the 30
    // s. After ExpectTimedOut has taken the result the future is no longer valid and the wait is
    // skipped.
    cancel_.cancel();
    if (result_.valid()) {
      EXPECT_EQ(result_.wait_for(30s), std::future_status::ready) << "the cancelled request never ended";
    }
  }

  void Get(const std::string& url) {
    Options options;
    options.clock = &clock_;
    options.on_stage = [this](Stage s) { stages_.Record(s); };
    transport_ = std::make_shared<Transport>(options);
    // The request runs on its own thread so that the test can move the clock meanwhile. The url is
    // captured by value because the caller's string is a temporary that may be gone before the
    // thread reads it.
    result_ = std::async(std::launch::async, [this, url] {
      Request request;
      request.url = url;
      request.ctx = cancel_.ctx;
      return Client(transport_, std::nullopt).Do(request);
    });
  }

  // Not finished after a short real-time wait.
  bool Pending() { return result_.wait_for(100ms) == std::future_status::timeout; }

  void ExpectTimedOut(std::string_view what) {
    ASSERT_EQ(result_.wait_for(30s), std::future_status::ready);
    auto r = result_.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kTimedOut)) << r.error().message();
    EXPECT_NE(r.error().message().find(what), std::string::npos) << r.error().message();
  }

  base::FakeClock clock_;
  StageLog stages_;
  std::shared_ptr<Transport> transport_;
  ContextWithCancel cancel_ = WithCancel(Context());
  // Declared last, so destroyed first: the destructor of a std::async future waits for its thread,
  // which still uses the clock, the stage log and the transport above.
  std::future<Result<Response>> result_;
};

TEST_F(LimitsTest, AStalledTlsHandshakeHasItsOwnLimit) {
  SilentListener listener(16);
  ASSERT_TRUE(listener.ok());
  Get(Url(listener));
  // Waiting for the stage first makes the 9 s count against the handshake and not the connect.
  ASSERT_TRUE(stages_.WaitFor(Stage::kHandshaking));
  clock_.Advance(9s);
  EXPECT_TRUE(Pending());
  clock_.Advance(1s);
  ExpectTimedOut("no TLS handshake within 10s");
}

TEST_F(LimitsTest, ConnectAndHandshakeAreTimedApart) {
  SilentListener listener(0);
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(listener.Fill());
  Get(Url(listener));
  ASSERT_TRUE(stages_.WaitFor(Stage::kConnecting));
  clock_.Advance(9s);
  EXPECT_TRUE(Pending());
  // Still connecting after 9 s, so the handshake's time has not begun.
  EXPECT_EQ(stages_.Count(Stage::kHandshaking), 0);
  // Room in the backlog: the next SYN the client retries gets through.
  ASSERT_TRUE(listener.AcceptOne());
  ASSERT_TRUE(stages_.WaitFor(Stage::kHandshaking));
  // 18 s since the start, but only 9 s of the handshake.
  clock_.Advance(9s);
  EXPECT_TRUE(Pending());
  clock_.Advance(1s);
  ExpectTimedOut("no TLS handshake within 10s");
}

TEST_F(LimitsTest, AnUnansweredConnectFailsAtTheConnectLimit) {
  SilentListener listener(0);
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(listener.Fill());
  Get(Url(listener));
  ASSERT_TRUE(stages_.WaitFor(Stage::kConnecting));
  clock_.Advance(9s);
  EXPECT_TRUE(Pending());
  clock_.Advance(1s);
  ExpectTimedOut("no connection within 10s");
  // The error has to come from the connect step, with no handshake ever started.
  EXPECT_EQ(stages_.Count(Stage::kHandshaking), 0);
}

}  // namespace
}  // namespace kivo::httpclient
