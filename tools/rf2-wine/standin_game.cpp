// standin-game: a Windows stand-in for the game, built like the game is
// (MSVC C++ ABI) against the kit's interface. It loads Plugins\
// kivoRf2Plugin.dll from its working folder, checks the exports, creates
// the object, casts it as the game does and drives it through the vtable.
//
//   standin-game check   every step, with buffer-check run after each one
//   standin-game serve <seconds>   a session of three cars lapping, for a
//                                  reader outside Wine
//   standin-game drive <vehicles> <speed> <drive table> [<first row>]
//                                  the race of a whole-system run, from the
//                                  table's first row or the one given, until
//                                  "quit" or the end of standard input
// The exit code is the number of failed checks.
#include "console.h"
#include "drive_table.h"
#include "internals.h"
#include "nothrow_new.h"
#include "win32.h"

namespace {

using wine_tools::Arguments;
using wine_tools::Equal;
using wine_tools::FormatFixed;
using wine_tools::FormatNumber;
using wine_tools::ParseNumber;
using wine_tools::Print;
using wine_tools::PrintNumber;

constexpr const char* kPluginName = "Kivo rF2 Shared Memory Plugin - v1.0";
constexpr int kMaxCars = 200;
constexpr win32::Dword kCheckTimeoutMs = 60000;

unsigned failures = 0;

void Expect(bool ok, const char* what) {
  if (ok) return;
  ++failures;
  Print("standin-game: FAIL ");
  Print(what);
  Print("\n");
}

rf2::VehicleScoringInfoV01 cars[kMaxCars];
rf2::TelemInfoV01 telemetry;
rf2::ScoringInfoV01 scoring;
// Stand-ins for the records of callbacks the plug-in leaves at their
// defaults; those never read them.
alignas(8) uint8_t opaque[4096];

template <class T>
T& Opaque() {
  return *reinterpret_cast<T*>(opaque);
}

// The plug-in as the game holds it.
class LoadedPlugin {
 public:
  LoadedPlugin() : module_(win32::LoadLibraryW(L"Plugins\\kivoRf2Plugin.dll")) {
    Expect(module_ != nullptr, "LoadLibrary Plugins\\kivoRf2Plugin.dll");
    if (module_ == nullptr) return;
    auto name = reinterpret_cast<GetPluginNameFn>(win32::GetProcAddress(module_, "GetPluginName"));
    auto type = reinterpret_cast<GetPluginTypeFn>(win32::GetProcAddress(module_, "GetPluginType"));
    auto version = reinterpret_cast<GetPluginVersionFn>(win32::GetProcAddress(module_, "GetPluginVersion"));
    auto create = reinterpret_cast<CreatePluginObjectFn>(win32::GetProcAddress(module_, "CreatePluginObject"));
    destroy_ = reinterpret_cast<DestroyPluginObjectFn>(win32::GetProcAddress(module_, "DestroyPluginObject"));
    Expect(name && type && version && create && destroy_, "the five exports");
    if (!name || !type || !version || !create || !destroy_) return;
    Expect(Equal(name(), kPluginName), "GetPluginName");
    Expect(type() == rf2::kPluginTypeInternals, "GetPluginType is 3");
    Expect(version() == rf2::kInternalsVersion, "GetPluginVersion is 7");
    object_ = create();
    Expect(object_ != nullptr, "CreatePluginObject");
  }
  ~LoadedPlugin() {
    if (object_ != nullptr) destroy_(object_);
    if (module_ != nullptr) win32::FreeLibrary(module_);
  }
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  bool loaded() const { return object_ != nullptr; }
  rf2::PluginObject* object() const { return object_; }
  // The game's cast: the interface object sits 8 bytes before the
  // PluginObject part, behind the vtable pointer.
  rf2::InternalsPluginV07* plugin() const { return static_cast<rf2::InternalsPluginV07*>(object_); }

