// Run with a simulator namespace of its own (CMakeLists.txt): another run's
// stand-in sim, started without it, is no simulator of this run.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

extern char** environ;

namespace kivo::games {
namespace {

// `sleep` under the name, with or without this run's namespace; killed and
// reaped on every path.
class Sleeper {
 public:
  Sleeper(const std::string& name, bool in_this_run) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (in_this_run || !std::string_view(*e).starts_with("KIVO_SIM_NAMESPACE=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string script = "exec -a '" + name + "' sleep 60";
    const char* argv[] = {"/bin/bash", "-c", script.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/bash", nullptr, nullptr, const_cast<char**>(argv), envp.data()) != 0) pid_ = 0;
  }
  ~Sleeper() {
    if (pid_ > 0) base::testing::EndChild(pid_, SIGKILL);
  }
  // Waits until the process runs under its name.
  bool Renamed(const std::string& name) const {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
      std::string argv0;
      std::getline(cmdline, argv0, '\0');
      if (argv0 == name) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = 0;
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
