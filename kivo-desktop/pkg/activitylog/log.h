// The activity list of one background service: the newest 5000 records the
// service logged at or above the list's minimum level, kept in memory for
// the main window and handed at once to a sink (the service's log event).
// Safe for use from any thread; the sink is called with no lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/base/record_json.h"

namespace kivo::activitylog {

struct Entry {
  std::string Level;  // "DEBUG", "INFO", "WARN", "ERROR" ("INFO+2" in between)
  std::string Msg;
  std::int64_t Time = 0;                     // Unix milliseconds
  std::string Kind;                          // the record's `activity` attribute
  std::map<std::string, std::string> Attrs;  // every other attribute but `service`, as text

  bool operator==(const Entry&) const = default;
};

template <class R, class F>
requires base::FieldsOf<R, Entry>
void VisitFields(R& r, F&& f) {
  f("level", r.Level);
  f("msg", r.Msg);
  f("time", r.Time);
  f("kind", r.Kind, base::kOmitEmpty);
  f("attrs", r.Attrs, base::kOmitEmpty);
}

// {"level", "msg", "time", "kind", "attrs"}, leaving out an empty kind and
// empty attrs.
nlohmann::ordered_json ToJson(const Entry& entry);
// A list of entries; an empty list is null.
nlohmann::ordered_json ToJson(const std::vector<Entry>& entries);

// Receives each new entry after it is stored.
using Sink = std::function<void(const Entry&)>;

// The attribute that gives an entry its kind ("download", "laps", ...).
base::Attr Kind(std::string_view kind);

inline constexpr std::size_t kMaxEntries = 5000;

namespace detail {
class LogHandler;
}

class Log : public std::enable_shared_from_this<Log> {
 public:
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // A logger whose records carry `service` = name, enter this list when at
  // or above the minimum level, and go on to `parent` when it wants them.
  // The logger keeps this Log alive.
  std::shared_ptr<base::Logger> Logger(std::shared_ptr<base::Logger> parent, std::string_view name);

  // A copy of the list, oldest first.
  std::vector<Entry> Entries() const;
  // Replaces the sink; until the first call entries are only stored. The
  // sink may call Entries.
  void SendTo(Sink sink);

 private:
  friend class detail::LogHandler;
  friend std::shared_ptr<Log> New(base::Level minLevel);

  explicit Log(base::Level minLevel) : minLevel_(minLevel) {}
  void Add(Entry entry);

  const base::Level minLevel_;
  mutable base::Mutex mu_;
  std::deque<Entry> entries_ KIVO_GUARDED_BY(mu_);
  std::shared_ptr<const Sink> send_ KIVO_GUARDED_BY(mu_);
};

// An empty list with that minimum level (setup sync: DEBUG, telemetry
// upload: INFO).
std::shared_ptr<Log> New(base::Level minLevel);

// What the UI offers for sending events: a name and one value, JSON-encoded
// on its way to the page.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(std::string_view event, const nlohmann::ordered_json& data) = 0;
};

// A sink that emits each entry as `event` ("setupSyncLog", ...).
Sink EmitAs(std::shared_ptr<Emitter> emitter, std::string event);

}  // namespace kivo::activitylog
