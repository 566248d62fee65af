// buffer-check: a second Windows process that opens the plug-in's named
// mappings and events as a reader in another process does, and checks one
// expected state of them. The stand-in game runs it at each step; the exit
// code is the number of failed checks.
//
//   buffer-check absent
//   buffer-check fresh <begin>
//   buffer-check telemetry <begin> done|writing set|unset <vehicles> <id or from-to>...
//   buffer-check scoring <begin> set|unset <vehicles> <session vehicles> <track> <id or from-to>...
#include "console.h"
#include "internals.h"
#include "nothrow_new.h"
#include "win32.h"

namespace {

using wine_tools::Arguments;
using wine_tools::Equal;
using wine_tools::ParseNumber;
using wine_tools::Print;
using wine_tools::PrintNumber;

// Both sizes leave room for 128 vehicle records: 16 + 128 * 1888 = 241680 for telemetry and 560 +
// 128 * 584 = 75312 for scoring. Change a record size or start offset and these must follow.
constexpr size_t kTelemetrySize = 241680;
constexpr size_t kScoringSize = 75312;
constexpr size_t kTelemetryRecords = 16;
// The scoring info follows three 4-byte fields: the two versions and BytesUpdatedHint.
constexpr size_t kScoringInfoAt = 12;
constexpr size_t kScoringVehiclesAt = 560;

unsigned failures = 0;

// Counts and prints a failure but does not stop, so one run reports every mismatch it reaches.
// Callers must return themselves when later checks would read a missing view.
void Expect(bool ok, const char* what, int64_t got = 0, int64_t want = 0) {
  if (ok) return;
  ++failures;
  Print("buffer-check: ");
  Print(what);
  Print(": got ");
  PrintNumber(got);
  Print(", want ");
  PrintNumber(want);
  Print("\n");
}

// Copying the bytes avoids alignment and aliasing trouble when reading a typed value out of a raw
// view.
template <class T>
T At(const uint8_t* view, size_t offset) {
  T value;
  __builtin_memcpy(&value, view + offset, sizeof value);
  return value;
}

// A mapping and its event opened by name, read-only.
class Opened {
 public:
  // Any step may fail and leaves its member null; present() tells the caller afterwards.
  Opened(const wchar_t* mapping, const wchar_t* event, size_t size) {
    mapping_ = win32::OpenFileMappingW(win32::kFileMapRead, 0, mapping);
    if (mapping_ != nullptr)
      view_ = static_cast<const uint8_t*>(win32::MapViewOfFile(mapping_, win32::kFileMapRead, 0, 0, size));
    event_ = win32::OpenEventW(win32::kSynchronize, 0, event);
  }
  ~Opened() {
    if (view_ != nullptr) win32::UnmapViewOfFile(view_);
    if (mapping_ != nullptr) win32::CloseHandle(mapping_);
    if (event_ != nullptr) win32::CloseHandle(event_);
  }
  // A copy would close the same handles twice. The Open functions can still return by value, since
  // the object is built directly in the caller's variable.
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  // To be checked before view() is read or EventSet() is called.
  bool present() const { return view_ != nullptr && event_ != nullptr; }
  const uint8_t* view() const { return view_; }
  // Consumes the auto-reset event's signal.
  bool EventSet() const { return win32::WaitForSingleObject(event_, 0) == win32::kWaitObject0; }

 private:
  win32::Handle mapping_ = nullptr;
  win32::Handle event_ = nullptr;
  const uint8_t* view_ = nullptr;
};

// The test run's name for an object: "<KIVO_SIM_NAMESPACE>.<base>" in
// development builds, as the plug-in names it; the base name otherwise.
class RunName {
 public:
  explicit RunName(const wchar_t* base) {
    win32::Dword n = 0;
#ifdef KIVO_RUN_OVERRIDES
    constexpr win32::Dword kMaxPrefix = 65;
    n = win32::GetEnvironmentVariableW(L"KIVO_SIM_NAMESPACE", text_, kMaxPrefix);
    // When the value does not fit, the call returns the size it needs, which is at least 65, so a
    // prefix of more than 64 characters is treated as if it were not set.
    if (n >= kMaxPrefix) n = 0;
    if (n > 0) text_[n++] = L'.';
#endif
    // Stops one element early to leave room for the terminator. After a 64-character prefix and
    // the dot, 62 characters remain for the base name.
    for (; *base != 0 && n + 1 < sizeof text_ / sizeof text_[0]; ++base) text_[n++] = *base;
    text_[n] = 0;
  }
  const wchar_t* get() const { return text_; }

