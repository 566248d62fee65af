// Starting a program with administrator rights, the platform seam of the
// updater launch. The system's form asks through pkexec.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/update/locked_file.h"

namespace kivo::update {

class Elevator {
 public:
  virtual ~Elevator() = default;
  // Starts `program` elevated with `parameters` (a Windows command line) in
  // `folder`. A refused elevation is an error.
  virtual Result<void> StartElevated(const LockedFile& program, std::string_view parameters,
                                     const std::string& folder) = 0;
};

// pkexec, looked up in `search_path` (PATH's form); without it every start
// fails. pkexec asks for the rights only after it has started, so a refusal
// is logged when it ends rather than returned.
std::shared_ptr<Elevator> PkexecElevator(std::string search_path, std::shared_ptr<base::Logger> logger);

// PkexecElevator on the process's PATH.
std::shared_ptr<Elevator> SystemElevator(std::shared_ptr<base::Logger> logger);

}  // namespace kivo::update
