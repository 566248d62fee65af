#include "pkg/base/error.h"

#include <gtest/gtest.h>

#include "pkg/base/testing/error_order_peer.h"

namespace kivo {
namespace {

struct StatusDetail {
  int code;
};

constexpr Sentinel kNotFound{"not found"};
constexpr Sentinel kNoSuchUser{"no such user", &kNotFound};

// Made while this file is initialised, which the link puts before the file
// that defines the sentinel; a sentinel built at run time would still be empty.
const Error kWrappedAtStartup = Wrap(peer::kPeerFailure, "startup");

TEST(ErrorTest, WrapKeepsIdentityAndDetailThroughTheChain) {
  Error status = Error::WithDetail("bad status", StatusDetail{503});
  Error wrapped = Wrap(Wrap(std::move(status), "fetch"), "sync");
  EXPECT_EQ(wrapped.message(), "sync: fetch: bad status");
  ASSERT_NE(As<StatusDetail>(wrapped), nullptr);
  EXPECT_EQ(As<StatusDetail>(wrapped)->code, 503);
  EXPECT_EQ(As<int>(wrapped), nullptr);

  Error missing = Wrap(kNotFound, "lookup");
  EXPECT_EQ(missing.message(), "lookup: not found");
  EXPECT_TRUE(Is(missing, kNotFound));
  EXPECT_FALSE(Is(wrapped, kNotFound));
}

TEST(ErrorTest, SentinelsAreComparedByIdentityNotText) {
  static constexpr Sentinel other{"not found"};
  EXPECT_FALSE(Is(kNotFound, other));
  EXPECT_FALSE(Is(Error("not found"), kNotFound));
  EXPECT_TRUE(Is(Error("overlays: gone").WithCause(kNotFound), kNotFound));
}

TEST(ErrorTest, ASentinelCountsAsItsGeneralOne) {
  Error err = Wrap(kNoSuchUser, "sign in");
  EXPECT_TRUE(Is(err, kNoSuchUser));
  EXPECT_TRUE(Is(err, kNotFound));
  EXPECT_FALSE(Is(Wrap(kNotFound, "sign in"), kNoSuchUser));
  EXPECT_EQ(err.message(), "sign in: no such user");
}

TEST(ErrorTest, SentinelsOfAnotherFileAreWholeDuringStaticInitialisation) {
  EXPECT_EQ(kWrappedAtStartup.message(), "startup: peer failed");
  EXPECT_TRUE(Is(kWrappedAtStartup, peer::kPeerFailure));
  EXPECT_TRUE(Is(kWrappedAtStartup, peer::kPeerGeneral));
  EXPECT_TRUE(peer::PeerSawThisFilesSentinel());
}

}  // namespace

// Used by the peer file's own static initialiser.
constexpr Sentinel kErrorTestSentinel{"error test"};

}  // namespace kivo
