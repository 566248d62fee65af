// Step 14: the overlay pages and the overlay service, and the overlay
// bindings for the main window.
#include "build_config.h"
#include "embed_overlays.h"
#include "main/program.h"
#include "pkg/games/game_handler.h"
#include "pkg/overlays/bindings.h"
#include "pkg/overlays/service.h"

namespace kivo::main {

namespace {

webview::Service OverlayBindings(overlays::Service& service) {
  webview::Service methods;
  for (auto& method : overlays::Bindings(service).Methods()) methods.push_back({method.Name, std::move(method.Call)});
  return methods;
}

}  // namespace

StepResult StartOverlays(Program& p) {
  std::shared_ptr<const base::FileTree> pages = base::NewEmbeddedTree(base::EmbeddedFiles_overlays());
  if (auto listed = pages->List(""); !listed || listed->empty()) {
    return std::unexpected(StepFailure{"overlays: the overlay pages are missing from this build"});
  }
  overlays::Options options;
  options.Hub = p.hub;
  options.Logger = p.logger;
  options.WebFiles = std::move(pages);
  options.CacheDir = p.paths.GetAppCachePath();
  options.LogDir = p.paths.GetAppDocumentsPath();
  options.Dev = build::kVersion == "dev";
  options.Recordings = p.store;
  options.Game = [games = p.games](std::string_view sim) { return games->GetGame(sim); };
  auto service = overlays::Service::New(std::move(options));
  if (!service) return std::unexpected(StepFailure{service.error().message()});
  p.overlays = std::move(*service);
  p.overlays->Start();
  p.overlay_bindings = OverlayBindings(*p.overlays);
  return {};
}

}  // namespace kivo::main
