// The changed area of a window's part: the bounding rectangle of the pixels
// that differ from the frame before, inside the damage and the part only.
#include "changed_area.h"

#include <gtest/gtest.h>

namespace kivo::overlay_host {
namespace {

using d3d::RECT;

constexpr int kWidth = 64, kHeight = 32;

// Rows are packed without padding, so the pitch passed to Take is kWidth * 4 = 256 bytes.
struct Page {
  std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(kWidth * kHeight, 0u);
  void Fill(const RECT& r, std::uint32_t value) {
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) pixels[y * kWidth + x] = value;
  }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(pixels.data()); }
};

// EXPECT_EQ does not stop the test, so a wrong rectangle shows all its wrong edges and the later
// cases still run.
void ExpectRect(const RECT& got, const RECT& want, const char* name) {
  EXPECT_EQ(got.left, want.left) << name;
  EXPECT_EQ(got.top, want.top) << name;
  EXPECT_EQ(got.right, want.right) << name;
  EXPECT_EQ(got.bottom, want.bottom) << name;
}

// The cases share one page and one ChangedArea, so their order matters: each compares with what
// the earlier ones painted and Take kept. Pixels outside the damage stay unreported and are not
// kept. The cut change paints x 10 to 30 but reports only 20 to 30; the next case paints nothing,
// yet with whole damage it reports the remaining 10 to 20.
TEST(ChangedArea, OnlyWhatDiffersInsideTheDamageAndThePart) {
  const RECT part{8, 4, 40, 28}, whole{0, 0, kWidth, kHeight};
  struct Case {
    const char* name;
    std::vector<RECT> paint;  // filled with `value` before the frame
    std::uint32_t value;
    RECT damage;
    RECT changed;
  } cases[] = {
      {"nothing differs", {}, 0, whole, {}},
      {"one small box", {{20, 10, 23, 12}}, 1, whole, {20, 10, 23, 12}},
      {"the same pixels again", {{20, 10, 23, 12}}, 1, whole, {}},
      {"two boxes: their bounds", {{9, 5, 10, 6}, {30, 20, 31, 22}}, 2, whole, {9, 5, 31, 22}},
      {"a change outside the part", {{44, 2, 50, 30}}, 3, whole, {}},
      {"a change across the part's edge", {{30, 20, 50, 30}}, 4, whole, {30, 20, 40, 28}},
      {"a change outside the damage", {{10, 5, 12, 7}}, 5, {20, 5, 40, 28}, {}},
      {"the damage cuts the change", {{10, 5, 30, 7}}, 6, {20, 0, 40, 28}, {20, 5, 30, 7}},
      {"what the damage left out, once damaged", {}, 0, whole, {10, 5, 20, 7}},
      // The rows are compared 16 pixels at a time from either end.
      {"the part's last pixel alone", {{39, 27, 40, 28}}, 7, whole, {39, 27, 40, 28}},
      {"the part's first pixel alone", {{8, 27, 9, 28}}, 8, whole, {8, 27, 9, 28}},
      {"one pixel either side of a run's end", {{23, 26, 25, 27}}, 9, whole, {23, 26, 25, 27}},
  };
  Page page;
  ChangedArea area;
  // Fills the kept pixels with the blank page, which the first case needs to find no difference.
  ExpectRect(area.Take(page.data(), kWidth * 4, part, whole), part, "the first frame is whole");
  for (const Case& c : cases) {
    for (const RECT& r : c.paint) page.Fill(r, c.value);
    ExpectRect(area.Take(page.data(), kWidth * 4, part, c.damage), c.changed, c.name);
  }
}

// The page stays all zero, so a whole part reported here can only come from the move or from
// Forget, never from differing pixels.
TEST(ChangedArea, AMovedPartOrAForgottenOneIsWholeAgain) {
  Page page;
  ChangedArea area;
  const RECT part{0, 0, 16, 16}, moved{16, 0, 32, 16};
  area.Take(page.data(), kWidth * 4, part, part);
  // Shows that the pixels are kept, without which the next two results would prove nothing.
  ExpectRect(area.Take(page.data(), kWidth * 4, part, part), {}, "unchanged");
  ExpectRect(area.Take(page.data(), kWidth * 4, moved, moved), moved, "moved");
  area.Forget();
  ExpectRect(area.Take(page.data(), kWidth * 4, moved, moved), moved, "forgotten");
}

}  // namespace
}  // namespace kivo::overlay_host
