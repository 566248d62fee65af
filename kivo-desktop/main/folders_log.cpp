// Steps 1, 3 and 4: the app folders, kivo.log and the process logger.
#include "build_config.h"
#include "main/program.h"
#include "pkg/kivologger/json_lines.h"
#include "pkg/kivologger/kivo_handler.h"

namespace kivo::main {

StepResult OpenFoldersAndLog(Program& p) {
  auto paths = pathhandler::NewPathHandler("Kivo Works", build::kAppName, build::kAppId);
  if (!paths) return std::unexpected(StepFailure{paths.error().message()});
  p.paths = std::move(*paths);
  // The log lives in a folder that p.paths names, so the paths must be set first.
  auto log = kivologger::LineWriter::OpenAppend(p.paths.GetAppDocumentsPath() / "kivo.log");
  if (!log) return std::unexpected(StepFailure{log.error().message()});
  p.log_file = std::move(*log);
  // Needs the open log file; a failure above has already returned, leaving p.logger untouched.
  p.logger = kivologger::NewProcessHandler(build::kVersion, p.log_file, kivologger::LineWriter::StandardOutput());
  return {};
}

}  // namespace kivo::main
