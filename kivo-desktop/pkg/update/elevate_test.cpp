/*
 * Runs PkexecElevator against shell scripts that stand in for pkexec, found through a search path
 * that points at a scratch folder. The scripts play out consent, refusal, failure and silence, and
 * the tests check when StartElevated returns, with which error, and what was handed to pkexec. The
 * last test covers LockedFile, whose unchangeable copy is what gets started.
 */
#include "pkg/update/elevate.h"

#include <elf.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"
#include "pkg/update/testing/signing.h"

namespace kivo::update {
namespace {

// A pkexec stand-in that records what it was asked to run, waits as the
// password prompt does, then runs it from root's home folder, as pkexec does
// ("/" here).
constexpr std::string_view kFakePkexec = R"(#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/asked"
sleep 1
cd /
exec "$@"
)";

// StartElevated returns when the program is opened, which is before it has done its work, so its
// output has to be waited for.
bool WaitForFile(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A scratch folder with a fake pkexec in its own bin folder, so that the search path can include
// or leave out pkexec.
struct PkexecDir {
  base::testing::ScratchDir dir{"kivo-elevate"};
  // Initialised from dir, so it must stay declared after it.
  std::filesystem::path bin = dir.path() / "bin";

  explicit PkexecDir(std::string_view script) {
    std::filesystem::create_directories(bin);
    testing::WriteAll(bin / "pkexec", script);
    // The lookup takes only files with execute permission.
    std::filesystem::permissions(bin / "pkexec", std::filesystem::perms::owner_all);
  }
  // Each call rewrites the same path on disk. Copies held earlier are unaffected, since a
  // LockedFile keeps its own content.
  LockedFile Held(std::string_view content) const {
    testing::WriteAll(dir.path() / "updater", content);
    auto file = LockedFile::Open(dir.path() / "updater");
    EXPECT_TRUE(file.has_value());
    return std::move(*file);
  }
  // A real program of this machine's kind, needed to get past the check of the first bytes.
  LockedFile Native() const { return Held(testing::ReadAll(KIVO_NATIVE_UPDATER)); }
};

TEST(PkexecElevator, ReturnsOnceTheElevatedProcessHasOpenedTheHeldCopy) {
  PkexecDir pkexec(kFakePkexec);
  const auto work = pkexec.dir.path() / "install dir";
  std::filesystem::create_directories(work);
  auto file = std::make_optional(pkexec.Native());
  // The first folder doesn't exist, so the lookup must go on to the next one. A null logger is
  // replaced by one that logs nothing.
  auto elevator = PkexecElevator("/nonexistent:" + pkexec.bin.string(), nullptr);
  const auto asked = std::chrono::steady_clock::now();
  // The two backslashes before the closing quote stand for one, so the updater receives a path
  // that ends in a single backslash.
  auto started = elevator->StartElevated(*file, R"(--appId=kivo "--installDir=/opt/Kivo App\\")", work.string());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // The script sleeps for a second before it runs the program. Returning sooner would mean that
  // the start of pkexec was taken for the start of the updater; 900 ms leaves some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(900));
  // The program quits and lets go of its copy; the started updater still has it.
  file.reset();
  // It ran in the install folder, with its arguments, though pkexec started in "/".
  ASSERT_TRUE(WaitForFile(work / "args"));
  EXPECT_EQ(testing::ReadAll(work / "args"), "--appId=kivo\n--installDir=/opt/Kivo App\\\n");
  const std::string command = testing::ReadAll(pkexec.bin / "asked");
  // The script records one argument per line. The process and descriptor numbers after /proc/
  // vary, so only the part before them is compared.
  const std::string handed = "/usr/bin/env\n--chdir=" + work.string() + "\n--\n/proc/";
  EXPECT_EQ(command.substr(0, handed.size()), handed) << command;
}

// Covers both ways a start can fail once pkexec runs: the child ends without opening the copy, or
// the limit passes. The last script uses exec so that the sleep is the child itself and gets the
// signal that ends it.
TEST(PkexecElevator, NothingStartedIsAnError) {
  struct Case {
    std::string_view script;
    base::Duration limit;
    std::string_view error;
  };
  const Case cases[] = {
      {"#!/bin/sh\nsleep 0.2\nexit 126\n", kPromptLimit, "the updater didn't get administrator rights"},
      {"#!/bin/sh\nexit 127\n", kPromptLimit, "the updater didn't get administrator rights"},
      {"#!/bin/sh\nexit 1\n", kPromptLimit, "pkexec ended without starting the updater (exit status 1)"},
      {"#!/bin/sh\nexec sleep 60\n", std::chrono::seconds(1),
       "no answer to the request for administrator rights, so the updater wasn't started"},
  };
  for (const Case& c : cases) {
    PkexecDir pkexec(c.script);
    auto file = pkexec.Native();
    const auto asked = std::chrono::steady_clock::now();
    auto started = PkexecElevator(pkexec.bin.string(), nullptr, c.limit)->StartElevated(file, "--appId=kivo", "/");
    ASSERT_FALSE(started.has_value()) << c.script;
    EXPECT_EQ(started.error().message(), c.error);
    // Well below both the 60-second sleep and the two-minute prompt limit, so it fails if an early
    // exit goes unnoticed or the silent child is waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20)) << c.script;
  }
}

// These refusals all come before anything is spawned.
TEST(PkexecElevator, WithoutPkexecOrARunnableProgramNothingStarts) {
  PkexecDir pkexec(kFakePkexec);
  auto native = pkexec.Native();
  // Searches the parent of bin, which holds no pkexec itself. The program is a runnable one, so
  // the lookup is what fails.
  auto missing = PkexecElevator(pkexec.dir.path().string(), nullptr)->StartElevated(native, "--appId=kivo", "/");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no way to ask for administrator rights: pkexec isn't installed");

  auto windows = LockedFile::Open(testing::Fixture("0.1.1.23"));
  ASSERT_TRUE(windows.has_value());
  // Starts with none of the known markers (ELF, "#!" or "MZ"), so it reaches the general message.
  testing::WriteAll(pkexec.dir.path() / "data", "\x01\x02 not a program");
  auto data = LockedFile::Open(pkexec.dir.path() / "data");
  ASSERT_TRUE(data.has_value());
  auto elevator = PkexecElevator(pkexec.bin.string(), nullptr);
  auto refused = elevator->StartElevated(*windows, "--appId=kivo", "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the updater is a Windows program, which can't run on this system");
  refused = elevator->StartElevated(*data, "--appId=kivo", "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the updater isn't a program this system can run");

  // pkexec runs a script through the held copy's path, which the interpreter
  // can't open; an ELF program of another machine doesn't run either.
  auto script = pkexec.Held("#!/bin/sh\necho updating\n");
  refused = elevator->StartElevated(script, "--appId=kivo", "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the updater is a script, which can't be started with administrator rights");
  std::string foreign = testing::ReadAll(KIVO_NATIVE_UPDATER);
  // e_machine, little-endian; both machines' numbers fit its low byte.
  const bool native_is_arm = static_cast<unsigned char>(foreign[18]) == EM_AARCH64;
  // Offset 18 is the 16 bytes of e_ident plus the 2 of e_type. Class and byte order stay as they
  // were, so only the machine check can refuse the file, and the value chosen differs from the
  // native one on ARM as well.
  foreign[18] = static_cast<char>(native_is_arm ? EM_RISCV : EM_AARCH64);
  auto other = pkexec.Held(foreign);
  refused = elevator->StartElevated(other, "--appId=kivo", "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the updater is a program for another kind of computer");
  // The typed detail lets a caller tell a program that can never start here from a refused prompt.
  EXPECT_NE(As<UpdaterCannotRun>(refused.error()), nullptr);
  EXPECT_NE(As<UpdaterCannotRun>(missing.error()), nullptr);
  // The fake writes this file before anything else, so its absence shows that pkexec was never
  // run.
  EXPECT_FALSE(std::filesystem::exists(pkexec.bin / "asked"));
}

TEST(LockedFile, TheHeldCopyCannotBeChanged) {
  base::testing::ScratchDir dir("kivo-locked");
  const auto path = dir.path() / "updater.exe";
  testing::WriteAll(path, "original");
  auto file = LockedFile::Open(path);
  ASSERT_TRUE(file.has_value());
  // Replacing the file on disk after Open must not reach the held copy.
  testing::WriteAll(path, "replaced");
  EXPECT_EQ(testing::ReadAll(file->ProcPath()), "original");
  // Streams don't throw by default, so the refused write is silent and the content is compared
  // instead.
  std::ofstream writer(file->ProcPath(), std::ios::binary);
  writer << "changed";
  writer.close();
  EXPECT_EQ(testing::ReadAll(file->ProcPath()), "original");
  EXPECT_FALSE(LockedFile::Open(dir.path() / "missing").has_value());
}

}  // namespace
}  // namespace kivo::update
