// Randomly damaged images: whatever the header, descriptors and variable
// table say, the reader answers with values or errors and never touches a
// byte outside the image (the sanitizers watch every access).
#include <random>

#include <gtest/gtest.h>

#include "pkg/irsdk/irsdk.h"
#include "pkg/irsdk/test_image.h"

namespace kivo::irsdk {
namespace {

std::int32_t Nasty(std::mt19937& rng) {
  static constexpr std::int32_t kValues[] = {
      0, 1, -1, 4, 5, 47, 48, 144, 4096, 0x7FFFFFFF, -0x7FFFFFFF - 1, 0x40000000, 0x7FFFFF00, -144};
  if (rng() % 3 == 0) return static_cast<std::int32_t>(rng());
  return kValues[rng() % std::size(kValues)];
}

TEST(DamagedImage, RandomHeadersDescriptorsAndTablesStayInsideTheImage) {
  std::mt19937 rng(20261215);
  int connected = 0;
  for (int round = 0; round < 400; ++round) {
    testing::LiveImage img;
    img.Publish(testing::Sample{.time = 1}, 1);
    img.Publish(testing::Sample{.time = 2}, 2);
    const std::size_t table = static_cast<std::size_t>(img.writer().VarHeaderOffset());
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
      switch (rng() % 3) {
        case 0:
          img.SetI32(4 * (rng() % 10), Nasty(rng));
          break;  // header
        case 1:
          img.SetI32(48 + 16 * (rng() % 3) + 4 * (rng() % 3), Nasty(rng));
          break;  // descriptors
        default:
          img.SetI32(table + 144 * (rng() % 8) + 4 * (rng() % 3), Nasty(rng));
          break;  // var table
      }
    }
    if (rng() % 4 == 0) img.bytes.resize(rng() % img.bytes.size());

    auto sdk = IRSDK::New();
    if (!sdk->ConnectFromBytes(img.bytes).has_value()) continue;
    ++connected;
    // What these answer does not matter here, only that they stay inside.
    (void)sdk->IsConnected();
    (void)sdk->GetSessionInfo();
    for (bool frozen : {false, true}) {
      if (frozen) (void)sdk->FreezeVarBuffer();
      for (const auto& v : sdk->GetVarHeaders()) {
        (void)sdk->GetVar(v.Name);
        for (std::int64_t i : {std::int64_t{0}, std::int64_t{v.Count} - 1}) (void)sdk->GetFloatAt(v.Name, i);
        EXPECT_FALSE(sdk->GetFloatAt(v.Name, -1)) << v.Name;
        EXPECT_FALSE(sdk->GetFloatAt(v.Name, v.Count)) << v.Name;
      }
    }
    (void)sdk->TickCount();
  }
  // Damage that leaves the image readable is the case worth trying.
  EXPECT_GT(connected, 100);
}

}  // namespace
}  // namespace kivo::irsdk
