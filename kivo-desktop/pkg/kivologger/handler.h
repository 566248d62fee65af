// An output of the process log handler: it decides which levels it wants,
// writes a record and reports a failed write. Derived handlers carry
// attributes and groups for every record they write.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"

namespace kivo::kivologger {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(base::Level level) const = 0;
  // Must be safe to call from any thread; the handler serialises its writes.
  virtual Result<void> Handle(const base::Record& record) = 0;
  // A handler that writes `attrs` before each record's own attributes.
  virtual std::shared_ptr<Handler> WithAttrs(const base::Attrs& attrs) const = 0;
  // A handler that nests every later attribute under `name`.
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) const = 0;
};

}  // namespace kivo::kivologger
