#include "pkg/base/error.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

struct StatusDetail {
  int code;
};

const Error kNotFound = Error::Sentinel("not found");

TEST(ErrorTest, WrapKeepsIdentityAndDetailThroughTheChain) {
  Error status = Error::WithDetail("bad status", StatusDetail{503});
  Error wrapped = Wrap(Wrap(std::move(status), "fetch"), "sync");
  EXPECT_EQ(wrapped.message(), "sync: fetch: bad status");
  ASSERT_NE(As<StatusDetail>(wrapped), nullptr);
  EXPECT_EQ(As<StatusDetail>(wrapped)->code, 503);
  EXPECT_EQ(As<int>(wrapped), nullptr);

  Error missing = Wrap(kNotFound, "lookup");
  EXPECT_TRUE(Is(missing, kNotFound));
  EXPECT_FALSE(Is(wrapped, kNotFound));
}

TEST(ErrorTest, SentinelsAreComparedByIdentityNotText) {
  const Error other = Error::Sentinel("not found");
  EXPECT_FALSE(Is(kNotFound, other));
  EXPECT_FALSE(Is(Error("not found"), kNotFound));
  EXPECT_TRUE(Is(Error("overlays: gone").WithCause(kNotFound), kNotFound));
}

}  // namespace
}  // namespace kivo
