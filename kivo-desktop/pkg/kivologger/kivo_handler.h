// The process log handler: it hands every record to each of its outputs that
// wants the record's level, then to its callbacks. It is not changed after it
// is shared, so Enabled and Handle run on any thread without a lock.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/kivologger/handler.h"
#include "pkg/kivologger/json_lines.h"

namespace kivo::kivologger {

class KivoHandler final : public base::Logger {
 public:
  using Callback = std::function<void(const base::Record&)>;

  // Records logged through this handler are stamped with `clock`'s wall time.
  explicit KivoHandler(std::vector<std::shared_ptr<Handler>> handlers, base::Clock& clock = base::RealClock());

  // True when any output wants the level.
  bool Enabled(base::Level level) const override;
  // HandleRecord without its error: a logger has nowhere to report it.
  void Handle(const base::Record& record) override;
  base::WallTime Now() const override { return clock_->WallNow(); }
  // Every output that wants the record gets it, and then every callback, even
  // when an output fails; the result is the first output's error.
  Result<void> HandleRecord(const base::Record& record);

  // New handlers; the receiver stays as it is. The outputs of the new handler
  // are their own WithAttrs / WithGroup.
  std::shared_ptr<KivoHandler> WithAttrs(const base::Attrs& attrs) const;
  std::shared_ptr<KivoHandler> WithGroup(std::string_view name) const;

  // REQUIRES: the handler is not shared yet (no lock is taken).
  void AddCallback(Callback callback);
  // Every attribute added by WithAttrs on the way here, oldest first.
  const base::Attrs& GetAttrs() const { return attrs_; }

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
  base::Clock* clock_;
  std::vector<Callback> callbacks_;
  base::Attrs attrs_;
};

std::shared_ptr<KivoHandler> NewKivoHandler(std::vector<std::shared_ptr<Handler>> handlers,
                                            base::Clock& clock = base::RealClock());

// The process handler of a build: a "dev" build writes debug and up to
// standard output and then to the log file; any other build info and up to
// the log file only.
std::shared_ptr<KivoHandler> NewProcessHandler(std::string_view version, std::shared_ptr<LineWriter> logFile,
                                               std::shared_ptr<LineWriter> standardOutput,
                                               base::Clock& clock = base::RealClock());

}  // namespace kivo::kivologger
