#include "pkg/base/logger.h"

namespace kivo::base {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

void Logger::Log(Level level, std::string_view message, Attrs attrs) {
  if (!Enabled(level)) return;
  Handle(Record{std::chrono::system_clock::now(), level, std::string(message), std::move(attrs)});
}

namespace {

class AttrLogger final : public Logger {
 public:
  AttrLogger(std::shared_ptr<Logger> next, Attrs attrs) : next_(std::move(next)), attrs_(std::move(attrs)) {}
  bool Enabled(Level level) const override { return next_->Enabled(level); }
  void Handle(const Record& record) override {
    Record copy = record;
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
      text += ' ' + key + '=' + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    text += '\n';
  }
  return text;
}

void CapturingLogger::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

const nlohmann::json* FindAttr(const Record& record, std::string_view key) {
  for (const auto& [name, value] : record.attrs) {
    if (name == key) return &value;
  }
  return nullptr;
}

}  // namespace kivo::base
