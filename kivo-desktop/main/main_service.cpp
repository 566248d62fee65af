// Step 18: the bound main service gets what it works with.
#include "build_config.h"
#include "main/program.h"
#include "pkg/overlays/service.h"
#include "pkg/services/setupsync/client.h"
#include "pkg/services/telemetryupload/client.h"

namespace kivo::main {

StepResult FillService(Program& p) {
  auto s = std::make_shared<Service>();
  s->Domains = p.domains;
  s->UserDetails = p.user;
  s->Logger = p.logger;
  s->AppId = std::string(build::kAppId);
  s->AppCachePath = p.paths.GetAppCachePath();
  s->Updates = p.updates;
  s->AuthenticatedClient = std::make_shared<requests::Client>(p.user);
  s->Settings = p.settings;
  s->StartAtLogin = p.start_at_login;
  s->SetupSyncSignedIn = [sync = p.setup_sync] { sync->SignedIn(); };
  s->TelemetryUploadPoke = [uploads = p.uploads] { uploads->SignedIn(); };
  s->OverlaysSignedIn = [overlays = p.overlays] { overlays->SignedIn(); };
  p.service = std::move(s);
  return {};
}

}  // namespace kivo::main
