#include "pkg/update/elevate.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"
#include "pkg/update/testing/signing.h"

namespace kivo::update {
namespace {

// A pkexec stand-in that records what it was asked to run, where and with
// what, reading the program through the path it was given.
constexpr std::string_view kFakePkexec = R"(#!/bin/sh
out=$(dirname "$0")
program=$1
shift
printf '%s\n' "$@" > "$out/args"
pwd > "$out/cwd"
cat "$program" > "$out/program"
touch "$out/done"
)";

bool WaitForFile(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(PkexecElevator, StartsTheHeldCopyWithTheArgumentsInTheFolder) {
  base::testing::ScratchDir dir("kivo-elevate");
  const auto bin = dir.path() / "bin";
  const auto work = dir.path() / "install dir";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(work);
  testing::WriteAll(bin / "pkexec", kFakePkexec);
  std::filesystem::permissions(bin / "pkexec", std::filesystem::perms::owner_all);

  auto file = LockedFile::Open(testing::Fixture("0.1.1.23"));
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto elevator = PkexecElevator("/nonexistent:" + bin.string(), nullptr);
  auto started = elevator->StartElevated(*file, R"(--appId=kivo "--installDir=/opt/Kivo App\\")", work.string());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_TRUE(WaitForFile(bin / "done"));

  EXPECT_EQ(testing::ReadAll(bin / "args"), "--appId=kivo\n--installDir=/opt/Kivo App\\\n");
  EXPECT_EQ(testing::ReadAll(bin / "cwd"), work.string() + "\n");
  EXPECT_EQ(testing::ReadAll(bin / "program"), testing::ReadAll(testing::Fixture("0.1.1.23")));
}

TEST(PkexecElevator, WithoutPkexecNothingStarts) {
  base::testing::ScratchDir dir("kivo-elevate");
  auto file = LockedFile::Open(testing::Fixture("0.1.1.23"));
  ASSERT_TRUE(file.has_value());
  auto started = PkexecElevator(dir.path().string(), nullptr)->StartElevated(*file, "--appId=kivo", "/");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "no way to ask for administrator rights: pkexec isn't installed");
}

TEST(LockedFile, TheHeldCopyCannotBeChanged) {
  base::testing::ScratchDir dir("kivo-locked");
  const auto path = dir.path() / "updater.exe";
  testing::WriteAll(path, "original");
  auto file = LockedFile::Open(path);
  ASSERT_TRUE(file.has_value());
  testing::WriteAll(path, "replaced");
  EXPECT_EQ(testing::ReadAll(file->ProcPath()), "original");
  std::ofstream writer(file->ProcPath(), std::ios::binary);
  writer << "changed";
  writer.close();
  EXPECT_EQ(testing::ReadAll(file->ProcPath()), "original");
  EXPECT_FALSE(LockedFile::Open(dir.path() / "missing").has_value());
}

}  // namespace
}  // namespace kivo::update