 private:
  win32::Handle module_;
  rf2::PluginObject* object_ = nullptr;
  DestroyPluginObjectFn destroy_ = nullptr;
};

// Runs buffer-check (next to this program) with `args`; true when it
// passes within the time limit.
bool Check(const char* args) {
  static win32::WChar line[2048];
  const char* prefix = "buffer-check.exe ";
  size_t n = 0;
  for (const char* p = prefix; *p != '\0'; ++p) line[n++] = static_cast<win32::WChar>(*p);
  for (const char* p = args; *p != '\0' && n + 1 < sizeof line / sizeof line[0]; ++p) {
    line[n++] = static_cast<win32::WChar>(*p);
  }
  line[n] = 0;
  win32::StartupInfo startup{};
  startup.cb = sizeof startup;
  win32::ProcessInformation info{};
  if (!win32::CreateProcessW(nullptr, line, nullptr, nullptr, 0, 0, nullptr, nullptr, &startup, &info)) {
    Expect(false, "starting buffer-check");
    return false;
  }
  win32::Dword code = 1;
  const bool finished = win32::WaitForSingleObject(info.process, kCheckTimeoutMs) == win32::kWaitObject0;
  if (finished) win32::GetExitCodeProcess(info.process, &code);
  win32::CloseHandle(info.thread);
  win32::CloseHandle(info.process);
  Expect(finished && code == 0, args);
  return finished && code == 0;
}

void Scoring(rf2::InternalsPluginV07& p, int vehicles, double et) {
  __builtin_memset(&scoring, 0, sizeof scoring);
  __builtin_memcpy(scoring.TrackName, "Kivo_Ring", 10);
  scoring.Session = 10;
  scoring.CurrentEt = et;
  scoring.LapDist = 1000;
  scoring.NumVehicles = vehicles;
  scoring.Vehicle = cars;
  p.UpdateScoring(scoring);
}

void Telemetry(rf2::InternalsPluginV07& p, rf2::Long id, double et) {
  __builtin_memset(&telemetry, 0, sizeof telemetry);
  telemetry.Id = id;
  telemetry.ElapsedTime = et;
  p.UpdateTelemetry(telemetry);
}

void CustomVariables(rf2::InternalsPluginV07& p) {
  const char* const captions[] = {" Enabled", "DedicatedServerMapGlobally"};
  const rf2::Long currents[] = {1, 0};
  rf2::Long i = 0;
  for (;; ++i) {
    rf2::CustomVariableV01 var{};
    if (!p.GetCustomVariable(i, var)) break;
    if (i > 1) continue;
    Expect(Equal(var.Caption, captions[i]), "custom variable caption");
    Expect(var.NumSettings == 2 && var.CurrentSetting == currents[i], "custom variable settings");
    rf2::CustomSettingV01 no{};
    rf2::CustomSettingV01 yes{};
    p.GetCustomVariableSetting(var, 0, no);
    p.GetCustomVariableSetting(var, 1, yes);
    Expect(Equal(no.Name, "False") && Equal(yes.Name, "True"), "custom variable setting names");
    p.AccessCustomVariable(var);
  }
  Expect(i == 2, "two custom variables");
}

// The callbacks the plug-in leaves at the kit's defaults, one per group.
void Defaults(rf2::InternalsPluginV07& p) {
  p.Load();
  p.Unload();
  Expect(!p.WantsGraphicsUpdates(), "WantsGraphicsUpdates default");
  Expect(!p.HasHardwareInputs(), "HasHardwareInputs default");
  double value = 0;
  Expect(!p.CheckHWControl("_Nothing", value) && !p.ForceFeedback(value), "hardware defaults");
  p.Error("stand-in game error text");
  p.SetPhysicsOptions(Opaque<rf2::PhysicsOptionsV01>());
  Expect(p.WantsToViewVehicle(Opaque<rf2::CameraControlInfoV01>()) == 0, "WantsToViewVehicle default");
  Expect(!p.WantsToDisplayMessage(Opaque<rf2::MessageInfoV01>()), "WantsToDisplayMessage default");
  p.SetEnvironment(Opaque<rf2::EnvironmentInfoV01>());
  Expect(!p.InitCustomControl(Opaque<rf2::CustomControlInfoV01>()), "InitCustomControl default");
  Expect(!p.WantsWeatherAccess(), "WantsWeatherAccess default");
  p.ThreadStarted(1);
  Expect(!p.WantsMultiSessionRulesAccess() && !p.WantsTrackRulesAccess() && !p.WantsPitMenuAccess(),
         "rules and pit menu defaults");
}

// Check arguments with a running version number.
class Args {
 public:
  Args& operator<<(const char* text) {
    Append(text);
    return *this;
  }
  Args& operator<<(int64_t value) {
    char text[24];
    FormatNumber(value, text);
    Append(text);
    return *this;
  }
  const char* text() const { return text_; }

