// Steps 16 and 17: the build's version and the update manager, checked once.
#include "build_config.h"
#include "main/program.h"
#include "pkg/games/game_handler.h"
#include "pkg/update/version.h"

namespace kivo::main {

StepResult StartUpdates(Program& p) {
  auto version = update::VersionInformationFromString(build::kVersion);
  // An unreadable version ends start-up with status 1, whereas a failed check below is just logged
  // and start-up goes on.
  if (!version) {
    p.logger->Error("Failed to get version information", {{"error", version.error().message()}});
    return std::unexpected(StepFailure{"Failed to get version information", 1});
  }
  std::filesystem::path cache = p.paths.GetAppCachePath();
  update::Options options{.Domains = p.domains};
  options.Version = *version;
  options.AppID = std::string(build::kAppId);
  options.CachePath = cache.string();
  options.File = (cache / "release-line.json").string();
  options.Builds = update::UserService(p.domains, std::make_shared<requests::Client>(p.user));
  options.SignedIn = p.user->SignedInFunc();
  options.AutoFile = (cache / "automatic-update.json").string();
  // Asks the game handler at each call; the pair holds running first, then checked.
  options.SimRunning = [games = p.games] {
    games::SimState state = games->SimRunning();
    return std::pair{state.running, state.checked};
  };
  options.Logger = p.logger;
  p.updates = std::make_shared<update::Manager>(std::move(options));
  // Runs within the start-up step on a context of its own, so p.cancel_root does not reach it.
  if (auto checked = p.updates->Check(Context()); !checked) {
    p.logger->Warn("Could not check for updates", {{"error", checked.error().message()}});
  }
  // RestoreSignIn runs earlier in the step order, before the manager exists, so a sign-in it
  // restored is reported here.
  if (p.user->SignedIn()) p.updates->SignedIn();
  return {};
}

}  // namespace kivo::main
