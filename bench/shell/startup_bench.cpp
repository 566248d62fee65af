// The desktop program's start-up, headless, against stand-in services of its
// own on free ports (named to it by a services file): from launch to the main window's first page served, and
// its resident memory once idle (browser processes excluded: there are none)
// and the shared libraries it has mapped. Targets: 0.5 s and 35 MB.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "fake-services/fake_services.h"
#include "pkg/base/testing/child_process.h"
#include "pkg/base/testing/loopback_client.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/domains/services_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double ResidentMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Distinct shared objects in the process's maps.
int MappedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> names;
  for (std::string line; std::getline(maps, line);) {
    if (auto at = line.find('/'); at != std::string::npos && line.find(".so", at) != std::string::npos) {
      names.insert(line.substr(at));
    }
  }
  return static_cast<int>(names.size());
}

// The program with only the environment named here, its log (standard error)
// and output on the pipe the benchmark reads.
kivo::base::testing::ChildProcess Start(const kivo::base::testing::ScratchDir& dir,
                                        const std::filesystem::path& services_file) {
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "run");
  std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
  return kivo::base::testing::ChildProcess(
      std::vector<std::string>{"/usr/bin/env", "-i", "HOME=" + (dir.path() / "home").string(),
                               "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(), "KIVO_WEBVIEW=headless",
                               "KIVO_SERVICES_FILE=" + services_file.string(), "PATH=/usr/bin:/bin", KIVO_PROGRAM},
      std::vector<std::string>{}, kivo::base::testing::ChildOptions{.stderr_to_stdout = true});
}

void BM_StartUpToFirstPage(benchmark::State& state) {
  kivo::fake::Options options;
  options.ports = {0, 0, 0, 0, 0};
  options.fixtures_dir = KIVO_SOURCE_DIR "/tools/fake-services/fixtures";
  auto services = kivo::fake::FakeServices::Start(options);
  if (!services) return state.SkipWithError(services.error().message().c_str());
  kivo::base::testing::ScratchDir own("kivo-bench-services");
  const auto ca = own.path() / "ca.pem";
  const auto services_file = own.path() / "services.json";
  std::ofstream(ca) << (*services)->CaPem();
  using kivo::fake::Service;
  std::ofstream(services_file) << kivo::base::EncodeJson(kivo::domains::ServicesFile{
      (*services)->Url(Service::kAuth), (*services)->Url(Service::kUser), (*services)->Url(Service::kMember),
      (*services)->Url(Service::kSimdata), (*services)->Url(Service::kUpdates), ca.string()});
  // The program trusts neither file if others could change it.
  for (const auto& path : {ca, services_file}) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  double rss = 0;
  int libraries = 0;
  for (auto _ : state) {
    kivo::base::testing::ScratchDir dir("kivo-bench");
    auto started = Clock::now();
    auto program = Start(dir, services_file);
    const std::string line = program.Expect("main window:");
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) {
      return state.SkipWithError(("no window address: " + line).c_str());
    }
    auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    std::string host = "Host: 127.0.0.1:" + m[1].str() + "\r\nConnection: close\r\n";
    std::string page = kivo::base::testing::LoopbackClient::Exchange(port, "GET /home HTTP/1.1\r\n" + host + "\r\n");
    auto served = Clock::now();
    if (page.rfind("HTTP/1.1 200", 0) != 0) return state.SkipWithError("the first page was not served");
    state.SetIterationTime(std::chrono::duration<double>(served - started).count());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rss = ResidentMegabytes(program.pid());
    libraries = MappedLibraries(program.pid());
  }
  state.counters["idle_rss_MB"] = rss;
  state.counters["libraries"] = libraries;
  state.counters["target_s"] = 0.5;
  state.counters["target_rss_MB"] = 35;
}
BENCHMARK(BM_StartUpToFirstPage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
