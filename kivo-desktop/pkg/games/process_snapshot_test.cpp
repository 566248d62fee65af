// The process snapshot from a made-up process folder and from the real /proc.
#include "pkg/games/process_snapshot.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/testing/child_process.h"
#include "pkg/base/testing/scratch_dir.h"

namespace kivo::games {
namespace {

namespace fs = std::filesystem;

// Sorted, because a directory listing comes in no particular order.
std::vector<std::string> Names(const std::vector<Process>& processes) {
  std::vector<std::string> names;
  for (const auto& p : processes) names.push_back(p.ExeFile);
  std::ranges::sort(names);
  return names;
}

TEST(ExecutableName, SplitsOnBothSlashes) {
  EXPECT_EQ(ExecutableName(R"(C:\Games\Le Mans Ultimate\Le Mans Ultimate.exe)"), "Le Mans Ultimate.exe");
  EXPECT_EQ(ExecutableName("/usr/bin/iRacingSim64DX11.exe"), "iRacingSim64DX11.exe");
  EXPECT_EQ(ExecutableName(R"(Z:/mixed\path/rFactor2.exe)"), "rFactor2.exe");
  EXPECT_EQ(ExecutableName("bash"), "bash");
  // Nothing follows the last slash, so the name is empty; NameOf then turns to the short command
  // name.
  EXPECT_EQ(ExecutableName("/ends/with/"), "");
}

TEST(ProcessSnapshot, ReadsArgvZeroAndFallsBackToTheCommandName) {
  base::testing::ScratchDir proc("proc");
  // Writes no environ file, so the test needs a run without a simulator namespace: with one set,
  // InThisRun would reject these entries.
  auto process = [&](const std::string& pid, std::string_view cmdline, std::string_view comm) {
    fs::create_directories(proc.path() / pid);
    std::ofstream(proc.path() / pid / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(proc.path() / pid / "comm", std::ios::binary) << comm;
  };
  using namespace std::string_view_literals;
  // The short command name is cut to 15 characters, as Linux does, so finding the full name proves
  // that cmdline was used.
  process("10", "C:\\Games\\LMU\\Le Mans Ultimate.exe\0--flag\0"sv, "Le Mans Ultimat\n");
  process("11", "/usr/bin/bash\0-c\0"sv, "bash\n");
  process("12", ""sv, "kworker/0:1\n");
  // The sv suffix keeps the NUL, so this file is one byte long and not empty, yet its argv[0] is.
  process("13", "\0"sv, "kthreadd\n");
  // Not all digits, so it is passed over, as is uptime below.
  fs::create_directories(proc.path() / "self");
  fs::create_directories(proc.path() / "14");  // ended while being read
  std::ofstream(proc.path() / "uptime") << "1.0 2.0\n";
  auto snapshot = ProcessSnapshot(proc.path());
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  EXPECT_EQ(Names(*snapshot), (std::vector<std::string>{"Le Mans Ultimate.exe", "bash", "kthreadd", "kworker/0:1"}));
}

TEST(ProcessSnapshot, AMissingFolderIsAnError) {
  base::testing::ScratchDir dir("proc");
  EXPECT_FALSE(ProcessSnapshot(dir.path() / "absent").has_value());
}

TEST(ProcessSnapshot, FindsAProgramRunUnderAGamesName) {
  // The program is sleep and only its argv[0] is the game's path, so a match shows that the name
  // comes from the command line.
  base::testing::ChildProcess child({"/bin/bash", "-c", "exec -a 'C:\\Games\\rFactor2.exe' sleep 60"});
  ASSERT_TRUE(child.started());
  bool found = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Until bash has replaced itself the process still shows as bash, so the snapshot is repeated
  // every 10 ms for up to 30 s.
  while (!found && std::chrono::steady_clock::now() < until) {
    auto snapshot = ProcessSnapshot();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
    found = std::ranges::any_of(*snapshot, [](const Process& p) { return p.ExeFile == "rFactor2.exe"; });
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kivo::games
