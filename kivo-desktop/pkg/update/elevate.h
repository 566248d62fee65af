// Starting a program with administrator rights, the platform seam of the
// updater launch. The system's form asks through pkexec.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/update/locked_file.h"

namespace kivo::update {

// An updater this system can never start, whatever the user does: `Reason`
// says why ("the updater is a Windows program, …").
struct UpdaterCannotRun {
  std::string Reason;
};

class Elevator {
 public:
  virtual ~Elevator() = default;
  // Starts `program` elevated with `parameters` (a Windows command line) in
  // `folder`, and returns once the elevated process has opened the program,
  // so the caller may then close it. A refused elevation, a program this
  // system cannot run and a start that never happened are errors.
  virtual Result<void> StartElevated(const LockedFile& program, std::string_view parameters,
                                     const std::string& folder) = 0;
};

// How long the request for administrator rights may wait for its answer.
inline constexpr base::Duration kPromptLimit = std::chrono::minutes(2);

// pkexec, looked up in `search_path` (PATH's form); without it every start
// fails. Blocks while pkexec asks for the rights, up to `prompt_limit`, after
// which pkexec is ended. Only an ELF program of this machine's kind is
// started (pkexec runs no script through the held copy's path), through
// "/usr/bin/env --chdir": pkexec itself starts in root's home folder.
std::shared_ptr<Elevator> PkexecElevator(std::string search_path, std::shared_ptr<base::Logger> logger,
                                         base::Duration prompt_limit = kPromptLimit);

// PkexecElevator on the process's PATH.
std::shared_ptr<Elevator> SystemElevator(std::shared_ptr<base::Logger> logger);

}  // namespace kivo::update
