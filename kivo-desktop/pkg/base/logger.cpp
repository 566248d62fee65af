/*
 * Carries log records from the calling component to a handler, and turns attribute values into
 * text. Logger::Log filters by level, stamps the time and passes a Record to the virtual Handle.
 * The logger from WithAttrs wraps another and adds its attributes on the way through, while
 * CapturingLogger stores records under its mutex for tests to query.
 */
#include "pkg/base/logger.h"

#include <cmath>
#include <ostream>

#include "pkg/base/json.h"

namespace kivo::base {

AttrValue::AttrValue(float number) : value_(Float32ForJson(number)) {}

std::string ToText(const AttrValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(std::uint64_t number) const { return std::to_string(number); }
    // FormatNumber would give "NaN" or "Infinity", which JSON does not have.
    std::string operator()(double number) const { return std::isfinite(number) ? FormatNumber(number) : "null"; }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value.value());
}

std::ostream& operator<<(std::ostream& out, const AttrValue& value) {
  // Quoting tells the text "3" from the number 3 in a failure message.
  if (const auto* text = value.get_if<std::string>()) return out << Quote(*text);
  return out << ToText(value);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a Level cast from some other integer.
  return "INFO";
}

void Logger::Log(Level level, std::string_view message, Attrs attrs) {
  // The level is checked here and not in CapturingLogger::Handle, so a record handed straight to
  // Handle is kept whatever its level.
  if (!Enabled(level)) return;
  Handle(Record{Now(), level, std::string(message), std::move(attrs)});
}

namespace {

class AttrLogger final : public Logger {
 public:
  AttrLogger(std::shared_ptr<Logger> next, Attrs attrs) : next_(std::move(next)), attrs_(std::move(attrs)) {}
  bool Enabled(Level level) const override { return next_->Enabled(level); }
  // Forwarded so that records carry the wrapped logger's clock; the inherited Now would use the
  // real one.
  WallTime Now() const override { return next_->Now(); }
  void Handle(const Record& record) override {
    Record copy = record;
    // With nested wrappers the inner one runs last and inserts in front, so its attributes precede
    // the outer one's.
    copy.attrs.insert(copy.attrs.begin(), attrs_.begin(), attrs_.end());
    next_->Handle(copy);
  }

 private:
  std::shared_ptr<Logger> next_;
  Attrs attrs_;
};

class Discard final : public Logger {
 public:
  bool Enabled(Level) const override { return false; }
  void Handle(const Record&) override {}
};

}  // namespace

std::shared_ptr<Logger> WithAttrs(std::shared_ptr<Logger> next, Attrs attrs) {
  return std::make_shared<AttrLogger>(std::move(next), std::move(attrs));
}

std::shared_ptr<Logger> NullLogger() {
  static auto discard = std::make_shared<Discard>();
  return discard;
}

void CapturingLogger::Handle(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> CapturingLogger::Records() const {
  std::lock_guard lock(mu_);
  // The copy is made while the lock is held, so later logging or Clear does not touch the caller's
  // list.
  return records_;
}

std::vector<Record> CapturingLogger::Find(std::string_view message) const {
  std::vector<Record> found;
  std::lock_guard lock(mu_);
  for (const Record& record : records_) {
    if (record.message == message) found.push_back(record);
  }
  return found;
}

std::string CapturingLogger::AllText() const {
  std::string text;
  std::lock_guard lock(mu_);
  for (const Record& record : records_) {
    text += record.message;
    for (const auto& [key, value] : record.attrs) {
      // Texts go in unquoted, so a search for a token is not defeated by escaping.
      text += ' ' + key + '=' + ToText(value);
    }
    text += '\n';
  }
  return text;
}

void CapturingLogger::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

// The first match wins, so a WithAttrs value hides one of the same name given in the call. The
// pointer refers into the record and lasts only as long as its attributes do.
const AttrValue* FindAttr(const Record& record, std::string_view key) {
  for (const auto& [name, value] : record.attrs) {
    if (name == key) return &value;
  }
  return nullptr;
}

}  // namespace kivo::base
