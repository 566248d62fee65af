// fake-iracing: the stand-in sim. It publishes the sim's shared-memory image
// by replaying a telemetry file at its tick rate (--publish sim: laid out and
// written as the sim itself does, without the begin word), serves the sim-status
// endpoint, prints the broadcasts it receives and, when told to drive, writes
// a telemetry file that it holds busy. It runs under the sim's executable name.
//
// Commands on standard input, one a line, each acknowledged with "ok <command>":
//   disconnect | connect     clear or set the connected bit
//   pause | resume           stop or restart publishing (the image goes stale)
//   not-running | running    what the status endpoint answers
//   clear-table | restore-table   empty the variable table or lay it out again
//   session-info FILE        replace the session-info text with the file's
//   drive | park             start or finish a telemetry file
//   step                     publish one record now
//   replay [SESSION_TIME] | live   (driving) show the replay from that time,
//                            by default the last whole lap's start, or the car live
//   window-move X Y          (with --window) move the sim's window
//   window-minimize | window-restore | window-raise
//   quit                     (also end of input, SIGINT, SIGTERM)
// Events on standard output: "ready port=<p> ticks=<rate>", "broadcast id=<n>
// command=<c> arg1=<a> lparam=<l>", "driving path=<p>", "parked path=<p>
// records=<n>", "replaying from=<s>", "window id=<x window>", "click x=<x> y=<y>", "error <text>".
// The status endpoint listens on --port, by default the sim's own; in a run
// with its own simulator namespace (KIVO_SIM_NAMESPACE, development builds)
// on a free port, which the ready line gives for KIVO_SIM_STATUS_PORT. The
// namespace also prefixes the mapping, event and broadcast names.
// With --window (and a display) the sim's main window opens, titled
// --window-title, at --window-geometry WxH+X+Y.
// With --drive-track (a track-layout answer of the stand-in services) a driver
// laps that track instead of the file being replayed: each record is the
// file's first with the driven car's channels, "lap number=<n> time=<s>" is
// printed for each whole lap; --drive-pace 1.02 drives 2 % slower, --drive-seed
// varies the laps, --time-scale runs session time faster than real time.
// --drive-now starts the telemetry file at once, as "drive" does.
// Telemetry files go into --telemetry-dir; without it into a folder of the
// run's own in the temporary folder, removed when the stand-in ends.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broadcast_listener.h"
#include "pacer.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/irsdk/sim_status.h"
#include "pkg/shm/names.h"
#include "sim_window.h"
#include "simulator.h"
#include "status_server.h"

