// The logging seam: components log records of a message, a level and
// attributes; the process's handler (JSON lines) and activity logs implement it.
#pragma once

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/mutex.h"

namespace kivo::base {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// An attribute's value: nothing, a text, a whole number, a real number or a
// flag. Whole numbers that fit are kept signed, so 3 and 3u compare equal; a
// float keeps its own shortest text (0.1f is 0.1, not 0.10000000149011612).
class AttrValue {
 public:
  using Value = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool>;

  AttrValue() = default;
  AttrValue(std::nullptr_t) {}
  AttrValue(std::string text) : value_(std::move(text)) {}
  AttrValue(std::string_view text) : value_(std::string(text)) {}
  AttrValue(const char* text) : value_(std::string(text)) {}
  AttrValue(bool flag) : value_(flag) {}
  AttrValue(double number) : value_(number) {}
  AttrValue(float number);
  template <std::integral T>
  requires(!std::same_as<T, bool>) AttrValue(T number) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<std::int64_t>(number);
    } else if (number <= static_cast<std::uint64_t>(INT64_MAX)) {
      value_ = static_cast<std::int64_t>(number);
    } else {
      value_ = static_cast<std::uint64_t>(number);
    }
  }

  const Value& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  // REQUIRES: the value holds a T.
  template <class T>
  const T& get() const {
    return std::get<T>(value_);
  }
  bool operator==(const AttrValue&) const = default;

 private:
  Value value_;
};

// A text as it is; anything else as JSON writes it (non-finite numbers as null).
std::string ToText(const AttrValue& value);
// ToText, with texts quoted: for test failure messages.
std::ostream& operator<<(std::ostream& out, const AttrValue& value);

using Attr = std::pair<std::string, AttrValue>;
// Attributes keep the order they were given in.
using Attrs = std::vector<Attr>;

struct Record {
  WallTime time;
  Level level = Level::kInfo;
  std::string message;
  Attrs attrs;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(Level level) const = 0;
  // Must be safe to call from any thread.
  virtual void Handle(const Record& record) = 0;
  // The time Log stamps records with: the wall time of the clock the output
  // was given, so that tests on a fake clock control log times.
  virtual WallTime Now() const { return RealClock().WallNow(); }

  void Log(Level level, std::string_view message, Attrs attrs = {});
  void Debug(std::string_view message, Attrs attrs = {}) { Log(Level::kDebug, message, std::move(attrs)); }
  void Info(std::string_view message, Attrs attrs = {}) { Log(Level::kInfo, message, std::move(attrs)); }
  void Warn(std::string_view message, Attrs attrs = {}) { Log(Level::kWarn, message, std::move(attrs)); }
  void Error(std::string_view message, Attrs attrs = {}) { Log(Level::kError, message, std::move(attrs)); }
};

// A logger that puts `attrs` before the attributes of every record it passes on.
std::shared_ptr<Logger> WithAttrs(std::shared_ptr<Logger> next, Attrs attrs);

// Discards everything.
std::shared_ptr<Logger> NullLogger();

// Keeps every record, for tests that assert on what was logged.
class CapturingLogger final : public Logger {
 public:
  explicit CapturingLogger(Level min = Level::kDebug, Clock& clock = RealClock()) : min_(min), clock_(clock) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Record& record) override;
  WallTime Now() const override { return clock_.WallNow(); }

  std::vector<Record> Records() const;
  // The records with this message.
  std::vector<Record> Find(std::string_view message) const;
  bool Has(std::string_view message) const { return !Find(message).empty(); }
  // Every record's message, attributes and values as one text, for
  // checking that something (a token, say) was never logged.
  std::string AllText() const;
  void Clear();

 private:
  Level min_;
  Clock& clock_;
  mutable Mutex mu_;
  std::vector<Record> records_ KIVO_GUARDED_BY(mu_);
};

// The attribute's value, or null when the record has none.
const AttrValue* FindAttr(const Record& record, std::string_view key);

}  // namespace kivo::base
