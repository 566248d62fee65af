// Run with a simulator namespace of its own (CMakeLists.txt): another run's
// stand-in sim, started without it, is no simulator of this run.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/testing/child_process.h"
#include "pkg/games/process_snapshot.h"
#include "pkg/shm/names.h"

namespace kivo::games {
namespace {

// `sleep` under the name, with or without this run's namespace; ended on
// every path.
class Sleeper {
 public:
  Sleeper(const std::string& name, bool in_this_run)
      : child_({"/bin/bash", "-c", "exec -a '" + name + "' sleep 60"},
               in_this_run ? std::vector<std::string>{} : std::vector<std::string>{"KIVO_SIM_NAMESPACE"}) {}
  // Waits until the process runs under its name.
  bool Renamed(const std::string& name) const {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      std::ifstream cmdline("/proc/" + std::to_string(child_.pid()) + "/cmdline", std::ios::binary);
      std::string argv0;
      std::getline(cmdline, argv0, '\0');
      if (argv0 == name) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  base::testing::ChildProcess child_;
};

bool Has(const std::vector<Process>& processes, std::string_view name) {
  return std::ranges::any_of(processes, [&](const Process& p) { return p.ExeFile == name; });
}

TEST(ProcessSnapshotInANamespace, SeesOnlyThisRunsProcesses) {
  ASSERT_FALSE(shm::SimNamespace().empty());
  Sleeper theirs("theirsSim.exe", false);
  Sleeper mine("mineSim.exe", true);
  ASSERT_TRUE(theirs.Renamed("theirsSim.exe"));
  ASSERT_TRUE(mine.Renamed("mineSim.exe"));
  auto snapshot = ProcessSnapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  EXPECT_TRUE(Has(*snapshot, "mineSim.exe"));
  EXPECT_FALSE(Has(*snapshot, "theirsSim.exe"));
}

}  // namespace
}  // namespace kivo::games
