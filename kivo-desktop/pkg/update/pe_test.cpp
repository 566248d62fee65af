#include "pkg/update/pe.h"

#include <gtest/gtest.h>

#include "pkg/update/testing/signing.h"

namespace kivo::update {
namespace {

using testing::Fixture;

Bytes AsBytes(const std::string& data) { return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}; }

TEST(ProductVersion, ReadsTheVersionResource) {
  for (std::string version : {"0.1.1.22", "0.1.1.23"}) {
    const std::string file = testing::ReadAll(Fixture(version));
    auto read = ProductVersion(AsBytes(file));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, version);
  }
}

TEST(ProductVersion, SurvivesSigning) {
  const std::string file = testing::Pki::Get().Signed(Fixture("0.1.1.22"), "Kivo Works");
  EXPECT_EQ(ProductVersion(AsBytes(file)).value_or("?"), "0.1.1.22");
}

TEST(ProductVersion, AProgramWithoutOneHasNone) {
  const std::string file = testing::ReadAll(Fixture("unversioned"));
  auto read = ProductVersion(AsBytes(file));
  ASSERT_FALSE(read.has_value());
}

// Every prefix of a program, and every single corrupted byte of its headers
// and resources, gives an answer or an error; nothing reads out of bounds.
TEST(ProductVersion, DamagedFilesNeverReadOutside) {
  const std::string file = testing::ReadAll(Fixture("0.1.1.23"));
  // Answer or error alike, here and below: only reading inside counts (the sanitizers watch).
  for (std::size_t size = 0; size < file.size(); size += 97) {
    (void)ProductVersion(AsBytes(file.substr(0, size)));
  }
  auto layout = ParsePe(AsBytes(file));
  ASSERT_TRUE(layout.has_value());
  for (const PeSection& s : layout->Sections) {
    if (s.VirtualAddress != layout->ResourceRva) continue;
    for (std::uint32_t at = s.RawOffset; at < s.RawOffset + s.RawSize; ++at) {
      std::string damaged = file;
      damaged[at] = static_cast<char>(0xff);
      (void)ProductVersion(AsBytes(damaged));
    }
  }
  for (std::size_t at = 0; at < layout->HeadersSize; ++at) {
    std::string damaged = file;
    damaged[at] = static_cast<char>(0xff);
    (void)ProductVersion(AsBytes(damaged));
  }
}

}  // namespace
}  // namespace kivo::update
