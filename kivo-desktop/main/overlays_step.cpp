// Step 14: the overlay pages and the overlay service, and the overlay
// bindings for the main window.
#include "build_config.h"
#include "embed_overlays.h"
#include "main/program.h"
#include "pkg/games/game_handler.h"
#include "pkg/overlays/bindings.h"
#include "pkg/overlays/service.h"
#include "pkg/overlays/track_layout_finder.h"
#include "pkg/reference/client.h"
#include "pkg/requests/client.h"
#include "pkg/simdata/track_layouts.h"

namespace kivo::main {

namespace {

// The game of a sim, for the overlays and their look-ups.
overlays::GameLookup GameOf(const std::shared_ptr<games::GameHandler>& games) {
  return [games](std::string_view sim) { return games->GetGame(sim); };
}

std::shared_ptr<reference::Client> ComparisonLaps(const Program& p) {
  reference::Client::Options options;
  options.Auth = std::make_shared<requests::Client>(p.user);
  options.Game = GameOf(p.games);
  return std::make_shared<reference::Client>(p.domains, std::move(options));
}

std::shared_ptr<overlays::TrackLayoutFinder> TrackLayouts(const Program& p) {
  auto layouts =
      std::make_shared<simdata::TrackLayouts>(simdata::AuthenticatedBy(std::make_shared<requests::Client>(p.user)),
                                              p.domains.SimdataFunc(), p.paths.GetAppCachePath() / "track-layouts");
  overlays::TrackLayoutFinder::Options options;
  options.Layouts = std::move(layouts);
  options.Game = GameOf(p.games);
  return std::make_shared<overlays::TrackLayoutFinder>(p.domains, std::move(options));
}

webview::Service OverlayBindings(overlays::Service& service) {
  webview::Service methods;
  for (auto& method : overlays::Bindings(service).Methods()) methods.push_back({method.Name, std::move(method.Call)});
  return methods;
}

}  // namespace

StepResult StartOverlays(Program& p) {
  // A build without the pages still runs: the service finds no widgets and
  // shows the overlays as unavailable with the reason.
  overlays::Options options;
  options.Hub = p.hub;
  options.Logger = p.logger;
  options.WebFiles = base::NewEmbeddedTree(base::EmbeddedFiles_overlays());
  options.CacheDir = p.paths.GetAppCachePath();
  options.LogDir = p.paths.GetAppDocumentsPath();
  options.Dev = build::kVersion == "dev";
  options.Recordings = p.store;
  options.Game = GameOf(p.games);
  options.Comparison = ComparisonLaps(p);
  options.TrackLayouts = TrackLayouts(p);
  auto service = overlays::Service::New(std::move(options));
  if (!service) return std::unexpected(StepFailure{service.error().message()});
  p.overlays = std::move(*service);
  p.overlays->Start();
  p.overlay_bindings = OverlayBindings(*p.overlays);
  return {};
}

}  // namespace kivo::main
