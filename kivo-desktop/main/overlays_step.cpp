// Step 14: the overlay pages, the data server and the overlay service, and
// the overlay bindings for the main window.
#include "build_config.h"
#include "embed_overlays.h"
#include "main/program.h"
#include "pkg/overlays/bindings.h"
#include "pkg/overlays/data_server.h"
#include "pkg/overlays/service.h"

namespace kivo::main {

namespace {

// The service's view of the data server it starts and stops.
class DataServerLink final : public overlays::DataServerLink {
 public:
  explicit DataServerLink(overlays::DataServer::Options options) : server_(std::move(options)) {}
  Result<void> Start() override { return server_.Start(); }
  void Stop() override { server_.Stop(); }
  int Port() const override { return server_.Port(); }
  std::string Token() const override { return server_.Token(); }

 private:
  overlays::DataServer server_;
};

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
  bool dev = build::kVersion == "dev";
  overlays::Options options;
  options.Hub = p.hub;
  options.Logger = p.logger;
  options.WebFiles = std::move(pages);
  options.CacheDir = p.paths.GetAppCachePath();
  options.LogDir = p.paths.GetAppDocumentsPath();
  options.Dev = dev;
  options.DataServer =
      std::make_shared<DataServerLink>(overlays::DataServer::Options{p.hub, p.logger, dev, p.store, {}, nullptr});
  auto service = overlays::Service::New(std::move(options));
  if (!service) return std::unexpected(StepFailure{service.error().message()});
  p.overlays = std::move(*service);
  p.overlays->Start();
  p.overlay_bindings = OverlayBindings(*p.overlays);
  return {};
}

}  // namespace kivo::main
