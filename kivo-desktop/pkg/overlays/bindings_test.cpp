/*
 * Checks the bound methods' ids against a hash worked out separately in Python, and that calls
 * fail while the service isn't started.
 */
#include "pkg/overlays/bindings.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace kivo::overlays {
namespace {

TEST(Bindings, NamesAndIdsMatchAnIndependentHash) {
  auto hub = live::NewHub();
  Options options;
  options.Hub = hub;
  options.Logger = base::NullLogger();
  auto service = Service::New(std::move(options));
  ASSERT_TRUE(service);
  Bindings bindings(**service);
  for (const BoundMethod& m : bindings.Methods()) {
    // Python integers don't wrap, so the mask cuts each product to 32 bits.
    const std::string cmd =
        "python3 -c \"import sys\nh=0x811c9dc5\nfor b in sys.argv[1].encode():\n "
        "h=((h^b)*0x01000193)&0xffffffff\nprint(h)\" '" +
        m.Name + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    unsigned long want = 0;
    ASSERT_EQ(std::fscanf(pipe, "%lu", &want), 1);
    ::pclose(pipe);
    EXPECT_EQ(m.Id, want) << m.Name;
    EXPECT_TRUE(m.Name.starts_with("kivo-desktop/pkg/overlays.Bindings.")) << m.Name;
    // Not started: every call fails at once instead of waiting.
    auto result = m.Call(nlohmann::json::array({true}));
    ASSERT_FALSE(result) << m.Name;
  }
  EXPECT_EQ(bindings.Methods().size(), 9u);
}

}  // namespace
}  // namespace kivo::overlays
