/*
 * Pairs the telemetry and scoring buffers so that they open and close as one. Open builds both
 * locally and stores them only when both succeeded; until then, and after Close, reads and waits
 * fail with kFileClosed. Otherwise they go straight to the buffer concerned.
 */
#include "pkg/rf2sdk/rf2sdk.h"

#include <utility>

namespace kivo::rf2sdk {

Rf2Sdk::Rf2Sdk(Options options) : options_(std::move(options)) {
  // Lets Opened log without testing for a null logger.
  if (!options_.logger) options_.logger = base::NullLogger();
}

bool Rf2Sdk::Open() {
  // The old buffers go first, so a failed reopen leaves nothing connected.
  Close();
  auto telemetry = std::make_unique<MemoryBuffer<Telemetry>>(kTelemetryMapping, kTelemetryEvent, options_.retry_sleep);
  if (!Opened(telemetry->Open())) return false;
  auto scoring = std::make_unique<MemoryBuffer<Scoring>>(kScoringMapping, kScoringEvent, options_.retry_sleep);
  if (!Opened(scoring->Open())) {
    (void)telemetry->Close();  // the failed open is what counts
    return false;
  }
  telemetry_ = std::move(telemetry);
  scoring_ = std::move(scoring);
  return true;
}

// Only the last refusal's text is remembered, so retrying against the same refused buffer stays
// quiet. Other failures, such as a missing mapping, are not logged.
bool Rf2Sdk::Opened(Result<void> opened) {
  if (opened) return true;
  if (Is(opened.error(), shm::kNotPrivate) && opened.error().message() != refusal_) {
    refusal_ = opened.error().message();
    options_.logger->Warn("Refused the game plug-in's buffers", {{"error", refusal_}});
  }
  return false;
}

void Rf2Sdk::Close() {
  // Closing only lets go of the mappings: a failure leaves nothing to do.
  if (telemetry_) (void)telemetry_->Close();
  if (scoring_) (void)scoring_->Close();
  // Dropping the buffers also frees their records, so Data pointers from earlier updates end here.
  telemetry_.reset();
  scoring_.reset();
}

bool Rf2Sdk::IsConnected() const {
  return telemetry_ && scoring_ && telemetry_->IsConnected() && scoring_->IsConnected();
}

Result<Update<Telemetry>> Rf2Sdk::WaitForTelemetryUpdate(std::chrono::milliseconds timeout) {
  if (!telemetry_) return Fail(kFileClosed);
  return telemetry_->WaitForUpdate(timeout);
}

Result<Update<Scoring>> Rf2Sdk::WaitForScoringUpdate(std::chrono::milliseconds timeout) {
  if (!scoring_) return Fail(kFileClosed);
  return scoring_->WaitForUpdate(timeout);
}

Result<Update<Telemetry>> Rf2Sdk::GetTelemetryData() {
  if (!telemetry_) return Fail(kFileClosed);
  return telemetry_->GetData();
}

Result<Update<Scoring>> Rf2Sdk::GetScoringData() {
  if (!scoring_) return Fail(kFileClosed);
  return scoring_->GetData();
}

}  // namespace kivo::rf2sdk
