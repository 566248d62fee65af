// fake-iracing-reference-lap: writes the stand-in services' comparison lap.
// It drives the stand-in sim's car round the track layout (in this process,
// at the same model and pace 1), converts the telemetry file as the program's
// recorder does, builds the laps as telemetry upload does, and writes the
// first whole lap's telemetry (a gzipped version-1 blob: every channel an uploaded
// lap carries, its time channel among them) and its time into the listing.
//
// usage: fake-iracing-reference-lap IBT TRACK_LAYOUT TELEMETRY_OUT LISTING
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "pkg/base/clock.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/logger.h"
#include "pkg/games/iracing/converter.h"
#include "pkg/kivotelemetry/fixture.h"
#include "pkg/kivotelemetry/gzip.h"
#include "pkg/recording/store.h"
#include "pkg/services/telemetryupload/lap_builder.h"
#include "simulator.h"

namespace {

using namespace kivo;

// Line crossings beyond this number end the drive: with 2, the third finished lap does.
constexpr int kWholeLaps = 2;
constexpr std::uint16_t kIracing = 2;

// Drives the simulator by calling Step directly, with no pacer, so the file is written as fast as
// the machine allows. Pace and seed stay at their defaults. The returned path lies in dir, which
// the caller must keep until the file has been converted.
Result<std::filesystem::path> DriveFile(const std::filesystem::path& ibt, const std::filesystem::path& layout,
                                        const std::filesystem::path& dir) {
  fakeiracing::Config config;
  config.ibt = ibt;
  config.driveTrack = layout;
  config.telemetryDir = dir;
  // The process id keeps the mapping and event names apart from those of another run at the same
  // time.
  config.mapName = fmt::format("Local\\kivo-reference-lap-{}", getpid());
  config.eventName = config.mapName + "-event";
  auto sim = fakeiracing::Simulator::Start(config);
  if (!sim) return Fail(std::move(sim.error()));
  if (auto driving = (*sim)->StartDriving(); !driving) return Fail(std::move(driving.error()));
  int laps = 0;
  // The bound is 36000 steps, ten minutes of driving at 60 Hz. Reaching it is not an error here: a
  // file without a whole lap is refused later, by FirstWholeLap.
  for (int i = 0; i < 60 * 60 * 10 && laps <= kWholeLaps; ++i) {
    if (auto ok = (*sim)->Step(); !ok) return Fail(std::move(ok.error()));
    laps += static_cast<int>((*sim)->TakeFinishedLaps().size());
  }
  // Finishes the telemetry file, so this has to come before the path is handed on for conversion.
  auto parked = (*sim)->StopDriving();
  if (!parked) return Fail(std::move(parked.error()));
  return parked->path;
}

// Converts the file into a recording store under dir, builds the laps of its single stint and
// returns the first that is neither incomplete nor an out lap. The lap is moved out of the list,
// which is dropped afterwards.
Result<telemetryupload::RecordedLap> FirstWholeLap(const std::filesystem::path& file,
                                                   const std::filesystem::path& dir) {
  base::FakeClock clock;
  recording::Options options;
  options.Clock = &clock;
  auto store = recording::Store::Open(dir / "store", options);
  if (!store) return Fail(std::move(store.error()));
  iracing::IbtConverter converter(*store, {}, std::make_shared<base::CapturingLogger>(), clock);
  if (auto ok = converter.Convert(file, "reference"); !ok) return Fail(std::move(ok.error()));
  auto stints = (*store)->AllStints();
  // One uninterrupted drive should give exactly one stint; checking it here also makes stints[0]
  // below valid.
  if (stints.size() != 1) return Fail(Errorf("{} stints from the driven file", stints.size()));
  auto laps = telemetryupload::LapsFromRecording(**store, kIracing, 0, 0, stints[0]);
  (*store)->Close();
  // Checked after the store is closed, so a failed build closes it as well.
  if (!laps) return Fail(std::move(laps.error()));
  for (auto& lap : laps->Laps) {
    if ((lap.Lap.Flags & (kivotelemetry::LapIncomplete | kivotelemetry::LapOutLap)) == 0) return std::move(lap);
  }
  return Fail("no whole lap in the driven file");
}

// Replaces lapTime in the first entry of "laps" and leaves the rest of the listing, its key order
// included, as it was. The time is rounded to milliseconds: 83.45678 becomes 83456.78, then 83457,
// then 83.457. A missing or empty "laps" is an error, and the file stays untouched.
Result<void> WriteListing(const std::filesystem::path& path, double lap_time) {
  auto text = base::ReadFile(path);
  if (!text) return Fail(std::move(text.error()));
  auto listing = base::ParseOrderedJson(*text);
  if (!listing) return Fail(std::move(listing.error()));
  auto laps = listing->find("laps");
  if (laps == listing->end() || !laps->is_array() || laps->empty()) return Fail("no laps in the listing");
  (*laps)[0]["lapTime"] = std::round(lap_time * 1000) / 1000;
  return base::WriteFileAtomic(path, base::DumpJsonIndented(*listing, 2) + "\n", path.filename().string() + ".tmp");
}

Result<double> Run(char** argv) {
  // An array rather than a pointer to the literal, because mkdtemp writes the chosen name over the
  // X characters.
  char pattern[] = "/tmp/kivo-reference-lap-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return Fail("no scratch folder");
  const std::filesystem::path dir = pattern;
  auto file = DriveFile(argv[1], argv[2], dir);
  // A failed drive is carried in lap instead of returned at once, so the scratch folder is removed
  // on both outcomes.
  Result<telemetryupload::RecordedLap> lap = file ? FirstWholeLap(*file, dir) : Fail(std::move(file.error()));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!lap) return Fail(std::move(lap.error()));
  // Gzipped, as the service may send it.
  auto blob = kivotelemetry::Gzipped(kivotelemetry::fixture::Blob(lap->Lap.Telemetry));
  if (!blob) return Fail(std::move(blob.error()));
  const std::filesystem::path out = argv[3];
  if (auto ok = base::WriteFileAtomic(out, std::string(blob->begin(), blob->end()), out.filename().string() + ".tmp");
      !ok) {
    return Fail(std::move(ok.error()));
  }
  if (auto ok = WriteListing(argv[4], lap->Lap.LapTime); !ok) return Fail(std::move(ok.error()));
  // The time as built, unrounded; the listing holds it to the millisecond.
  return lap->Lap.LapTime;
}

}  // namespace

// Exits with 2 for wrong usage and 1 when any stage fails, with the reason on standard error.
int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: fake-iracing-reference-lap IBT TRACK_LAYOUT TELEMETRY_OUT LISTING\n");
    return 2;
  }
  auto lap = Run(argv);
  if (!lap) {
    fprintf(stderr, "fake-iracing-reference-lap: %s\n", lap.error().message().c_str());
    return 1;
  }
  printf("lap time %.3f\n", *lap);
  return 0;
}
