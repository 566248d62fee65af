/*
 * Keeps the upload progress of each stint in a map and mirrors it to a JSON file. Load decodes the
 * file into the map once; after that the queries answer from memory, and each mark changes the map
 * and rewrites the whole file under the same lock. The methods ending in Locked expect mu_ to be
 * held and never take it, which lets the public methods combine them. StintJson stands between the
 * map and the file, where an empty lap list appears as null.
 */
#include "pkg/services/telemetryupload/ledger.h"

#include <algorithm>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/record_json.h"

namespace kivo::telemetryupload {
namespace {

// The stint object as the file has it: an empty lap list is written as null.
struct StintJson {
  std::optional<std::vector<std::int64_t>> Laps;
  bool Files = false;
  bool Done = false;
};

// The order of these calls is the order of the keys in the file.
template <class R, class F>
requires base::FieldsOf<R, StintJson>
void VisitFields(R& r, F&& f) {
  f("laps", r.Laps);
  f("files", r.Files);
  f("done", r.Done);
}

// One stint that cannot be read fails the whole decode, so the caller never gets part of a ledger.
// A missing or null "stints" is an empty ledger, and a null stint is the same as no entry.
Result<std::map<std::string, LedgerStint, std::less<>>> Decode(std::string_view text) {
  auto json = base::ParseOrderedJson(text);
  if (!json) return Fail(json.error());
  if (!json->is_object()) return Fail("the ledger is not a JSON object");
  std::map<std::string, LedgerStint, std::less<>> out;
  auto stints = json->find("stints");
  if (stints == json->end() || stints->is_null()) return out;
  if (!stints->is_object()) return Fail("\"stints\" is not an object");
  for (const auto& [id, value] : stints->items()) {
    if (value.is_null()) continue;
    StintJson stint;
    if (auto read = base::FromJsonValue(value, stint); !read) return Fail(read.error());
    out[id] = {stint.Laps.value_or(std::vector<std::int64_t>{}), stint.Files, stint.Done};
  }
  return out;
}

}  // namespace

// A null logger is replaced here, so log_ can be used without a check.
Ledger::Ledger(std::filesystem::path path, std::shared_ptr<base::Logger> logger)
    : path_(std::move(path)), log_(logger ? std::move(logger) : base::NullLogger()) {}

std::unique_ptr<Ledger> Ledger::Load(std::filesystem::path path, std::shared_ptr<base::Logger> logger) {
  std::unique_ptr<Ledger> ledger(new Ledger(std::move(path), std::move(logger)));
  auto text = base::ReadFile(ledger->path_);
  // No warning here: a first run has no file yet.
  if (!text) return ledger;
  auto stints = Decode(*text);
  if (!stints) {
    ledger->log_->Warn("Forgetting which recordings were uploaded: the record is damaged",
                       {{"error", stints.error().message()}});
    return ledger;
  }
  std::lock_guard lock(ledger->mu_);  // uncontended: not shared yet
  ledger->stints_ = std::move(*stints);
  return ledger;
}

bool Ledger::StintDone(std::string_view id) const {
  std::lock_guard lock(mu_);
  const LedgerStint* entry = FindLocked(id);
  return entry && entry->Done;
}

// Turns false again for every lap once MarkStint has emptied the list, so ask StintDone first.
bool Ledger::LapDone(std::string_view id, std::int64_t number) const {
  std::lock_guard lock(mu_);
  const LedgerStint* entry = FindLocked(id);
  return entry && std::ranges::find(entry->Laps, number) != entry->Laps.end();
}

bool Ledger::FilesDone(std::string_view id) const {
  std::lock_guard lock(mu_);
  const LedgerStint* entry = FindLocked(id);
  return entry && entry->Files;
}

Result<void> Ledger::MarkLap(std::string_view id, std::int64_t number) {
  std::lock_guard lock(mu_);
  // Appends without looking for the number, so marking 3 and then 1 saves [3, 1].
  EntryLocked(id).Laps.push_back(number);
  return SaveLocked();
}

Result<void> Ledger::MarkFiles(std::string_view id) {
  std::lock_guard lock(mu_);
  EntryLocked(id).Files = true;
  return SaveLocked();
}

Result<void> Ledger::MarkStint(std::string_view id) {
  std::lock_guard lock(mu_);
  LedgerStint& entry = EntryLocked(id);
  entry.Done = true;
  // Done covers the laps from here on, so the finished entry stays small.
  entry.Laps.clear();
  return SaveLocked();
}

void Ledger::ForgetAllBut(std::span<const recording::StintInfo> stints) {
  std::set<std::string, std::less<>> keep;
  for (const recording::StintInfo& stint : stints) keep.insert(stint.ID);
  std::lock_guard lock(mu_);
  // Entries go by ID alone; an empty span drops them all.
  const auto removed = std::erase_if(stints_, [&](const auto& entry) { return !keep.contains(entry.first); });
  if (removed == 0) return;
  if (auto saved = SaveLocked(); !saved) {
    log_->Warn("Could not save which recordings were uploaded", {{"error", saved.error().message()}});
  }
}

std::string Ledger::Encoded() const {
  std::lock_guard lock(mu_);
  return EncodedLocked();
}

// Adds an empty entry for a new stint. Map nodes do not move, so the reference survives later
// insertions, but it may be used only while the lock is held.
LedgerStint& Ledger::EntryLocked(std::string_view id) {
  auto it = stints_.find(id);
  if (it == stints_.end()) it = stints_.emplace(std::string(id), LedgerStint{}).first;
  return it->second;
}

const LedgerStint* Ledger::FindLocked(std::string_view id) const {
  auto it = stints_.find(id);
  return it == stints_.end() ? nullptr : &it->second;
}

std::string Ledger::EncodedLocked() const {
  nlohmann::ordered_json stints = nlohmann::ordered_json::object();
  for (const auto& [id, entry] : stints_) {
    StintJson stint{.Laps = std::nullopt, .Files = entry.Files, .Done = entry.Done};
    // Left unset, the list is written as null.
    if (!entry.Laps.empty()) stint.Laps = entry.Laps;
    stints[id] = base::ToJsonValue<nlohmann::ordered_json>(stint);
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["stints"] = std::move(stints);
  return base::DumpJsonIndented(root, 2);
}

Result<void> Ledger::SaveLocked() {
  // Writes the full state, so a successful save also carries marks that an earlier failed save
  // left in memory.
  auto written = base::WriteFileAtomic(path_, EncodedLocked(), std::string(kLedgerFileName) + ".tmp");
  if (!written) return Fail(Wrap(written.error(), "save the upload ledger"));
  return {};
}

}  // namespace kivo::telemetryupload