 private:
  void Append(const char* text) {
    if (n_ > 0 && n_ + 1 < sizeof text_) text_[n_++] = ' ';
    for (; *text != '\0' && n_ + 1 < sizeof text_; ++text) text_[n_++] = *text;
    text_[n_] = '\0';
  }
  char text_[512] = {};
  size_t n_ = 0;
};

void RunChecks(const LoadedPlugin& game) {
  rf2::InternalsPluginV07& p = *game.plugin();
  Expect(reinterpret_cast<uintptr_t>(game.object()) - reinterpret_cast<uintptr_t>(&p) == 8,
         "PluginObject part sits behind the vtable pointer");
  for (int i = 0; i < kMaxCars; ++i) cars[i].Id = i;
  Check("absent");
  CustomVariables(p);
  Defaults(p);
  p.Startup(7000);
  Check("fresh 1");
  p.StartSession();
  Check("fresh 2");
  p.EnterRealtime();
  Expect(p.WantsScoringUpdates(), "WantsScoringUpdates");
  Expect(p.WantsTelemetryUpdates() == 2, "WantsTelemetryUpdates is 2");

  Scoring(p, 3, 10.0);
  Check("scoring 3 set 3 3 Kivo_Ring 0-2");
  for (rf2::Long id = 0; id < 3; ++id) Telemetry(p, id, 10.0 + 0.001 * id);
  Check("telemetry 3 done set 3 0-2");

  // A step in which vehicle 1 comes twice: what was seen is published.
  Telemetry(p, 0, 10.02);
  Telemetry(p, 1, 10.02);
  Check("telemetry 4 writing unset 3 0-2");
  Telemetry(p, 1, 10.021);
  Check("telemetry 4 done set 2 0-1");
  Telemetry(p, 2, 10.022);
  Check("telemetry 4 done unset 2 0-1");

  // 200 cars: the scoring keeps 128; the 129th telemetry record starts a
  // frame of its own.
  Scoring(p, kMaxCars, 20.0);
  Check("scoring 4 set 128 200 Kivo_Ring 0-127");
  for (rf2::Long id = 0; id < 128; ++id) Telemetry(p, id, 20.0);
  Check("telemetry 5 writing unset 2 0-1");
  Telemetry(p, 128, 20.0);
  Check("telemetry 6 writing set 128 128 1-127");
  for (rf2::Long id = 129; id < kMaxCars; ++id) Telemetry(p, id, 20.0);
  p.EndSession();
  Check("telemetry 6 done set 72 128-199");
  p.ExitRealtime();
  Check("telemetry 6 done unset 72 128-199");
  p.ThreadStopping(1);
  p.Shutdown();
  Check("absent");
}

// Three cars lapping a 1,000 m track at 50 m/s with telemetry every 20 ms
// and scoring every 200 ms, for `seconds` of session time, paced in real
// time so that a reader outside can follow.
void Serve(const LoadedPlugin& game, int64_t seconds) {
  rf2::InternalsPluginV07& p = *game.plugin();
  for (int i = 0; i < 3; ++i) {
    cars[i].Id = i;
    __builtin_memcpy(cars[i].VehicleName, "Kivo GT3 #1", 12);
    cars[i].IsPlayer = i == 0;
  }
  CustomVariables(p);
  p.Startup(7000);
  p.StartSession();
  p.EnterRealtime();
  const int64_t steps = seconds * 50;
  for (int64_t step = 0; step <= steps; ++step) {
    const double et = 0.02 * static_cast<double>(step);
    const double distance = 50.0 * et;
    const int lap = static_cast<int>(distance / 1000.0);
    for (int i = 0; i < 3; ++i) {
      cars[i].TotalLaps = static_cast<int16_t>(lap);
      cars[i].LapDistance = distance - 1000.0 * lap;
    }
    if (step % 10 == 0) Scoring(p, 3, et);
    for (rf2::Long id = 0; id < 3; ++id) {
      __builtin_memset(&telemetry, 0, sizeof telemetry);
      telemetry.Id = id;
      telemetry.ElapsedTime = et;
      telemetry.LapNumber = lap;
      telemetry.LapStartEt = 20.0 * lap;
      telemetry.Position.X = cars[id].LapDistance;
      telemetry.LocalVelocity.Z = -50.0;
      telemetry.Gear = 4;
      telemetry.EngineRpm = 7000;
      telemetry.RawThrottle = 1;
      telemetry.Fuel = 50;
      telemetry.PhysicalSteeringWheelRange = 540;
      p.UpdateTelemetry(telemetry);
    }
    win32::Sleep(20);
  }
  p.ExitRealtime();
  p.EndSession();
  p.Shutdown();
}

// The race of a whole-system run: `vehicles` cars on the track of a drive
// table (drive_table.h), the player car 0 playing the table's driven laps row
// by row from row `first` (the session joined at that row's time), car i > 0
// at a steady 40 + 2i m/s along the lap; one physics step
// of 0.02 s session time every 20/speed ms of real time, scoring every tenth
// step before the step's telemetry of every car, as the game sends them.
// Says "ready player=0 vehicles=<n> mean=<m/s>" once in real time (the
// table's mean speed), "lap n=<lap> start=<s> time=<s>" as the player
// finishes each lap and "table ended" when the player's car stops at the
// table's last row.
namespace race {

constexpr double kStep = drive_table::kStep;
constexpr int kMaxVehicles = 128;
constexpr size_t kMaxPath = 1024;

struct Car {
  double speed = 0;
  double distance = 0;  // since the session started
  int lap = 0;
  double lapStart = 0;
  double fuel = 60;
};

struct Table {
  const drive_table::Header* header = nullptr;
  const drive_table::Row* rows = nullptr;
  uint32_t count = 0;
};

Car field[kMaxVehicles];
Table table;
drive_table::Row player;
int quitRequested = 0;

bool ReadWhole(win32::Handle file, uint8_t* to, uint32_t size) {
  for (uint32_t done = 0; done < size;) {
    win32::Dword got = 0;
    if (!win32::ReadFile(file, to + done, size - done, &got, nullptr) || got == 0) return false;
    done += got;
  }
  return true;
}

bool Valid(const drive_table::Header& h, uint32_t size) {
  for (size_t i = 0; i < sizeof h.magic; ++i) {
    if (h.magic[i] != drive_table::kMagic[i]) return false;
  }
  return h.version == drive_table::kVersion && h.row_size == sizeof(drive_table::Row) && h.step == kStep &&
         h.rows >= 2 && h.rows <= drive_table::kMaxRows &&
         size == sizeof h + static_cast<uint64_t>(h.rows) * sizeof(drive_table::Row) && h.track_length > 1 &&
         h.track_length < 1e6;
}

// The table at `path`, read whole onto the heap after its size is checked
// against the largest a table may be.
bool LoadTable(const char* path) {
  static win32::WChar wide[kMaxPath];
  size_t n = 0;
  for (; path[n] != '\0'; ++n) {
    if (n + 1 == kMaxPath) return false;
    wide[n] = static_cast<win32::WChar>(path[n]);
  }
  wide[n] = 0;
  win32::Handle file = win32::CreateFileW(wide, win32::kGenericRead, win32::kFileShareRead, nullptr,
                                          win32::kOpenExisting, win32::kFileAttributeNormal, nullptr);
  if (file == win32::kInvalidHandle) return false;
  win32::FileInformation info{};
  constexpr uint64_t kLargest =
      sizeof(drive_table::Header) + uint64_t{drive_table::kMaxRows} * sizeof(drive_table::Row);
  bool ok = win32::GetFileInformationByHandle(file, &info) && info.sizeHigh == 0 &&
            info.sizeLow >= sizeof(drive_table::Header) && info.sizeLow <= kLargest;
  uint8_t* bytes = nullptr;
  if (ok) {
    bytes = static_cast<uint8_t*>(win32::HeapAlloc(win32::GetProcessHeap(), 0, info.sizeLow));
    ok = bytes != nullptr && ReadWhole(file, bytes, info.sizeLow);
  }
  win32::CloseHandle(file);
  ok = ok && Valid(*reinterpret_cast<const drive_table::Header*>(bytes), info.sizeLow);
  if (!ok) {
    if (bytes != nullptr) win32::HeapFree(win32::GetProcessHeap(), 0, bytes);
    return false;
  }
  table.header = reinterpret_cast<const drive_table::Header*>(bytes);
  table.rows = reinterpret_cast<const drive_table::Row*>(bytes + sizeof(drive_table::Header));
  table.count = table.header->rows;
  return true;
}

double TrackLength() { return table.header->track_length; }

// Standard input is read on a thread of its own: "quit" or its end stops
// the race.
win32::Dword WatchInput(void*) {
  char line[64];
  size_t n = 0;
  for (;;) {
    char c = 0;
    win32::Dword got = 0;
    if (!win32::ReadFile(win32::GetStdHandle(win32::kStdInputHandle), &c, 1, &got, nullptr) || got == 0) break;
    if (c != '\n') {
      if (n + 1 < sizeof line) line[n++] = c;
      continue;
    }
    line[n] = '\0';
    n = 0;
    if (Equal(line, "quit")) break;
  }
  __atomic_store_n(&quitRequested, 1, __ATOMIC_SEQ_CST);
  return 0;
}

void PrintFixed(double value) {
  char text[32];
  FormatFixed(value, text);
  Print(text);
}

void SayLap(int lap, double start, double time) {
  Print("lap n=");
  PrintNumber(lap);
  Print(" start=");
  PrintFixed(start);
  Print(" time=");
  PrintFixed(time);
  Print("\n");
}

void SendScoring(rf2::InternalsPluginV07& p, int vehicles, double et) {
  __builtin_memset(&scoring, 0, sizeof scoring);
  __builtin_memcpy(scoring.TrackName, "Kivo Test Ring", 15);
  scoring.Session = 1;
  scoring.CurrentEt = et;
  scoring.LapDist = TrackLength();
  scoring.NumVehicles = vehicles;
  for (int i = 0; i < vehicles; ++i) {
    rf2::VehicleScoringInfoV01& v = cars[i];
    __builtin_memset(&v, 0, sizeof v);
    v.Id = i;
    __builtin_memcpy(v.VehicleName, "Kivo GT3 #", 10);
    FormatNumber(i + 10, v.VehicleName + 10);
    v.TotalLaps = static_cast<int16_t>(field[i].lap);
    v.LapDistance = i == 0 ? player.lap_distance : field[i].distance - TrackLength() * field[i].lap;
    v.IsPlayer = i == 0;
    v.InPits = i == 0 && player.in_pits != 0;
  }
  scoring.Vehicle = cars;
  p.UpdateScoring(scoring);
}

void SendPlayer(rf2::InternalsPluginV07& p, double et) {
  __builtin_memset(&telemetry, 0, sizeof telemetry);
  telemetry.Id = 0;
  telemetry.ElapsedTime = et;
  telemetry.LapNumber = player.lap;
  telemetry.LapStartEt = player.lap_start;
  telemetry.Position.X = player.x;
  telemetry.Position.Z = player.y;
  telemetry.LocalVelocity.Z = -player.speed;
  telemetry.Gear = player.gear;
  telemetry.EngineRpm = player.rpm;
  telemetry.RawThrottle = player.throttle;
  telemetry.RawBrake = player.brake;
  telemetry.RawSteering = player.steering;
  telemetry.RawClutch = player.clutch;
  telemetry.Fuel = player.fuel;
  telemetry.PhysicalSteeringWheelRange = drive_table::kSteeringRange;
  p.UpdateTelemetry(telemetry);
}

void SendTelemetry(rf2::InternalsPluginV07& p, int i, double et) {
  const Car& car = field[i];
  __builtin_memset(&telemetry, 0, sizeof telemetry);
  telemetry.Id = i;
  telemetry.ElapsedTime = et;
  telemetry.LapNumber = car.lap;
  telemetry.LapStartEt = car.lapStart;
  telemetry.Position.X = car.distance - TrackLength() * car.lap;
  telemetry.LocalVelocity.Z = -car.speed;
  const int gear = static_cast<int>(car.speed / 12) + 1;
  telemetry.Gear = gear < 1 ? 1 : (gear > 6 ? 6 : gear);
  telemetry.EngineRpm = 3000 + 80 * car.speed;
  telemetry.RawThrottle = 1;
  telemetry.Fuel = car.fuel;
  telemetry.PhysicalSteeringWheelRange = 540;
  p.UpdateTelemetry(telemetry);
}

// The player's car after `step`: the table's row, or past its end the last
// row's place with the car stopped.
void MovePlayer(int64_t step) {
  if (step < table.count) {
    player = table.rows[step];
  } else if (player.speed != 0) {
    player.speed = player.throttle = player.rpm = 0;
    player.brake = 1;
    Print("table ended\n");
  }
  Car& me = field[0];
  if (player.lap != me.lap) {
    SayLap(me.lap, me.lapStart, player.lap_start - me.lapStart);
    me.lap = player.lap;
    me.lapStart = player.lap_start;
  }
}

// One physics step from session time `before`: a lap crossed inside it is
// timed by the car's speed.
void Step(rf2::InternalsPluginV07& p, int vehicles, int64_t step) {
  const double before = kStep * static_cast<double>(step);
  if (step % 10 == 0) SendScoring(p, vehicles, before);
  MovePlayer(step);
  for (int i = 1; i < vehicles; ++i) {
    Car& car = field[i];
    const double from = car.distance;
    car.distance += car.speed * kStep;
    const int lap = static_cast<int>(car.distance / TrackLength());
    if (lap != car.lap) {
      car.lap = lap;
      car.lapStart = before + (TrackLength() * lap - from) / car.speed;
    }
    car.fuel -= 0.0005;
  }
  SendPlayer(p, before + kStep);
  for (int i = 1; i < vehicles; ++i) SendTelemetry(p, i, before + kStep);
}

double MeanSpeed() {
  const drive_table::Row& first = table.rows[0];
  const drive_table::Row& last = table.rows[table.count - 1];
  return TrackLength() * (last.lap - first.lap) / (last.lap_start - first.lap_start);
}

void Drive(const LoadedPlugin& game, int vehicles, int64_t speed, int64_t first) {
  rf2::InternalsPluginV07& p = *game.plugin();
  for (int i = 1; i < vehicles; ++i) {
    Car& car = field[i];
    car.speed = 40 + 2 * i;
    car.distance = car.speed * kStep * static_cast<double>(first);
    car.lap = static_cast<int>(car.distance / TrackLength());
    car.lapStart = TrackLength() * car.lap / car.speed;
  }
  player = table.rows[first];
  field[0].lap = player.lap;
  field[0].lapStart = player.lap_start;
  CustomVariables(p);
  p.Startup(0);
  p.StartSession();
  p.EnterRealtime();
  win32::Handle input = win32::CreateThread(nullptr, 0, WatchInput, nullptr, 0, nullptr);
  Expect(input != nullptr, "the thread reading standard input");
  if (input != nullptr) win32::CloseHandle(input);
  Print("ready player=0 vehicles=");
  PrintNumber(vehicles);
  Print(" mean=");
  PrintFixed(MeanSpeed());
  Print("\n");
  const auto period = static_cast<win32::Dword>(20 / speed);
  for (int64_t step = first; input != nullptr && !__atomic_load_n(&quitRequested, __ATOMIC_SEQ_CST); ++step) {
    Step(p, vehicles, step);
    win32::Sleep(period);
  }
  p.ExitRealtime();
  p.EndSession();
  p.Shutdown();
}

}  // namespace race

unsigned Run() {
  // On the heap: frames stay under a page, there being no stack probes.
  // The process ends with ExitProcess, which frees it.
  const Arguments* parsed = new (std::nothrow) Arguments;
  if (parsed == nullptr) {
    Print("standin-game: out of memory\n");
    return 100;
  }
  const Arguments& args = *parsed;
  int64_t seconds = 0;
  int64_t vehicles = 0;
  int64_t speed = 0;
  int64_t first = 0;
  const bool check = Equal(args[0], "check");
  const bool serve = Equal(args[0], "serve") && ParseNumber(args[1], seconds);
  const bool drive = Equal(args[0], "drive") && ParseNumber(args[1], vehicles) && ParseNumber(args[2], speed) &&
                     vehicles >= 1 && vehicles <= race::kMaxVehicles && speed >= 1 && speed <= 20 &&
                     (args.count() < 5 || ParseNumber(args[4], first));
  if (!check && !serve && !drive) {
    Print(
        "usage: standin-game check | serve <seconds> | drive <vehicles 1-128> <speed 1-20> <drive table> [<first "
        "row>]\n");
    return 100;
  }
  if (drive && !race::LoadTable(args[3])) {
    Print("standin-game: not a drive table: ");
    Print(args[3]);
    Print("\n");
    return 100;
  }
  if (drive && first >= race::table.count) {
    Print("standin-game: the drive table has no row ");
    PrintNumber(first);
    Print("\n");
    return 100;
  }
  {
    const LoadedPlugin game;
    if (game.loaded()) {
      if (check) RunChecks(game);
      if (serve) Serve(game, seconds);
      if (drive) race::Drive(game, static_cast<int>(vehicles), speed, first);
    }
  }
  Print(failures == 0 ? "standin-game: OK\n" : "standin-game: failed\n");
  return failures;
}

}  // namespace

extern "C" void GameEntry() { win32::ExitProcess(Run()); }