namespace {

using namespace kivo;
using namespace kivo::fakeiracing;

constexpr std::string_view kExeName = "iRacingSim64DX11.exe";

kivo::base::Mutex outMu;

template <class... Args>
void Say(fmt::format_string<Args...> format, Args&&... args) {
  std::lock_guard lock(outMu);
  std::string line = fmt::format(format, std::forward<Args>(args)...) + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

volatile sig_atomic_t stopRequested = 0;
void OnStopSignal(int) { stopRequested = 1; }

struct Args {
  Config config;
  // A namespaced run shares no machine-wide name with another, the port included.
  std::uint16_t port = shm::SimNamespace().empty() ? irsdk::kSimStatusPort : 0;
  std::string message{irsdk::kBroadcastMessageName};
  std::string exeName{kExeName};
  bool window = false;
  std::string windowTitle{"iRacing.com Simulator"};
  // The game full screen at the screen's origin, where the default overlay placements fit.
  // A smaller screen gets a window of its own size.
  int windowX = 0, windowY = 0, windowWidth = 1920, windowHeight = 1080;
  bool geometryGiven = false;
  // Start the telemetry file at once, as `drive` does.
  bool driveNow = false;
  bool telemetryDirGiven = false;
};

// Without --telemetry-dir the telemetry files go into a folder of this run's
// own in the temporary folder, removed with all it holds when the stand-in ends.
class OwnTelemetryDir {
 public:
  Result<void> Make(Config& config) {
    std::string pattern = (std::filesystem::temp_directory_path() / "fake-iracing.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return Fail(Errorf("could not make a folder in {}: {}", pattern, std::strerror(errno)));
    }
    dir_ = config.telemetryDir = pattern;
    return {};
  }
  ~OwnTelemetryDir() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::filesystem::path dir_;
};

bool ParseGeometry(std::string_view text, Args& args) {
  return std::sscanf(std::string(text).c_str(), "%dx%d+%d+%d", &args.windowWidth, &args.windowHeight, &args.windowX,
                     &args.windowY) == 4 &&
         args.windowWidth > 0 && args.windowHeight > 0;
}

bool ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--ibt" && (v = value())) {
      args.config.ibt = v;
    } else if (a == "--map-name" && (v = value())) {
      args.config.mapName = v;
    } else if (a == "--event-name" && (v = value())) {
      args.config.eventName = v;
    } else if (a == "--message" && (v = value())) {
      args.message = v;
    } else if (a == "--telemetry-dir" && (v = value())) {
      args.config.telemetryDir = v;
      args.telemetryDirGiven = true;
    } else if (a == "--drive-track" && (v = value())) {
      args.config.driveTrack = v;
    } else if ((a == "--drive-pace" || a == "--time-scale") && (v = value())) {
      double x = 0;
      auto [p, ec] = std::from_chars(v, v + std::strlen(v), x);
      if (ec != std::errc{} || *p != '\0' || !(x > 0)) return false;
      (a == "--drive-pace" ? args.config.drive.pace : args.config.timeScale) = x;
    } else if (a == "--drive-seed" && (v = value())) {
      std::uint32_t n = 0;
      auto [p, ec] = std::from_chars(v, v + std::strlen(v), n);
      if (ec != std::errc{} || *p != '\0') return false;
      args.config.drive.seed = n;
    } else if (a == "--window") {
      args.window = true;
    } else if (a == "--drive-now") {
      args.driveNow = true;
    } else if (a == "--window-title" && (v = value())) {
      args.windowTitle = v;
    } else if (a == "--window-geometry" && (v = value())) {
      if (!ParseGeometry(v, args)) return false;
      args.geometryGiven = true;
    } else if (a == "--exe-name" && (v = value())) {
      args.exeName = v;
    } else if (a == "--publish" && (v = value())) {
      std::string_view mode = v;
      if (mode != "packed" && mode != "sim") return false;
      args.config.publishing = mode == "sim" ? irsdk::Publishing::kSimLike : irsdk::Publishing::kPacked;
    } else if ((a == "--port" || a == "--buffers") && (v = value())) {
      int n = 0;
      auto [p, ec] = std::from_chars(v, v + std::strlen(v), n);
      if (ec != std::errc{} || *p != '\0' || n < 0 || n > 65535) return false;
      if (a == "--port") {
        args.port = static_cast<std::uint16_t>(n);
      } else {
        args.config.numBuf = n;
      }
    } else {
      return false;
    }
  }
  return !args.config.ibt.empty();
}

// Runs again under the sim's executable name, so a process list shows it as
// the sim (argv[0] is what /proc/<pid>/cmdline starts with).
void BecomeSim(char** argv, const std::string& exeName) {
  std::string_view self = argv[0];
  auto slash = self.find_last_of("/\\");
  if ((slash == std::string_view::npos ? self : self.substr(slash + 1)) == exeName) return;
  std::vector<char*> next(argv, argv + 1);
  std::string name = exeName;
  next[0] = name.data();
  for (char** a = argv + 1; *a != nullptr; ++a) next.push_back(*a);
  next.push_back(nullptr);
  execv("/proc/self/exe", next.data());
  Say("error cannot run as {}: {}", exeName, std::strerror(errno));
}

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

