// fake-lmu: the stand-in game. It loads the plug-in file with dlopen, as the
// game loads its plug-ins, and drives the plug-in's callbacks with the
// scripted race of simulator.h at 50 physics steps per second of session time
// (--speed runs session time faster than real time). It runs under the
// game's executable name.
//
// With --drive-track (a track-layout answer of the stand-in services) the
// race is on that track and the player's car is driven round it by the
// driving model; --drive-pace 1.02 drives 2 % slower, --drive-seed varies the
// laps. With --window (and a display) the game's window opens, titled
// --window-title, at --window-geometry WxH+X+Y (1920x1080+0+0 by default,
// made no larger than the screen unless given).
//
// Commands on standard input, one a line, each acknowledged with "ok <command>":
//   pause | resume     stop or restart stepping
//   session N          end the session and start session number N
//   quit               (also end of input, SIGINT, SIGTERM): leave real time, end, shut down
// Events on standard output: "window id=<x window>", "ready player=<id>
// vehicles=<n> mean=<m/s>", "lap n=<lap> start=<s> time=<s>" for each lap of
// the player, "error <text>".
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "game_window.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task.h"
#include "simulator.h"

namespace {

using namespace kivo::fakelmu;

constexpr std::string_view kExeName = "Le Mans Ultimate.exe";
// The title the desktop program looks for to put its overlays over the game.
constexpr std::string_view kWindowTitle = "Le Mans Ultimate";

kivo::base::Mutex outMu;

void Say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

volatile sig_atomic_t stopRequested = 0;
void OnStopSignal(int) { stopRequested = 1; }

struct Args {
  Script script;
  std::string plugin;
  double speed = 1;
  std::string exeName{kExeName};
  std::string driveTrack;
  bool window = false;
  std::string windowTitle{kWindowTitle};
  Geometry geometry;
  bool geometryGiven = false;
};

bool PositiveNumber(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out > 0 && std::isfinite(out);
}

bool ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--window") {
      args.window = true;
      continue;
    }
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return false;
    ++i;
    if (a == "--plugin") {
      args.plugin = v;
    } else if (a == "--vehicles") {
      args.script.vehicles = std::atoi(v);
    } else if (a == "--seed") {
      args.script.seed = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (a == "--track-length") {
      args.script.track_length = std::atof(v);
    } else if (a == "--pit-lap") {
      args.script.pit_lap = std::atoi(v);
    } else if (a == "--session") {
      args.script.session = std::atoi(v);
    } else if (a == "--speed") {
      args.speed = std::atof(v);
    } else if (a == "--exe-name") {
      args.exeName = v;
    } else if (a == "--drive-track") {
      args.driveTrack = v;
    } else if (a == "--drive-pace") {
      if (!PositiveNumber(v, args.script.drive.pace)) return false;
    } else if (a == "--drive-seed") {
      args.script.drive.seed = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (a == "--window-title") {
      args.windowTitle = v;
    } else if (a == "--window-geometry") {
      auto geometry = ParseGeometry(v);
      if (!geometry) return false;
      args.geometry = *geometry;
      args.geometryGiven = true;
    } else {
      return false;
    }
  }
  return !args.plugin.empty() && args.speed > 0 && args.script.track_length > 0;
}

// Runs again under the game's executable name, so a process list shows it
// as the game (argv[0] is what /proc/<pid>/cmdline starts with).
void BecomeGame(char** argv, const std::string& exeName) {
  std::string_view self = argv[0];
  auto slash = self.find_last_of("/\\");
  if ((slash == std::string_view::npos ? self : self.substr(slash + 1)) == exeName) return;
  std::vector<char*> next;
  std::string name = exeName;
  next.push_back(name.data());
  for (char** a = argv + 1; *a != nullptr; ++a) next.push_back(*a);
  next.push_back(nullptr);
  execv("/proc/self/exe", next.data());
  Say(std::string("error cannot run as ") + exeName + ": " + std::strerror(errno));
}

