/*
 * Decides line by line what may be logged, and counts what may not. Take charges a line to its
 * source's bucket and to the page-wide one, or adds it to the dropped count; Due later hands those
 * counts out and resets them. Callers pass the time in, and both methods hold mu_ throughout.
 */
#include "console_budget.h"

#include <algorithm>
#include <utility>

#include "text.h"

namespace kivo::overlay_host {
namespace {

constexpr double kPageRate = 2 * ConsoleBudget::kPerSourceRate;
constexpr double kPageBurst = 2 * ConsoleBudget::kPerSourceBurst;

}  // namespace

bool ConsoleBudget::Take(std::string_view source, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Bucket& own = Of(source);
  // Both buckets are checked before either pays, so a line the page-wide bucket refuses costs its
  // source no token.
  if (!Fill(own, kPerSourceRate, kPerSourceBurst, now) || !Fill(page_, kPageRate, kPageBurst, now)) {
    ++own.dropped;
    return false;
  }
  own.tokens -= 1;
  page_.tokens -= 1;
  return true;
}

std::vector<ConsoleBudget::Dropped> ConsoleBudget::Due(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<Dropped> due;
  const auto tell = [&](const std::string& source, Bucket& bucket) {
    if (!DueToTell(bucket, now)) return;
    due.push_back({source, std::exchange(bucket.dropped, 0)});
    bucket.told = now;
  };
  for (auto& [source, bucket] : sources_) tell(source, bucket);
  tell("", others_);
  return due;
}

bool ConsoleBudget::Fill(Bucket& bucket, double rate, double burst, Clock::time_point now) {
  if (!bucket.used) {
    bucket = {.tokens = burst, .filled = now, .told = now, .dropped = 0, .used = true};
  } else {
    const double seconds = std::chrono::duration<double>(now - bucket.filled).count();
    bucket.tokens = std::min(burst, bucket.tokens + rate * std::max(0.0, seconds));
    // Never moved back, or an earlier time arriving late would let the same interval refill the
    // bucket twice.
    bucket.filled = std::max(bucket.filled, now);
  }
  return bucket.tokens >= 1;
}

bool ConsoleBudget::DueToTell(const Bucket& bucket, Clock::time_point now) {
  return bucket.dropped > 0 && (now - bucket.filled >= kQuiet || now - bucket.told >= kReportEvery);
}

ConsoleBudget::Bucket& ConsoleBudget::Of(std::string_view source) {
  source = source.substr(0, Utf8Prefix(source, kMaxSourceBytes));
  // Looked up before the limit is checked, so known sources keep their buckets once the map is
  // full.
  if (auto it = sources_.find(source); it != sources_.end()) return it->second;
  if (sources_.size() >= kMaxSources) return others_;
  return sources_.emplace(std::string(source), Bucket{}).first->second;
}

}  // namespace kivo::overlay_host
