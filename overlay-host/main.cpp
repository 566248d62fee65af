// KivoOverlay: the overlay host, started by the desktop program with its
// standard input and output connected to pipes.
#include <fcntl.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser_runtime.h"
#include "browser_stage.h"
#include "cef/cef.h"
#include "cef_host.h"
#include "host_main.h"
#include "text.h"
#include "win32/x11.h"

int main(int argc, char** argv) {
  using namespace kivo::overlay_host;
  // Before any thread: the browser engine's environment.
  cef::CefPrepareEnvironment();
  // A write to a pipe the desktop has closed must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Utf8ToUtf16(argv[i]));
  const char* dump = std::getenv("KIVO_OVERLAY_FRAME_DUMP");
  const std::string dumpDir = dump ? dump : "";
  // On a display the overlay windows are real ones; without, they stay in
  // the model. Without the desktop's pipes the host ends at once: the
  // display's socket must not take their place as standard input or output.
  std::optional<win32::x11::Session> display;
  if (fcntl(0, F_GETFD) >= 0 && fcntl(1, F_GETFD) >= 0) display.emplace();
  CefHost runtime;
  HostServices services;
  services.runtime = &runtime;
  services.stageFactory = [dumpDir] { return std::make_unique<BrowserStage>(dumpDir); };
  return RunHost(args, services);
}
