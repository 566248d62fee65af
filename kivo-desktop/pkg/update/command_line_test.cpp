/*
 * Checks the quoting against fixed examples, against the splitter as its inverse, and against
 * Python's implementation. The shared argument list mixes blanks, quotes and backslashes in the
 * places where the rules differ.
 */
#include "pkg/update/command_line.h"

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"
#include "pkg/update/testing/signing.h"

namespace kivo::update {
namespace {

const std::vector<std::string> kArguments = {
    "--appId=kivo-desktop-app",
    R"(--installDir=C:\Program Files\Kivo\)",
    R"(--installDir=C:\Kivo\)",
    R"(a"b)",
    R"(a\"b)",
    R"(say "hi" there)",
    R"(tab	inside)",
    R"(back\\slashes\\ and space)",
    R"(trailing\\)",
    R"(C:\x\y)",
};

TEST(CommandLine, QuotesAsTheWindowsRulesAsk) {
  EXPECT_EQ(QuoteArgument("--appId=kivo"), "--appId=kivo");
  EXPECT_EQ(QuoteArgument(R"(--installDir=C:\Program Files\X\)"), R"("--installDir=C:\Program Files\X\\")");
  EXPECT_EQ(QuoteArgument(R"(a"b)"), R"(a\"b)");
  EXPECT_EQ(QuoteArgument(R"(C:\x\y)"), R"(C:\x\y)");
  // The single backslash before the quote becomes three, and the space adds the outer quotes.
  EXPECT_EQ(QuoteArgument(R"(x\"y z)"), R"("x\\\"y z")");
}

TEST(CommandLine, SplittingGivesTheArgumentsBack) {
  EXPECT_EQ(SplitCommandLine(JoinCommandLine(kArguments)), kArguments);
  for (const std::string& argument : kArguments) {
    EXPECT_EQ(SplitCommandLine(QuoteArgument(argument)), std::vector<std::string>{argument}) << argument;
  }
  // Input that JoinCommandLine wouldn't produce: the first two of the three quotes give a literal
  // one, the third closes the quoting, and d still belongs to the same argument.
  EXPECT_EQ(SplitCommandLine(R"(  a   "b c"""d  e\\\"f)"), (std::vector<std::string>{"a", R"(b c"d)", R"(e\"f)"}));
}

// Python's list2cmdline follows the same rules.
TEST(CommandLine, MatchesPythonsList2cmdline) {
  base::testing::ScratchDir dir("kivo-cmdline");
  std::vector<std::string> argv{"/usr/bin/python3", "-c",
                                "import subprocess, sys; sys.stdout.write(subprocess.list2cmdline(sys.argv[1:]))"};
  // Passed as separate argv entries, so Python gets them without any quoting applied.
  argv.insert(argv.end(), kArguments.begin(), kArguments.end());
  ASSERT_EQ(testing::Run(argv, dir.path() / "out"), 0);
  EXPECT_EQ(JoinCommandLine(kArguments), testing::ReadAll(dir.path() / "out"));
}

}  // namespace
}  // namespace kivo::update
