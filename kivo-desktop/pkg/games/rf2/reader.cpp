#include "pkg/games/rf2/reader.h"

#include <chrono>
#include <optional>

namespace kivo::rf2 {

namespace {

constexpr std::chrono::milliseconds kWait{250};

}  // namespace

Reader::Reader(rf2sdk::Rf2Sdk& sdk, std::shared_ptr<base::Logger> logger, std::vector<Consumer*> consumers)
    : sdk_(sdk), logger_(std::move(logger)), consumers_(std::move(consumers)) {}

Reader::~Reader() { Stop(); }

void Reader::Start() {
  if (task_.Running()) return;
  (void)task_.Start([this](const Context& ctx) { Run(ctx); });  // not Running, so not from Run
}

void Reader::Stop() { task_.Stop(); }

void Reader::Run(const Context& ctx) {
  logger_->Debug("rF2 reader started");
  std::optional<std::uint32_t> last_version;
  while (!ctx.Done()) {
    auto telemetry = sdk_.WaitForTelemetryUpdate(kWait);
    if (!telemetry) {
      // A buffer the game cut fails at once, time after time, until the
      // game handler lets it go: no reason to ask again before then. A
      // time-out or a write that took too long has waited already.
      const Error& e = telemetry.error();
      if (!Is(e, rf2sdk::kWaitTimeout) && !Is(e, rf2sdk::kMaxRetries)) ctx.WaitFor(kWait);
      continue;
    }
    if (last_version && *last_version == telemetry->Header.VersionUpdateBegin) continue;
    last_version = telemetry->Header.VersionUpdateBegin;
    auto scoring = sdk_.GetScoringData();
    if (!scoring) continue;
    const Snapshot snapshot{telemetry->Header, telemetry->Data, scoring->Header, scoring->Data};
    for (Consumer* consumer : consumers_) consumer->Tick(snapshot);
  }
  logger_->Debug("rF2 reader stopped");
}

}  // namespace kivo::rf2
