// Steps 11 to 13: setup sync and telemetry upload, their bindings for the
// main window, and the store's first prune under the upload's keep rule.
#include "main/program.h"
#include "pkg/games/game_handler.h"
#include "pkg/recording/store.h"
#include "pkg/services/setupsync/bindings.h"
#include "pkg/services/setupsync/client.h"
#include "pkg/services/telemetryupload/bindings.h"
#include "pkg/services/telemetryupload/client.h"

namespace kivo::main {

namespace {

// Works for both packages' method types, as it needs just a Name and a Call; taking the list by
// value lets each Call be moved out.
template <typename Method>
webview::Service ToService(std::vector<Method> methods) {
  webview::Service service;
  for (auto& method : methods) service.push_back({method.Name, std::move(method.Call)});
  return service;
}

webview::OpenFileOptions ToDialog(const telemetryupload::OpenFileDialogOptions& asked) {
  webview::OpenFileOptions options;
  options.title = asked.Title;
  // Each filter's pattern goes in whole as a list of one, so a pattern such as *.a;*.b is not
  // split here.
  for (const auto& filter : asked.Filters) options.filters.push_back({filter.DisplayName, {filter.Pattern}});
  return options;
}

}  // namespace

StepResult StartSetupSync(Program& p) {
  auto client = setupsync::NewSetupSyncClient({
      .Paths = p.paths,
      .UserDetails = p.user,
      .Logger = p.logger,
      .Settings = p.settings.get(),
      .Domains = p.domains,
      .Games = p.games.get(),
      .Clock = nullptr,
      .Transport = nullptr,
      .Pace = {},
  });
  if (!client) return std::unexpected(StepFailure{client.error().message()});
  p.setup_sync = std::move(*client);
  p.background.push_back(p.setup_sync);
  // This Bindings object ends with the statement, unlike the upload's, which p.upload_methods
  // keeps, so the methods must work without it; the client they act on stays in p.setup_sync.
  p.setup_sync_bindings = ToService(setupsync::Bindings(*p.setup_sync).Methods());
  p.on_signed_out.push_back([sync = p.setup_sync] { sync->SignedOut(); });
  return {};
}

StepResult StartTelemetryUpload(Program& p) {
  // Kept in p because the client gets a raw pointer to it; it has to exist before the client and
  // outlast it.
  p.upload_settings = telemetryupload::HandlerSettings(*p.settings);
  p.uploads = telemetryupload::NewTelemetryUploadClient({
      .Logger = p.logger,
      .UserDetails = p.user,
      .Games = p.games.get(),
      .Domains = p.domains,
      .Recordings = p.store,
      .SignedIn = [user = p.user] { return user->UserID(); },
      .CacheDir = p.paths.GetAppCachePath(),
      .Settings = p.upload_settings.get(),
      .Clock = nullptr,
      .Transfer = nullptr,
      .Lookups = nullptr,
  });
  if (p.store) {
    // Weak: the client holds the store.
    p.store->SetKeep([uploads = std::weak_ptr(p.uploads)](const recording::StintInfo& stint) {
      // With the client gone the answer is false, so the rule no longer holds any stint back.
      auto client = uploads.lock();
      return client && client->Pending(stint);
    });
    // Comes after SetKeep, or the prune could drop stints whose upload is still pending.
    p.tasks.push_back(std::make_unique<base::Task>([store = p.store](const Context&) { store->Prune(); }));
  }
  p.background.push_back(p.uploads);
  // The app is made later; the dialog is only opened from the page.
  auto dialog = [&p](const telemetryupload::OpenFileDialogOptions& asked) { return p.app->OpenFile(ToDialog(asked)); };
  // Kept in p for as long as the methods taken from it below may be called.
  p.upload_methods = std::make_unique<telemetryupload::Bindings>(*p.uploads, std::move(dialog));
  p.upload_bindings = ToService(p.upload_methods->Methods());
  p.on_signed_out.push_back([uploads = p.uploads] { uploads->SignedOut(); });
  return {};
}

}  // namespace kivo::main
