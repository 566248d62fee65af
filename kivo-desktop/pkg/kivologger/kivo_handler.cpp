/*
 * Fans a record out to a list of outputs, which filter by level and keep their own attributes and
 * groups. Deriving copies the whole handler and then replaces each output in the copy, so context
 * added by WithAttrs or WithGroup reaches a line through the outputs. A derived handler also
 * copies the callbacks as they stood, so one added to the receiver later does not reach it.
 */
#include "pkg/kivologger/kivo_handler.h"

#include <utility>

namespace kivo::kivologger {

KivoHandler::KivoHandler(std::vector<std::shared_ptr<Handler>> handlers, base::Clock& clock)
    : handlers_(std::move(handlers)), clock_(&clock) {}

bool KivoHandler::Enabled(base::Level level) const {
  for (const auto& handler : handlers_) {
    if (handler->Enabled(level)) return true;
  }
  return false;
}

void KivoHandler::Handle(const base::Record& record) {
  // Ignored on purpose: the record is missing from the failed output only.
  (void)HandleRecord(record);
}

Result<void> KivoHandler::HandleRecord(const base::Record& record) {
  // A failing output must not cost the others the record: in a dev build a
  // lost standard output would otherwise silently empty the log file.
  Result<void> result;
  for (const auto& handler : handlers_) {
    if (!handler->Enabled(record.level)) continue;
    Result<void> written = handler->Handle(record);
    // Once result holds an error it stays, so later failures are dropped while the loop goes on.
    if (!written && result) result = std::move(written);
  }
  // Callbacks run even when no output wanted the level, and see the record without the attributes
  // of WithAttrs.
  for (const Callback& callback : callbacks_) callback(record);
  return result;
}

std::shared_ptr<KivoHandler> KivoHandler::WithAttrs(const base::Attrs& attrs) const {
  auto derived = std::make_shared<KivoHandler>(*this);
  for (auto& handler : derived->handlers_) handler = handler->WithAttrs(attrs);
  derived->attrs_.insert(derived->attrs_.end(), attrs.begin(), attrs.end());
  return derived;
}

std::shared_ptr<KivoHandler> KivoHandler::WithGroup(std::string_view name) const {
  auto derived = std::make_shared<KivoHandler>(*this);
  // attrs_ is left flat: GetAttrs lists attributes added later without the group's name.
  for (auto& handler : derived->handlers_) handler = handler->WithGroup(name);
  return derived;
}

void KivoHandler::AddCallback(Callback callback) { callbacks_.push_back(std::move(callback)); }

std::shared_ptr<KivoHandler> NewKivoHandler(std::vector<std::shared_ptr<Handler>> handlers, base::Clock& clock) {
  return std::make_shared<KivoHandler>(std::move(handlers), clock);
}

std::shared_ptr<KivoHandler> NewProcessHandler(std::string_view version, std::shared_ptr<LineWriter> logFile,
                                               std::shared_ptr<LineWriter> standardOutput, base::Clock& clock) {
  if (version == "dev") {
    return NewKivoHandler({NewJsonLinesHandler(std::move(standardOutput), base::Level::kDebug),
                           NewJsonLinesHandler(std::move(logFile), base::Level::kDebug)},
                          clock);
  }
  // standardOutput goes unused here, so its failures cannot show up in HandleRecord's result.
  return NewKivoHandler({NewJsonLinesHandler(std::move(logFile), base::Level::kInfo)}, clock);
}

}  // namespace kivo::kivologger