// The plug-in file, loaded and unloaded as the game does.
class LoadedPlugin {
 public:
  explicit LoadedPlugin(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) return;
    auto type = reinterpret_cast<GetPluginTypeFn>(dlsym(handle_, "GetPluginType"));
    auto version = reinterpret_cast<GetPluginVersionFn>(dlsym(handle_, "GetPluginVersion"));
    auto create = reinterpret_cast<CreatePluginObjectFn>(dlsym(handle_, "CreatePluginObject"));
    destroy_ = reinterpret_cast<DestroyPluginObjectFn>(dlsym(handle_, "DestroyPluginObject"));
    if (type == nullptr || version == nullptr || create == nullptr || destroy_ == nullptr) return;
    if (type() != rf2::kPluginTypeInternals || version() < rf2::kInternalsVersion) return;
    object_ = create();
  }
  ~LoadedPlugin() {
    if (object_ != nullptr) destroy_(object_);
    if (handle_ != nullptr) dlclose(handle_);
  }
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  rf2::InternalsPluginV07* plugin() const { return static_cast<rf2::InternalsPluginV07*>(object_); }
  std::string error() const { return handle_ == nullptr ? dlerror() : "not an internals plug-in of version 7"; }

 private:
  void* handle_;
  rf2::PluginObject* object_ = nullptr;
  DestroyPluginObjectFn destroy_ = nullptr;
};

// One line of standard input; false at its end or on a stop signal.
bool ReadLine(std::string& line, std::string& pending) {
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return true;
    }
    if (stopRequested) return false;
    char buf[256];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: fake-lmu --plugin FILE [--vehicles 1-128] [--seed N] [--track-length M] [--pit-lap N]\n"
                 "                [--session N] [--speed X] [--exe-name NAME]\n"
                 "                [--drive-track LAYOUT [--drive-pace F] [--drive-seed N]]\n"
                 "                [--window [--window-title TEXT] [--window-geometry WxH+X+Y]]\n");
    return 2;
  }
  BecomeGame(argv, args.exeName);
  prctl(PR_SET_NAME, args.exeName.substr(0, 15).c_str());
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;  // no SA_RESTART: the blocked read returns
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (!args.driveTrack.empty()) {
    auto track = kivo::fakeiracing::Track::Load(args.driveTrack);
    if (!track) {
      Say("error " + track.error().message());
      return 1;
    }
    args.script.track = std::move(*track);
  }
  std::unique_ptr<GameWindow> window;
  if (args.window) {
    auto opened = GameWindow::Open(args.windowTitle, args.exeName, args.geometry, args.geometryGiven);
    if (!opened) {
      Say("error " + opened.error().message());
      return 1;
    }
    window = std::move(*opened);
    char id[32];
    std::snprintf(id, sizeof id, "%#lx", window->id());
    Say(std::string("window id=") + id);
  }

  LoadedPlugin loaded(args.plugin);
  if (loaded.plugin() == nullptr) {
    Say("error cannot load the plug-in: " + loaded.error());
    return 1;
  }
  kivo::base::Mutex mu;
  Simulator sim(args.script, *loaded.plugin());
  sim.on_player_lap = [](const LapDone& lap) {
    Say("lap n=" + std::to_string(lap.lap) + " start=" + Number(lap.start) + " time=" + Number(lap.time));
  };
  sim.Start();
  Say("ready player=" + std::to_string(sim.player()) + " vehicles=" + std::to_string(args.script.vehicles) +
      " mean=" + Number(sim.player_mean_speed()));

  std::atomic<bool> running{true};
  std::atomic<bool> paused{false};
  kivo::base::Task stepper([&](const kivo::Context&) {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(kStep / args.speed));
    auto due = std::chrono::steady_clock::now();
    while (running && !stopRequested) {
      due += period;
      std::this_thread::sleep_until(due);
      if (paused) continue;
      std::lock_guard lock(mu);
      sim.Step();
    }
  });

  std::string line, pending;
  while (ReadLine(line, pending)) {
    if (line == "quit") break;
    if (line == "pause" || line == "resume") {
      paused = line == "pause";
    } else if (line.starts_with("session ")) {
      std::lock_guard lock(mu);
      sim.NextSession(std::atoi(line.c_str() + 8));
    } else {
      Say("error unknown command " + line);
      continue;
    }
    Say("ok " + line);
  }
  running = false;
  stepper.Stop();
  sim.Stop();
  return 0;
}
