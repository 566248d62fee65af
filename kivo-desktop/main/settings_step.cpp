// Step 5: start at login and the settings file; the autostart entry follows the setting.
#include "build_config.h"
#include "main/program.h"

namespace kivo::main {

StepResult LoadSettings(Program& p) {
  p.start_at_login = startatlogin::New({std::string(build::kAppId)});
  auto settings = settings::NewSettingsHandler(p.paths, p.logger, p.start_at_login, build::kVersion == "dev");
  if (!settings) return std::unexpected(StepFailure{settings.error().message()});
  p.settings = std::move(*settings);
  // A failure here shows again when the user changes the setting.
  (void)p.start_at_login->SetStartAtLogin(p.settings->GetStartAtLogin());
  return {};
}

}  // namespace kivo::main
