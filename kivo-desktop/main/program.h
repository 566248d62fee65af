// Start-up of the desktop program: every step in its fixed order, each
// building on what the earlier ones left in Program. A step is one function;
// the services' steps live in files of their own, so a service that is
// added later is one more step.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/service.h"
#include "pkg/base/context.h"
#include "pkg/base/filetree.h"
#include "pkg/base/logger.h"
#include "pkg/base/task.h"
#include "pkg/domains/manager.h"
#include "pkg/pathhandler/path_handler.h"
#include "webview/app.h"

namespace kivo::webview {
class SingleInstance;
}
namespace kivo::games {
class GameHandler;
}
namespace kivo::kivologger {
class LineWriter;
}
namespace kivo::live {
class Hub;
}
namespace kivo::overlays {
class Service;
}
namespace kivo::recording {
class Store;
}
namespace kivo::setupsync {
class Client;
}
namespace kivo::telemetryupload {
class Bindings;
class Client;
class Settings;
}  // namespace kivo::telemetryupload
namespace kivo::servicehandler {
class Service;
class ServiceHandler;
}  // namespace kivo::servicehandler

namespace kivo::main {

class AppEvents;

// What start-up has made so far. Later steps read what earlier ones set.
struct Program {
  // Held from the first step on: a second launch hands over before this one
  // has touched a file or the sign-in.
  std::unique_ptr<webview::SingleInstance> single_instance;
  pathhandler::PathHandler paths;
  // The endpoint set (step 2) is fixed by the build.
  domains::Manager domains = domains::New();
  std::shared_ptr<kivologger::LineWriter> log_file;
  std::shared_ptr<base::Logger> logger;
  std::shared_ptr<startatlogin::StartAtLogin> start_at_login;
  std::shared_ptr<settings::SettingsHandler> settings;
  std::shared_ptr<const base::FileTree> ui;
  std::shared_ptr<const base::FileTree> assets;
  std::shared_ptr<login::UserDetails> user;
  std::shared_ptr<live::Hub> hub;
  // None when the store could not be opened.
  std::shared_ptr<recording::Store> store;
  std::shared_ptr<games::GameHandler> games;
  std::shared_ptr<setupsync::Client> setup_sync;
  // The upload switches of `settings`, for as long as the client lives.
  std::unique_ptr<telemetryupload::Settings> upload_settings;
  std::shared_ptr<telemetryupload::Client> uploads;
  // Its bound methods call back into it.
  std::unique_ptr<telemetryupload::Bindings> upload_methods;
  std::shared_ptr<overlays::Service> overlays;
  // Added to the service handler in this order.
  std::vector<std::shared_ptr<servicehandler::Service>> background;
  std::shared_ptr<servicehandler::ServiceHandler> service_handler;
  std::shared_ptr<update::Manager> updates;
  std::shared_ptr<Service> service;

  // The bound services other than the main one, by their place in the
  // binding order.
  webview::Service upload_bindings, setup_sync_bindings, overlay_bindings;
  // Sign-out steps of the services, in order, before "signedOut" is emitted.
  std::vector<std::function<void()>> on_signed_out;

  std::atomic<bool> quitting{false};
  std::atomic<webview::Window*> window{nullptr};
  Context root;
  CancelFunc cancel_root;
  webview::AssetHandler router;
  std::unique_ptr<webview::App> app;
  // `app` once it exists, for the hand-over's listener thread.
  std::atomic<webview::App*> started_app{nullptr};
  // The setup-sync and upload events' way to the page.
  std::shared_ptr<AppEvents> events;
  base::Task interrupts;
  std::vector<std::unique_ptr<base::Task>> tasks;
};

// A failed step: its text goes to standard error and the process ends with `status`.
struct StepFailure {
  std::string text;
  int status = 2;
};

using StepResult = std::expected<void, StepFailure>;

StepResult HoldSingleInstance(Program& p);
StepResult OpenFoldersAndLog(Program& p);
StepResult LoadSettings(Program& p);
StepResult OpenUiFiles(Program& p);
StepResult RestoreSignIn(Program& p);
StepResult OpenRecordings(Program& p);
StepResult StartGames(Program& p);
StepResult StartSetupSync(Program& p);
StepResult StartTelemetryUpload(Program& p);
StepResult StartOverlays(Program& p);
StepResult StartBackgroundServices(Program& p);
StepResult StartUpdates(Program& p);
StepResult FillService(Program& p);
StepResult MakeApp(Program& p);
StepResult AddListeners(Program& p);
StepResult OpenWindow(Program& p);

// The bindings of the sim-data look-ups.
webview::Service SimdataBindings(const domains::Manager& domains);

// The second-instance callback, on the UI thread: restores and focuses the
// main window unless it is hidden in the tray, and says what it did.
webview::HandOver ShowForSecondLaunch(Program& p);
// The quit path: flag, close the window, wait for it (5 s at most), destroy the app.
void Quit(Program& p);
// The hook the framework runs when it shuts down.
void ShutDown(Program& p);
// A first SIGINT or SIGTERM quits; a second one ends the process at once.
void QuitOnInterrupt(Program& p);

// The whole program: start-up, the run loop, the end. Returns the exit status.
int Run();

}  // namespace kivo::main
