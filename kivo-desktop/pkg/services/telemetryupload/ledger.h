// The upload ledger: which recorded stints, laps and session files have been
// sent to the member service (or given up), kept across runs in
// "telemetry-uploads.json" so that an interrupted upload resumes at the next
// lap and nothing is sent twice.
//
// Thread-safe: every operation holds one lock, the file write included, so
// the file always shows a state that existed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/recording/stint_info.h"

namespace kivo::telemetryupload {

inline constexpr std::string_view kLedgerFileName = "telemetry-uploads.json";

// One stint's progress; a stint without an entry has nothing done.
struct LedgerStint {
  std::vector<std::int64_t> Laps;  // lap numbers finished with, in marking order
  bool Files = false;              // session files finished with
  bool Done = false;               // the whole stint finished with
};

class Ledger {
 public:
  // Reads the file at `path`. A missing or unreadable file gives an empty
  // ledger; a damaged one too, with a warning, so everything is sent again.
  static std::unique_ptr<Ledger> Load(std::filesystem::path path, std::shared_ptr<base::Logger> logger);

  bool StintDone(std::string_view id) const;
  bool LapDone(std::string_view id, std::int64_t number) const;
  bool FilesDone(std::string_view id) const;

  // Each mark changes the ledger in memory and saves it; a failed save is
  // returned, and the mark stays in memory for the next save to write.
  Result<void> MarkLap(std::string_view id, std::int64_t number);
  Result<void> MarkFiles(std::string_view id);
  // Done, with the lap list emptied; Files is kept.
  Result<void> MarkStint(std::string_view id);

  // Drops the entries of stints that are no longer in the store; saves only
  // when something was dropped.
  void ForgetAllBut(std::span<const recording::StintInfo> stints);

  // The file's content for the current state.
  std::string Encoded() const;

 private:
  Ledger(std::filesystem::path path, std::shared_ptr<base::Logger> logger);
  LedgerStint& EntryLocked(std::string_view id) KIVO_REQUIRES(mu_);
  const LedgerStint* FindLocked(std::string_view id) const KIVO_REQUIRES(mu_);
  std::string EncodedLocked() const KIVO_REQUIRES(mu_);
  Result<void> SaveLocked() KIVO_REQUIRES(mu_);

  const std::filesystem::path path_;
  const std::shared_ptr<base::Logger> log_;
  mutable base::Mutex mu_;
  std::map<std::string, LedgerStint, std::less<>> stints_ KIVO_GUARDED_BY(mu_);
};

}  // namespace kivo::telemetryupload
