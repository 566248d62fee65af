/*
 * Copies a service's log records into a bounded in-memory list while passing them on to the next
 * logger. A record goes through the handler that Logger puts in front of the parent, becomes an
 * entry with text attributes, and is stored by Add, which then calls the sink. One mutex guards
 * the list and the sink pointer, and the sink runs after it is released.
 */
#include "pkg/activitylog/log.h"

#include <chrono>

#include "pkg/kivologger/level.h"

namespace kivo::activitylog {

namespace {

// Rounds towards the earlier millisecond, also before 1970: -0.5 ms gives -1, where a plain cast
// would give 0.
std::int64_t UnixMillis(base::WallTime time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

Entry MakeEntry(const base::Record& record) {
  Entry entry{kivologger::LevelText(record.level), record.message, UnixMillis(record.time), {}, {}};
  for (const auto& [key, value] : record.attrs) {
    if (key == "service") continue;
    if (key == "activity") {
      entry.Kind = base::ToText(value);
    } else {
      entry.Attrs[key] = base::ToText(value);
    }
  }
  return entry;
}

}  // namespace

namespace detail {

class LogHandler final : public base::Logger {
 public:
  LogHandler(std::shared_ptr<activitylog::Log> log, std::shared_ptr<base::Logger> next)
      : log_(std::move(log)), next_(std::move(next)) {}

  // True if either side wants the record, so Handle has to ask each one again: with the list at
  // DEBUG and the parent at INFO, a debug record is stored but not passed on.
  bool Enabled(base::Level level) const override { return level >= log_->minLevel_ || next_->Enabled(level); }
  base::WallTime Now() const override { return next_->Now(); }

  void Handle(const base::Record& record) override {
    if (record.level >= log_->minLevel_) log_->Add(MakeEntry(record));
    if (next_->Enabled(record.level)) next_->Handle(record);
  }

 private:
  const std::shared_ptr<activitylog::Log> log_;
  const std::shared_ptr<base::Logger> next_;
};

}  // namespace detail

nlohmann::ordered_json ToJson(const Entry& entry) { return base::ToJsonValue(entry); }

nlohmann::ordered_json ToJson(const std::vector<Entry>& entries) {
  if (entries.empty()) return nullptr;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Entry& entry : entries) list.push_back(ToJson(entry));
  return list;
}

base::Attr Kind(std::string_view kind) { return {"activity", std::string(kind)}; }

std::shared_ptr<base::Logger> Log::Logger(std::shared_ptr<base::Logger> parent, std::string_view name) {
  // shared_from_this needs a Log already owned by a shared pointer, which New provides.
  auto handler = std::make_shared<detail::LogHandler>(shared_from_this(), std::move(parent));
  return base::WithAttrs(std::move(handler), {{"service", std::string(name)}});
}

std::vector<Entry> Log::Entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void Log::SendTo(Sink sink) {
  auto replaced = std::make_shared<const Sink>(std::move(sink));
  {
    std::lock_guard lock(mu_);
    // An Add that took the earlier sink before this swap may still call it after SendTo returns.
    send_.swap(replaced);
  }
  // The earlier sink is released here, without the lock: what it holds may
  // log or read the list as it goes.
}

void Log::Add(Entry entry) {
  std::shared_ptr<const Sink> send;
  {
    std::lock_guard lock(mu_);
    while (entries_.size() >= kMaxEntries) entries_.pop_front();
    // Copied, not moved, because the sink still reads entry below.
    entries_.push_back(entry);
    send = send_;
  }
  // Outside the lock: a slow receiver must not hold up other records.
  if (send && *send) (*send)(entry);
}

std::shared_ptr<Log> New(base::Level minLevel) { return std::shared_ptr<Log>(new Log(minLevel)); }

Sink EmitAs(std::shared_ptr<Emitter> emitter, std::string event) {
  return [emitter = std::move(emitter), event = std::move(event)](const Entry& entry) {
    emitter->Emit(event, ToJson(entry));
  };
}

}  // namespace kivo::activitylog
