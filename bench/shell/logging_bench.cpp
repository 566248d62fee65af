// The cost of logging: a process-log line against a plain write of the same
// bytes, and an activity-list entry when the list is full against one while
// it still has room (dropping the oldest must not make entries dearer).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "pkg/activitylog/log.h"
#include "pkg/kivologger/kivo_handler.h"

namespace {

using namespace kivo;

const base::Attrs kAttrs = {{"service", "telemetry_upload"}, {"activity", "laps"}, {"laps", 3}, {"file", "a.ibt"}};

void BM_WriteSameBytes(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string line =
      R"({"time":"2026-12-15T09:05:01.123Z","level":"INFO","msg":"Uploaded laps","service":"telemetry_upload","activity":"laps","laps":3,"file":"a.ibt"})"
      "\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_WriteSameBytes);

void BM_ProcessLogLine(benchmark::State& state) {
  auto file = kivologger::LineWriter::OpenAppend("/dev/null");
  auto handler = kivologger::NewProcessHandler("1.0.0.0", *file, kivologger::LineWriter::StandardOutput());
  for (auto _ : state) handler->Info("Uploaded laps", kAttrs);
}
BENCHMARK(BM_ProcessLogLine);

void ActivityEntries(benchmark::State& state, bool full) {
  auto log = activitylog::New(base::Level::kInfo);
  auto logger = log->Logger(base::NullLogger(), "telemetry_upload");
  if (full) {
    for (std::size_t i = 0; i < activitylog::kMaxEntries; ++i) logger->Info("Uploaded laps", kAttrs);
  }
  std::size_t added = 0;
  for (auto _ : state) {
    if (!full && ++added == activitylog::kMaxEntries) {
      state.PauseTiming();
      log = activitylog::New(base::Level::kInfo);
      logger = log->Logger(base::NullLogger(), "telemetry_upload");
      added = 0;
      state.ResumeTiming();
    }
    logger->Info("Uploaded laps", kAttrs);
  }
}
void BM_ActivityEntryWithRoom(benchmark::State& state) { ActivityEntries(state, false); }
void BM_ActivityEntryWhenFull(benchmark::State& state) { ActivityEntries(state, true); }
BENCHMARK(BM_ActivityEntryWithRoom);
BENCHMARK(BM_ActivityEntryWhenFull);

}  // namespace

BENCHMARK_MAIN();
