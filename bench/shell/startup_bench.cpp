// The desktop program's start-up, headless, against stand-in services of its
// own on free ports (named to it by a services file): from launch to the main window's first page served, and
// its resident memory once idle (browser processes excluded: there are none)
// and the shared libraries it has mapped. Targets: 0.5 s and 35 MB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/domains/services_file.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string Exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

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

struct Launch {
  pid_t pid = -1;
  int err = -1;
};

Launch Start(const kivo::base::testing::ScratchDir& dir, const std::filesystem::path& services_file) {
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "run");
  std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
  std::vector<std::string> env = {"HOME=" + (dir.path() / "home").string(),
                                  "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(), "KIVO_WEBVIEW=headless",
                                  "KIVO_SERVICES_FILE=" + services_file.string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string program = KIVO_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  Launch launch;
  if (posix_spawn(&launch.pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) launch.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  launch.err = fds[0];
  return launch;
}

void End(Launch& launch) {
  if (launch.pid > 0) kivo::base::testing::EndChild(launch.pid);
  if (launch.err >= 0) ::close(launch.err);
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
    Launch launch = Start(dir, services_file);
    std::string line;
    for (char c; ::read(launch.err, &c, 1) == 1 && c != '\n';) line += c;
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) {
      End(launch);
      return state.SkipWithError(("no window address: " + line).c_str());
    }
    auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    std::string host = "Host: 127.0.0.1:" + m[1].str() + "\r\nConnection: close\r\n";
    std::string page = Exchange(port, "GET /home HTTP/1.1\r\n" + host + "\r\n");
    auto served = Clock::now();
    if (page.rfind("HTTP/1.1 200", 0) != 0) {
      End(launch);
      return state.SkipWithError("the first page was not served");
    }
    state.SetIterationTime(std::chrono::duration<double>(served - started).count());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rss = ResidentMegabytes(launch.pid);
    libraries = MappedLibraries(launch.pid);
    End(launch);
  }
  state.counters["idle_rss_MB"] = rss;
  state.counters["libraries"] = libraries;
  state.counters["target_s"] = 0.5;
  state.counters["target_rss_MB"] = 35;
}
BENCHMARK(BM_StartUpToFirstPage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
