// Run with KIVO_SIM_NAMESPACE=kivo-run-7 (CMakeLists.txt).
#include "pkg/shm/names.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kivo::shm {
namespace {

TEST(SimNamespace, PrefixesEveryObjectName) {
  // Asserted first because the expected names below hold only with this namespace in the
  // environment.
  ASSERT_EQ(SimNamespace(), "kivo-run-7");
  EXPECT_EQ(SimNamespacePrefix(), "kivo-run-7.");
  EXPECT_EQ(PosixName("Local\\IRSDKMemMapFileName").value(), "/kivo-run-7.IRSDKMemMapFileName");
  EXPECT_EQ(PosixName("Global\\$kivo$").value(), "/Global.kivo-run-7.$kivo$");
  EXPECT_EQ(PosixName("$kivoRf2MM_Scoring$").value(), "/kivo-run-7.$kivoRf2MM_Scoring$");
  EXPECT_FALSE(PosixName("Local\\").has_value());
}

TEST(SimNamespace, RefusesANamespaceThatIsNotAPlainWord) {
  // The threadsafe style starts the test binary afresh for each child. A merely forked child could
  // inherit the namespace already cached by the test above and never read the bad value.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* bad : {"a/b", "a.b", "a b", "x\\y"}) {
    SCOPED_TRACE(bad);
    EXPECT_EXIT(
        {
          ::setenv("KIVO_SIM_NAMESPACE", bad, 1);
          (void)SimNamespace();  // exits before it returns
        },
        ::testing::ExitedWithCode(2), "KIVO_SIM_NAMESPACE");
  }
}

}  // namespace
}  // namespace kivo::shm
