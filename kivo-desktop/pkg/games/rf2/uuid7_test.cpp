#include "pkg/games/rf2/uuid7.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace kivo::rf2 {
namespace {

// Python's uuid module reads the ids: version 7, the RFC variant, the
// canonical form, the millisecond time and the order of two ids.
TEST(Uuid7, PythonReadsTheVersionVariantTimeAndOrder) {
  const auto t1 = base::WallTime(std::chrono::milliseconds(1'765'000'000'123));
  const auto t2 = t1 + std::chrono::milliseconds(1);
  auto a = NewUuid7(t1);
  auto b = NewUuid7(t2);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 36u);
  const std::string script =
      "import sys, uuid\n"
      "a, b = uuid.UUID(sys.argv[1]), uuid.UUID(sys.argv[2])\n"
      "assert str(a) == sys.argv[1] and str(b) == sys.argv[2]\n"
      "assert a.version == 7 and b.version == 7, (a.version, b.version)\n"
      "assert a.variant == uuid.RFC_4122 and b.variant == uuid.RFC_4122\n"
      "assert a.int >> 80 == 1765000000123, a.int >> 80\n"
      "assert a.int < b.int\n";
  const std::string command = std::string(DEBIAN_PYTHON) + " -c '" + script + "' " + *a + " " + *b;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_NE(*NewUuid7(t1), *a);  // the random part differs
}

}  // namespace
}  // namespace kivo::rf2
