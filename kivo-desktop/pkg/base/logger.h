// The logging seam: components log records of a message, a level and
// attributes; the process's handler (JSON lines) and activity logs implement it.
#pragma once

#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/clock.h"

namespace kivo::base {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// Attributes keep the order they were given in.
using Attrs = std::vector<std::pair<std::string, nlohmann::json>>;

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
  explicit CapturingLogger(Level min = Level::kDebug) : min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Record& record) override;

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
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// The attribute's value, or null when the record has none.
const nlohmann::json* FindAttr(const Record& record, std::string_view key);

}  // namespace kivo::base
