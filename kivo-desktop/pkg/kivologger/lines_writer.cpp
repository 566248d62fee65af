// Writes a fixed set of records through the process handler into the file
// named by argv[1], for check_lines.py to read back independently.
#include <cstdio>

#include "pkg/kivologger/kivo_handler.h"

int main(int argc, char** argv) {
  using namespace kivo;
  if (argc != 2) return 2;
  auto file = kivologger::LineWriter::OpenAppend(argv[1]);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message().c_str());
    return 1;
  }
  auto handler = kivologger::NewProcessHandler("dev", *file, kivologger::LineWriter::Adopt(-1, "none"));
  auto service = handler->WithAttrs({{"service", "telemetry_upload"}});
  const base::WallTime time{std::chrono::milliseconds(1797325501123)};
  service->Handle({time, base::Level::kInfo, "Uploaded laps", {{"laps", 3}, {"file", "C:\\sim\\a b.ibt"}}});
  service->WithGroup("nested")->Handle(
      {time, base::Level::kDebug, "Tab\tnew\nline \x01 \xe2\x80\xa8 \xff", {{"x", 0.1f}, {"y", -2}}});
  handler->Handle({time, base::Level::kError, "Could not check for updates", {{"error", "timeout"}, {"error", "dup"}}});
  return 0;
}
