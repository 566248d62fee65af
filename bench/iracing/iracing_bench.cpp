// What the iRacing reader's paths cost, each against a plain-copy baseline in
// the same process: the sim's event to a frozen copy with the stand-in sim at
// 60 Hz, one freeze plus 65 reads by name, the clean and decode of a large
// session info, and reading every record of a one-hour telemetry file.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "fake-iracing/pacer.h"
#include "fake-iracing/simulator.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/ibtTelemetry/ibt.h"
#include "pkg/ibtTelemetry/writer.h"
#include "pkg/irsdk/irsdk.h"

namespace {

using namespace kivo;
using Clock = std::chrono::steady_clock;

const std::string kMemory = KIVO_FIXTURES_DIR "/iracing/monza-w13-memory.bin";
const std::string kIbt = KIVO_FIXTURES_DIR "/iracing/redbullring-w13-offline.ibt";

// Reads the whole file as chars and copies them to unsigned bytes. A file that cannot be opened
// gives an empty vector, so the error appears only when a caller parses it.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::uint8_t> out(chars.size());
  std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

// The sim publishes at 60 Hz; each iteration is the time from its write
// (event set) to the reader's frozen copy of that write.
void BM_EventToFrozenCopy(benchmark::State& state) {
  fakeiracing::Config config;
  config.ibt = kIbt;
  // The process id in both names keeps two runs at the same time from sharing a mapping or an
  // event.
  config.mapName = fmt::format("Local\\kivo-bench-map-{}", getpid());
  config.eventName = fmt::format("Local\\kivo-bench-event-{}", getpid());
  auto sim = fakeiracing::Simulator::Start(config);
  if (!sim) return state.SkipWithError(sim.error().message().c_str());
  // Publish time by tick, stamped before the write so a fast reader never
  // sees a write without its stamp.
  std::array<std::atomic<std::int64_t>, 1024> publishedAt{};
  (void)(*sim)->Step();  // a step that fails shows as frames the reader never sees
  // The step above comes before the pacer starts and writes no stamp, so its slot stays 0 and the
  // loop below passes over that tick.
  auto sdk =
      irsdk::IRSDK::New({irsdk::WithMemoryNames(config.mapName, config.eventName), irsdk::WithSimStatusCheck(false)});
  if (auto ok = sdk->Connect(); !ok) return state.SkipWithError(ok.error().message().c_str());
  // The interval is 16,666,666 ns. The callback uses the simulator and the stamps by reference;
  // both are declared earlier and so outlive the pacer.
  fakeiracing::Pacer pacer(base::RealClock(), std::chrono::nanoseconds(1'000'000'000 / 60), [&] {
    const std::int32_t next = (*sim)->lastTick() + 1;
    // A tick's slot is its number modulo 1024, so tick 1500 goes to slot 476. At 60 Hz a slot is
    // reused after about 17 s, long after the reader has looked it up.
    publishedAt[static_cast<std::size_t>(next) % publishedAt.size()] = Clock::now().time_since_epoch().count();
    (void)(*sim)->Step();  // as above
  });
  for (auto _ : state) {
    for (;;) {
      auto changed = sdk->FreezeVarBuffer();
      // Taken right after the freeze, so that looking up the tick and its stamp is not part of the
      // measured time.
      auto done = Clock::now().time_since_epoch().count();
      auto tick = sdk->TickCount();
      // A freeze that failed, found nothing new or has no tick leads to another try; none of them
      // counts as a sample.
      if (changed && *changed && tick) {
        auto at = publishedAt[static_cast<std::size_t>(*tick) % publishedAt.size()].load();
        if (at != 0) {
          // The division by 1e9 relies on steady_clock counting nanoseconds, as it does in the
          // usual Linux standard libraries.
          state.SetIterationTime(static_cast<double>(done - at) / 1e9);
          break;
        }
      }
    }
    sdk->UnfreezeVarBuffer();
  }
  // Stopped before the counters, stamps and simulator go out of scope, so that no callback is left
  // using them.
  pacer.Stop();
}
// Manual time counts only the span from write to copy, not the wait for the next write. 120
// samples at 60 Hz take about two seconds.
BENCHMARK(BM_EventToFrozenCopy)->UseManualTime()->Iterations(120)->Unit(benchmark::kMicrosecond);

// Takes the names in header order and returns fewer than 65 if there are fewer variables, which is
// why the benchmark reports the number it really read.
std::vector<std::string> First65Names(irsdk::IRSDK& sdk) {
  std::vector<std::string> names;
  for (const auto& v : sdk.GetVarHeaders()) {
    if (names.size() == 65) break;
    names.push_back(v.Name);
  }
  return names;
}

// Runs on a memory image loaded from disk, so no simulator and no waiting for an event are
// involved. The names are gathered before the loop, and the lookup by name stays inside it.
void BM_FreezeAndRead65(benchmark::State& state) {
  auto sdk = irsdk::IRSDK::New();
  if (auto ok = sdk->ConnectFromBytes(ReadAll(kMemory)); !ok) return state.SkipWithError(ok.error().message().c_str());
  auto names = First65Names(*sdk);
  double sum = 0;
  for (auto _ : state) {
    (void)sdk->FreezeVarBuffer();  // timed, not checked
    // A variable that cannot be read as a float adds 0, but the cost of its lookup is still timed.
    for (const auto& n : names) sum += sdk->GetFloat(n).value_or(0);
    sdk->UnfreezeVarBuffer();
  }
  benchmark::DoNotOptimize(sum);
  state.counters["vars"] = static_cast<double>(names.size());
}
BENCHMARK(BM_FreezeAndRead65);

// Baseline: copying the same buffer and loading 65 doubles at known offsets.
void BM_Baseline_CopyBufferAndLoad65(benchmark::State& state) {
  auto bytes = ReadAll(kMemory);
  auto h = irsdk::ParseHeader(bytes).value();
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(h.BufLen));
  double sum = 0;
  for (auto _ : state) {
    // The image is parsed once outside the loop, so each pass pays only for the copy, from a
    // buffer whose index is fixed.
    std::memcpy(copy.data(), bytes.data() + h.VarBufs[1].BufOffset, copy.size());
    for (int i = 0; i < 65; ++i) {
      float f;
      // Each load is a 4-byte float, so 65 of them cover the first 260 bytes, whatever channels
      // lie there; only the cost matters. memcpy is used because the byte buffer cannot be read
      // directly as floats.
      std::memcpy(&f, copy.data() + 4 * i, 4);
      sum += f;
    }
    benchmark::DoNotOptimize(copy.data());
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Baseline_CopyBufferAndLoad65);

// A session info of about 300 KB with 60 drivers: the memory fixture's text
// with its driver repeated under Windows-1252 names that need quoting, and
// radio frequencies to fill it out.
std::string LargeSessionInfo() {
  auto bytes = ReadAll(kMemory);
  auto h = irsdk::ParseHeader(bytes).value();
  std::string text(reinterpret_cast<const char*>(bytes.data()) + h.SessionInfoOffset,
                   static_cast<std::size_t>(h.SessionInfoLen));
  // The header gives the length of the region, which may be longer than the text, so the string is
  // cut at its first zero byte.
  text.resize(std::strlen(text.c_str()));
  auto driversAt = text.find(" Drivers:\n");
  // The entry runs from the first list item to the blank line that ends the section, and keeps one
  // newline so that its copies can be joined directly. The fixture has to contain these markers,
  // because the positions are used unchecked.
  auto entryAt = text.find(" - CarIdx:", driversAt);
  auto entryEnd = text.find("\n\n", entryAt);
  std::string entry = text.substr(entryAt, entryEnd - entryAt + 1);
  std::string drivers;
  for (int i = 0; i < 60; ++i) {
    std::string e = entry;
    auto name = e.find("UserName: ");
    auto eol = e.find('\n', name);
    // Only the name changes; the other fields, CarIdx included, are the same in all 60 copies. A
    // hex escape takes in every hex digit that follows it, so the space after \xe9 and the l after
    // \xfc matter: a letter from a to f there would become part of the escape.
    e.replace(name, eol - name, fmt::format("UserName: Jos\xe9 \"Speedy\" M\xfcller #{}", i));
    drivers += e;
  }
  std::string radio = "RadioInfo:\n SelectedRadioNum: 0\n Radios:\n - RadioNum: 0\n   Frequencies:\n";
  // Adds whole entries until the parts reach 307,200 bytes, so the last one may go slightly past
  // it. The original driver entry is counted here but cut out below, which makes the result
  // shorter by that much.
  for (int i = 0; radio.size() + text.size() + drivers.size() < 300 * 1024; ++i) {
    radio += fmt::format(
        "   - FrequencyNum: {}\n     FrequencyName: \"@DRIVER {}\"\n     Priority: 12\n     CarIdx: {}\n"
        "     EntryIdx: -1\n     ClubID: 0\n     CanScan: 1\n     CanSquawk: 1\n     Muted: 0\n"
        "     IsMutable: 1\n     IsDeletable: 0\n",
        i, i, i % 60);
  }
  // The copies take the place of the original entry. The rest resumes at the second newline of the
  // blank line, so the driver section still ends with one.
  return text.substr(0, entryAt) + drivers + text.substr(entryEnd + 1) + radio;
}

void BM_SessionInfoCleanAndDecode(benchmark::State& state) {
  const std::string raw = LargeSessionInfo();
  for (auto _ : state) {
    auto info = irsdk::DecodeSessionInfo(irsdk::CleanSessionInfo(raw));
    // Checks the result, the info inside it and the driver count, so a decode that stopped early
    // is not reported as a fast one.
    if (!info || !*info || (*info)->DriverInfo.Drivers.size() != 60) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  state.counters["text_kb"] = static_cast<double>(raw.size()) / 1024;
}
BENCHMARK(BM_SessionInfoCleanAndDecode)->Unit(benchmark::kMillisecond);

// Times the cleaning step alone on the same text; what BM_SessionInfoCleanAndDecode takes beyond
// this is the decoding.
void BM_SessionInfoCleanOnly(benchmark::State& state) {
  const std::string raw = LargeSessionInfo();
  for (auto _ : state) benchmark::DoNotOptimize(irsdk::CleanSessionInfo(raw));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_SessionInfoCleanOnly)->Unit(benchmark::kMillisecond);

// The floor for both benchmarks above: one allocation and copy of the same text, with its
// throughput reported in the same unit.
void BM_Baseline_CopySessionText(benchmark::State& state) {
  const std::string raw = LargeSessionInfo();
  for (auto _ : state) {
    std::string copy = raw;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_Baseline_CopySessionText);

// ---- telemetry file records ----

constexpr int kFileChannels = 65;
constexpr std::int64_t kHourRecords = 3600 * 60;
constexpr std::int64_t kChunkRecords = 1024;

// A one-hour, 60 Hz file of 65 scalar channels mixed as a real file mixes
// them (mostly floats, some doubles, ints, bit fields and bools), written with
// the test writer into a scratch folder that goes at exit.
struct HourFile {
  base::testing::ScratchDir dir{"kivo-ibt-bench"};
  // Built from dir, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path path = dir.path() / "hour.ibt";

  HourFile() {
    ibtTelemetry::Layout layout;
    // A repeating pattern of ten types. Over 65 channels it gives 40 floats (4), 7 doubles (5),
    // and 6 each of types 2, 3 and 1.
    constexpr std::int32_t kTypes[] = {4, 4, 4, 4, 5, 4, 2, 4, 3, 1};
    std::int32_t offset = 0;
    for (int c = 0; c < kFileChannels; ++c) {
      const std::int32_t type = kTypes[c % std::size(kTypes)];
      layout.Vars.push_back({type, offset, 1, false, fmt::format("Channel{}", c), "bench channel", ""});
      // Channels are packed without padding. The first ten take 41 bytes, so the eleventh starts
      // at offset 41, and the whole record is 270 bytes. Values may therefore be unaligned and
      // have to be copied with memcpy.
      offset += static_cast<std::int32_t>(irsdk::ElementSize(static_cast<irsdk::VarType>(type)));
    }
    layout.BufLen = offset;
    layout.SessionInfo = "---\nWeekendInfo:\n TrackName: bench\n...\n";
    layout.DiskSubHeader.SessionRecordCount = static_cast<std::int32_t>(kHourRecords);
    std::ofstream out(path, std::ios::binary);
    auto prefix = ibtTelemetry::EncodePrefix(layout);
    out.write(reinterpret_cast<const char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
    // One chunk's buffer, 1024 * 270 bytes, is reused for the whole file, so the hour is never
    // held in memory.
    std::vector<std::uint8_t> records(static_cast<std::size_t>(kChunkRecords * layout.BufLen));
    for (std::int64_t first = 0; first < kHourRecords; first += kChunkRecords) {
      // 216,000 records are 210 full chunks and a last one of 960, so the final write must be
      // shorter than the buffer.
      const std::int64_t n = std::min(kChunkRecords, kHourRecords - first);
      for (std::int64_t k = 0; k < n; ++k) {
        std::uint8_t* rec = records.data() + k * layout.BufLen;
        for (const auto& v : layout.Vars) {
          // The phase depends on the record's number in the file and on the channel's offset, so
          // values run on smoothly across chunks and differ between channels.
          const double x = std::sin(static_cast<double>(first + k) / 600.0 + v.Offset);
          const auto i = static_cast<std::int32_t>(x * 1000);
          const float f = static_cast<float>(x);
          const std::uint8_t b = x > 0 ? 1 : 0;
          // The source has to be as wide as ElementSize says for the type: the double, the float
          // or the one-byte flag, and the 32-bit integer for types 2 and 3.
          std::memcpy(rec + v.Offset,
                      v.Type == 5   ? static_cast<const void*>(&x)
                      : v.Type == 4 ? static_cast<const void*>(&f)
                      : v.Type == 1 ? static_cast<const void*>(&b)
                                    : static_cast<const void*>(&i),
                      static_cast<std::size_t>(irsdk::ElementSize(static_cast<irsdk::VarType>(v.Type))));
        }
      }
      out.write(reinterpret_cast<const char*>(records.data()), static_cast<std::streamsize>(n * layout.BufLen));
    }
  }
};

// The file is written on the first call, which the benchmark makes before its timed loop, and
// later runs reuse it.
const HourFile& Hour() {
  static const HourFile file;
  return file;
}

struct Opened {
  ibtTelemetry::IbtFile file;
  ibtTelemetry::IbtTelemetry ibt;
  std::vector<ibtTelemetry::VarHeader> channels;
  std::int64_t records = 0;
};

Result<Opened> Open(const std::filesystem::path& path) {
  auto file = ibtTelemetry::IbtFile::Open(path);
  if (!file) return Fail(std::move(file.error()));
  auto ibt = ibtTelemetry::ReadIbtFile(*file);
  if (!ibt) return Fail(std::move(ibt.error()));
  // The header is read before the file handle is moved in here; from this line on, only o.file may
  // be used.
  Opened o{std::move(*file), std::move(*ibt), {}, 0};
  // The position in this vector is the column number in both read paths, so the order of
  // VarHeaders decides which channel a column holds.
  for (const auto& [name, v] : o.ibt.VarHeaders) o.channels.push_back(v);
  o.records = ibtTelemetry::RecordCount(o.ibt, o.file.Size().value_or(0));
  return o;
}

// The subject: the reader's records in 1024-record batches and every
// channel's value through ValueAt, stored per channel (or only summed).
double ReadThroughTheReader(Opened& o, std::vector<std::vector<double>>& columns, bool store) {
  // The batch buffer is kept across chunks. A failed read returns -1; otherwise the result is the
  // sum, which stays 0 when values are stored.
  std::vector<std::uint8_t> batch;
  const std::int64_t len = o.ibt.Header.BufLen;
  double sum = 0;
  // clear() keeps the capacity, so with the caller's reserve the push_back calls below do not
  // allocate during the timing.
  for (auto& c : columns) c.clear();
  for (std::int64_t first = 0; first < o.records; first += kChunkRecords) {
    const std::int64_t n = std::min(kChunkRecords, o.records - first);
    if (!ibtTelemetry::ReadRecords(o.file, o.ibt, first, n, batch)) return -1;
    for (std::int64_t k = 0; k < n; ++k) {
      // A view into the batch, not a copy: with 270-byte records, record 2 starts at byte 540.
      auto record = std::span(batch).subspan(static_cast<std::size_t>(k * len), static_cast<std::size_t>(len));
      for (std::size_t c = 0; c < o.channels.size(); ++c) {
        const double v = ibtTelemetry::ValueAt(record, o.channels[c], 0).value_or(0);
        // Storing adds the cost of writing each value to memory; summing leaves mostly the
        // decoding, while still using every value.
        if (store) {
          columns[c].push_back(v);
        } else {
          sum += v;
        }
      }
    }
  }
  return sum;
}

// The floor: the same 1024-record reads, each channel's bytes copied into its
// column at offsets known in advance.
void CopyChunked(Opened& o, std::vector<std::vector<std::uint8_t>>& columns) {
  const std::int64_t len = o.ibt.Header.BufLen;
  std::vector<std::uint8_t> batch(static_cast<std::size_t>(kChunkRecords * len));
  std::vector<std::size_t> sizes;
  for (const auto& v : o.channels)
    sizes.push_back(static_cast<std::size_t>(irsdk::ElementSize(static_cast<irsdk::VarType>(v.Type))));
  // One write position per column, moved on by the element size after each value. Nothing checks
  // the end, so each column must already have room for all records.
  std::vector<std::uint8_t*> at(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) at[c] = columns[c].data();
  const std::int64_t start = o.ibt.VarBuffers.front().BufOffset;
  for (std::int64_t first = 0; first < o.records; first += kChunkRecords) {
    const std::int64_t n = std::min(kChunkRecords, o.records - first);
    auto chunk = std::span(batch).first(static_cast<std::size_t>(n * len));
    // Reads at an absolute position, the first record's offset plus the records before this chunk,
    // straight into the part of the batch that this chunk fills. A failed read ends the copy
    // early.
    if (!o.file.ReadFullAt(chunk, start + first * len)) return;
    for (std::int64_t k = 0; k < n; ++k) {
      const std::uint8_t* record = chunk.data() + k * len;
      for (std::size_t c = 0; c < sizes.size(); ++c) {
        std::memcpy(at[c], record + o.channels[c].Offset, sizes[c]);
        at[c] += sizes[c];
      }
    }
  }
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Each iteration reads the whole file through the reader and through the
// floor, in alternating order, and times both the same way; the iteration's
// time is the reader's, x_floor the ratio of the two totals.
void BM_IbtRecordReading(benchmark::State& state) {
  const bool store = state.range(0) != 0;
  auto subject = Open(Hour().path);
  auto floor = Open(Hour().path);
  if (!subject || !floor) return state.SkipWithError("cannot open the hour file");
  // Makes sure that the whole hour was written and is read back, since the column buffers and the
  // records/s figure below both assume it.
  if (subject->channels.size() != kFileChannels || subject->records != kHourRecords) {
    return state.SkipWithError("unexpected hour file");
  }
  std::vector<std::vector<double>> values(kFileChannels);
  for (auto& c : values) c.reserve(static_cast<std::size_t>(kHourRecords));
  std::vector<std::vector<std::uint8_t>> copies(kFileChannels);
  for (std::size_t c = 0; c < copies.size(); ++c) {
    // Sized in full before the timing, because CopyChunked writes through raw pointers and never
    // grows a column.
    copies[c].resize(static_cast<std::size_t>(
        kHourRecords * irsdk::ElementSize(static_cast<irsdk::VarType>(floor->channels[c].Type))));
  }
  double subjectSeconds = 0, floorSeconds = 0, sum = 0;
  bool subjectFirst = true;
  for (auto _ : state) {
    double took = 0;
    for (int pass = 0; pass < 2; ++pass) {
      auto start = Clock::now();
      // With subjectFirst true the reader runs in pass 0 and the floor in pass 1; with false it is
      // the other way round. Swapping each iteration keeps either one from always profiting from
      // caches the other has warmed.
      if ((pass == 0) == subjectFirst) {
        sum += ReadThroughTheReader(*subject, values, store);
        // Set only in this branch, so the time given to the library below is the reader's,
        // whichever pass it ran in.
        took = Seconds(start);
        subjectSeconds += took;
      } else {
        CopyChunked(*floor, copies);
        floorSeconds += Seconds(start);
      }
    }
    subjectFirst = !subjectFirst;
    state.SetIterationTime(took);
  }
  // The sum and both sets of columns are otherwise unused, so they are marked as needed to keep
  // the reads from being optimised away.
  benchmark::DoNotOptimize(sum);
  benchmark::DoNotOptimize(values.front().data());
  benchmark::DoNotOptimize(copies.front().data());
  state.SetItemsProcessed(state.iterations() * kHourRecords);  // records/s
  state.counters["x_floor"] = subjectSeconds / floorSeconds;
}
// Argument 1 stores the values and 0 only sums them. The iteration count is left to the library,
// which goes by the manual time; the floor's passes lengthen the run without counting towards it.
BENCHMARK(BM_IbtRecordReading)->ArgName("store")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
