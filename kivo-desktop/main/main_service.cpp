// Step 18: the bound main service gets what it works with.
#include "build_config.h"
#include "main/program.h"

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
  p.service = std::move(s);
  return {};
}

}  // namespace kivo::main