 private:
  wchar_t text_[128] = {};
};

Opened OpenBuffer(const wchar_t* mapping, const wchar_t* event, size_t size) {
  return Opened(RunName(mapping).get(), RunName(event).get(), size);
}
Opened OpenTelemetry() { return OpenBuffer(L"$kivoRf2MM_Telemetry$", L"$kivoRf2MM_TelemetryReady$", kTelemetrySize); }
Opened OpenScoring() { return OpenBuffer(L"$kivoRf2MM_Scoring$", L"$kivoRf2MM_ScoringReady$", kScoringSize); }

// While a write is in progress the end version trails the begin version by one: for a begin of 7,
// End must be 6 when `writing` and 7 when done.
void ExpectVersions(const uint8_t* view, int64_t begin, bool writing) {
  Expect(At<uint32_t>(view, 0) == begin, "VersionUpdateBegin", At<uint32_t>(view, 0), begin);
  const int64_t end = writing ? begin - 1 : begin;
  Expect(At<uint32_t>(view, 4) == end, "VersionUpdateEnd", At<uint32_t>(view, 4), end);
}

// The signal is read once into a local because reading it resets the event; a second read for the
// message would show it unset. Any word other than "set" means unset.
void ExpectEvent(const Opened& b, const char* want) {
  const bool set = b.EventSet();
  Expect(set == Equal(want, "set"), "event set", set, Equal(want, "set"));
}

// The ids listed from argument `first` on, as single ids or ranges "a-b".
template <class IdAt>
void ExpectIds(const Arguments& args, size_t first, int64_t count, IdAt idAt) {
  int64_t slot = 0;
  for (size_t a = first; a < args.count(); ++a) {
    char text[32] = {};
    const char* arg = args[a];
    size_t dash = 0;
    while (arg[dash] != '\0' && arg[dash] != '-' && dash < 31) text[dash] = arg[dash], ++dash;
    int64_t from = 0;
    int64_t to = 0;
    // For a single id the comma expression sets `to` to `from` and yields false, meaning no error.
    // A range parses its second half from just after the dash.
    if (!ParseNumber(text, from) || (arg[dash] == '-' ? !ParseNumber(arg + dash + 1, to) : (to = from, false))) {
      Expect(false, "id argument", a, 0);
      return;
    }
    // `slot` runs on across arguments: "3 5-7" expects id 3 in slot 0 and ids 5, 6 and 7 in slots
    // 1 to 3, so the count must be 4. A reversed range adds no slots.
    for (int64_t id = from; id <= to; ++id, ++slot) Expect(idAt(slot) == id, "vehicle id", idAt(slot), id);
  }
  Expect(slot == count, "listed ids", slot, count);
}

void Absent() {
  Expect(!OpenTelemetry().present(), "telemetry buffer present", 1, 0);
  Expect(!OpenScoring().present(), "scoring buffer present", 1, 0);
}

void Fresh(int64_t begin) {
  const Opened t = OpenTelemetry();
  const Opened s = OpenScoring();
  Expect(t.present() && s.present(), "buffers present", 0, 1);
  // The views are null when opening failed, so the byte checks cannot go on.
  if (!t.present() || !s.present()) return;
  const Opened* both[] = {&t, &s};
  const size_t sizes[] = {kTelemetrySize, kScoringSize};
  for (int i = 0; i < 2; ++i) {
    ExpectVersions(both[i]->view(), begin, false);
    size_t nonzero = 0;
    // Starts at 8, just past the two 4-byte versions. The non-zero bytes are totalled first, so a
    // dirty buffer gives one failure with its count instead of one per byte.
    for (size_t o = 8; o < sizes[i]; ++o) nonzero += both[i]->view()[o] != 0;
    Expect(nonzero == 0, "bytes after the versions not zero", static_cast<int64_t>(nonzero), 0);
    ExpectEvent(*both[i], "set");
  }
}

void Telemetry(const Arguments& args) {
  int64_t begin = 0;
  int64_t n = 0;
  if (!ParseNumber(args[1], begin) || !ParseNumber(args[4], n)) return Expect(false, "arguments");
  const Opened t = OpenTelemetry();
  Expect(t.present(), "telemetry buffer present", 0, 1);
  if (!t.present()) return;
  ExpectVersions(t.view(), begin, Equal(args[2], "writing"));
  ExpectEvent(t, args[3]);
  // The hint counts from offset 8, its own position, to the end of the last used record: two
  // vehicles give 8 + 2 * 1888 = 3784.
  Expect(At<int32_t>(t.view(), 8) == 8 + 1888 * n, "BytesUpdatedHint", At<int32_t>(t.view(), 8), 8 + 1888 * n);
  Expect(At<int32_t>(t.view(), 12) == n, "NumVehicles", At<int32_t>(t.view(), 12), n);
  ExpectIds(args, 5, n,
            [&](int64_t slot) { return At<int32_t>(t.view(), kTelemetryRecords + 1888 * static_cast<size_t>(slot)); });
}

void Scoring(const Arguments& args) {
  int64_t begin = 0;
  int64_t n = 0;
  int64_t session = 0;
  if (!ParseNumber(args[1], begin) || !ParseNumber(args[3], n) || !ParseNumber(args[4], session)) {
    return Expect(false, "arguments");
  }
  const Opened s = OpenScoring();
  Expect(s.present(), "scoring buffer present", 0, 1);
  if (!s.present()) return;
  // Scoring has no "writing" form on the command line, so both versions must be equal.
  ExpectVersions(s.view(), begin, false);
  ExpectEvent(s, args[2]);
  // 552 is the distance from the hint at offset 8 to the first vehicle at 560; three vehicles give
  // 552 + 3 * 584 = 2304.
  Expect(At<int32_t>(s.view(), 8) == 552 + 584 * n, "BytesUpdatedHint", At<int32_t>(s.view(), 8), 552 + 584 * n);
  const size_t numAt = kScoringInfoAt + offsetof(rf2::ScoringInfoV01, NumVehicles);
  // The session's own vehicle count is passed separately from `n`, the number of records listed,
  // so a test can expect the two to differ.
  Expect(At<int32_t>(s.view(), numAt) == session, "ScoringInfo NumVehicles", At<int32_t>(s.view(), numAt), session);
  // The track name is compared as a terminated string at the very start of the scoring info.
  // Arguments are split at spaces, so the expected name cannot contain one.
  Expect(Equal(reinterpret_cast<const char*>(s.view() + kScoringInfoAt), args[5]), "TrackName");
  ExpectIds(args, 6, n,
            [&](int64_t slot) { return At<int32_t>(s.view(), kScoringVehiclesAt + 584 * static_cast<size_t>(slot)); });
}

unsigned Run() {
  // On the heap: frames stay under a page, there being no stack probes.
  // The process ends with ExitProcess, which frees it.
  const Arguments* parsed = new (std::nothrow) Arguments;
  if (parsed == nullptr) {
    Print("buffer-check: out of memory\n");
    return 1;
  }
  // Indexing past the last argument gives an empty string, so a run with no arguments matches no
  // check and falls through to the last branch.
  const Arguments& args = *parsed;
  int64_t begin = 0;
  if (Equal(args[0], "absent")) {
    Absent();
  } else if (Equal(args[0], "fresh") && ParseNumber(args[1], begin)) {
    Fresh(begin);
  } else if (Equal(args[0], "telemetry") && args.count() >= 5) {
    Telemetry(args);
  } else if (Equal(args[0], "scoring") && args.count() >= 6) {
    Scoring(args);
  } else {
    Print("buffer-check: unknown check\n");
    return 100;
  }
  return failures;
}

}  // namespace

// The entry point itself, as there is no C run time to call a main; it ends the process explicitly
// and passes the result on as the exit code.
extern "C" void CheckEntry() { win32::ExitProcess(Run()); }