void StartDriving(Simulator& s) {
  auto path = s.StartDriving();
  if (!path) {
    Say("error {}", path.error().message());
  } else {
    Say("driving path={}", path->string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    fprintf(stderr,
            "usage: fake-iracing --ibt FILE [--port N] [--map-name NAME] [--event-name NAME] [--message NAME]\n"
            "                    [--buffers 1-4] [--publish packed|sim] [--telemetry-dir DIR] [--exe-name NAME]\n"
            "                    [--window [--window-title TEXT] [--window-geometry WxH+X+Y]]\n"
            "                    [--drive-track LAYOUT [--drive-pace F] [--drive-seed N] [--time-scale F]]\n"
            "                    [--drive-now]\n");
    return 2;
  }
  BecomeSim(argv, args.exeName);
  prctl(PR_SET_NAME, args.exeName.substr(0, 15).c_str());

  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;  // no SA_RESTART: the blocked read returns
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Declared before the simulator, so removed after it has let go of its file.
  OwnTelemetryDir own;
  if (!args.telemetryDirGiven) {
    if (auto made = own.Make(args.config); !made) {
      Say("error {}", made.error().message());
      return 1;
    }
  }
  auto sim = Simulator::Start(args.config);
  if (!sim) {
    Say("error {}", sim.error().message());
    return 1;
  }
  auto status = StatusServer::Start(args.port);
  if (!status) {
    Say("error {}", status.error().message());
    return 1;
  }
  auto listener = BroadcastListener::Start(args.message, [&s = **sim](const Broadcast& b) {
    Unpacked u = Unpack(b.params);
    s.HandleBroadcast(u.command, u.arg1, u.lParam);
    Say("broadcast id={} command={} arg1={} lparam={}", b.messageId, u.command, u.arg1, u.lParam);
  });
  if (!listener) {
    Say("error {}", listener.error().message());
    return 1;
  }
  std::unique_ptr<SimWindow> window;
  if (args.window) {
    auto opened = SimWindow::Open(args.windowTitle, args.windowX, args.windowY, args.windowWidth, args.windowHeight,
                                  !args.geometryGiven, [](int x, int y) { Say("click x={} y={}", x, y); });
    if (!opened) {
      Say("error {}", opened.error().message());
      return 1;
    }
    window = std::move(*opened);
    Say("window id={:#x}", window->id());
  }
  Simulator& s = **sim;
  Pacer pacer(base::RealClock(), std::chrono::nanoseconds(1'000'000'000 / s.replay().tickRate()), [&s] {
    if (auto ok = s.Step(); !ok) Say("error {}", ok.error().message());
    for (const FinishedLap& lap : s.TakeFinishedLaps()) Say("lap number={} time={:.3f}", lap.lap, lap.time);
  });
  Say("ready port={} ticks={}", (*status)->port(), s.replay().tickRate());
  if (args.driveNow) StartDriving(s);

  std::string line, pending;
  while (ReadLine(line, pending)) {
    if (line == "quit") break;
    if (line == "disconnect" || line == "connect") {
      s.SetConnected(line == "connect");
    } else if (line == "pause" || line == "resume") {
      pacer.Pause(line == "pause");
    } else if (line == "not-running" || line == "running") {
      (*status)->SetRunning(line == "running");
    } else if (line == "clear-table" || line == "restore-table") {
      s.SetTableCleared(line == "clear-table");
    } else if (line.starts_with("session-info ")) {
      auto text = base::ReadFile(line.substr(std::string_view("session-info ").size()));
      if (!text) {
        Say("error {}", text.error().message());
        continue;
      }
      s.SetSessionInfo(std::move(*text));
    } else if (line.starts_with("window-") && !window) {
      Say("error no window (start with --window)");
      continue;
    } else if (line.starts_with("window-move ")) {
      int x = 0, y = 0;
      if (std::sscanf(line.c_str(), "window-move %d %d", &x, &y) != 2) {
        Say("error usage: window-move X Y");
        continue;
      }
      window->Move(x, y);
    } else if (line == "window-minimize") {
      window->Minimize();
    } else if (line == "window-restore") {
      window->Restore();
    } else if (line == "window-raise") {
      window->Raise();
    } else if (line == "replay" || line.starts_with("replay ")) {
      std::optional<double> from;
      if (line != "replay") {
        double t = 0;
        if (std::sscanf(line.c_str(), "replay %lf", &t) != 1) {
          Say("error usage: replay [SESSION_TIME]");
          continue;
        }
        from = t;
      }
      auto start = s.PlayReplay(from);
      if (!start) {
        Say("error {}", start.error().message());
        continue;
      }
      Say("replaying from={:.3f}", *start);
    } else if (line == "live") {
      s.StopReplay();
    } else if (line == "step") {
      if (auto ok = s.Step(); !ok) Say("error {}", ok.error().message());
    } else if (line == "drive") {
      StartDriving(s);
    } else if (line == "park") {
      auto parked = s.StopDriving();
      if (!parked) {
        Say("error {}", parked.error().message());
      } else {
        Say("parked path={} records={}", parked->path.string(), parked->records);
      }
    } else if (!line.empty()) {
      Say("error unknown command {}", base::Quote(line));
      continue;
    }
    if (!line.empty()) Say("ok {}", line);
  }
  pacer.Stop();
  return 0;
}
