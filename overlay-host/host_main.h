// Start-up and shutdown of the overlay host: take over the pipes, read the
// command line and the data token (the first message on the pipe), open the
// log, start the GPU device and the browser runtime, create the message
// window and the overlay manager, say "ready", run the message loop until
// "shutdown" or the end of the link, and tear down.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "browser_runtime.h"
#include "control.h"
#include "stage.h"

namespace kivo::overlay_host {

using Options = std::map<std::u16string, std::u16string>;

// Options from the arguments after the first: "--name=value", or "--name"
// with the value "1"; the last occurrence wins; other arguments are ignored.
Options ParseArgs(std::span<const std::u16string> args);

// "--data-port": leading blanks and a sign, then the digits up to the first
// non-digit; none when outside 1..65535. Long digit strings stay out of range
// rather than wrapping.
std::optional<std::uint16_t> ParsePort(std::u16string_view text);

// The running program's folder.
std::u16string ExeDir();

// Logs "main: <message>" and sends an "error" with it; returns exit code 1.
int ReportStartupError(Link& link, const std::string& message);

// "kivo-widget://stage/index.html?port=<port>&token=<token>".
std::string StageUrl(std::uint16_t port, const std::string& token);

struct HostServices {
  std::function<bool(Control&)> attachStdio = [](Control& link) { return link.AttachStdio(); };
  BrowserRuntime* runtime = nullptr;
  StageFactory stageFactory;
};

// The program: exit code 0 on an orderly end, 1 when start-up fails, 2 when
// the pipes are missing.
int RunHost(std::span<const std::u16string> args, HostServices& services);

}  // namespace kivo::overlay_host
