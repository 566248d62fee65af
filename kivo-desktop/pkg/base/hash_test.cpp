/*
 * Compares both hashes with well-known results for short inputs, the empty one included, and
 * SHA-256 also for a million bytes.
 */
#include "pkg/base/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/encoding.h"

namespace kivo::base {
namespace {

TEST(Fnv1a32Test, KnownVectors) {
  // No byte enters the loop, so the starting value comes back unchanged.
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
}

TEST(Sha256Test, KnownVectors) {
  auto hex = [](std::string_view s) {
    auto d = Sha256(s);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  };
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace kivo::base
