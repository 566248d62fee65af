// The order of start-up, the run loop and the end of the process.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "main/app_events.h"
#include "main/program.h"
#include "pkg/games/game_handler.h"
#include "pkg/kivologger/json_lines.h"
#include "pkg/overlays/service.h"
#include "pkg/recording/store.h"
#include "pkg/services/servicehandler/service_handler.h"
#include "pkg/services/setupsync/client.h"
#include "pkg/services/telemetryupload/bindings.h"
#include "webview/single_instance.h"

namespace kivo::main {

namespace {

using Step = StepResult (*)(Program&);

constexpr Step kSteps[] = {
    HoldSingleInstance, OpenFoldersAndLog, LoadSettings,         OpenUiFiles,   RestoreSignIn,           OpenRecordings,
    StartGames,         StartSetupSync,    StartTelemetryUpload, StartOverlays, StartBackgroundServices, StartUpdates,
    FillService,        MakeApp,           AddListeners,         OpenWindow,
};

// What runs and waits after the run loop, before the objects go: nothing
// may still call into the app or the services.
void Finish(Program& p) {
  if (p.service) p.service->CancelSignIn();
  p.interrupts.Stop();
  for (auto& task : p.tasks) task->Stop();
  p.cancel_root();
  // Their tasks use the games and the settings, and emit to the app.
  if (p.uploads) p.uploads->Stop();
  if (p.setup_sync) p.setup_sync->Stop();
  if (p.events) p.events->Detach();
  // Its listener may hand a later launch to the app.
  p.single_instance.reset();
  p.app.reset();
  if (p.overlays) p.overlays->Stop();
  if (p.games) p.games->Stop();
}

// Connections, files and pipes all take descriptors, and the usual soft
// limit of 1024 is far below what the system allows; nothing here uses select.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);  // without it the program runs on the soft limit
}

}  // namespace

int Run() {
  // A peer that goes away must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  Program p;
  for (Step step : kSteps) {
    if (auto done = step(p); !done) {
      std::cerr << done.error().text << "\n";
      Finish(p);
      return done.error().status;
    }
  }
  auto ran = p.app->Run();
  Finish(p);
  if (p.log_file) (void)p.log_file->Close();  // on the way out there is nowhere left to log it
  if (!ran) {
    std::cerr << ran.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kivo::main
