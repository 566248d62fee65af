// Steps 19 to 22: the root context, the bound services in their order, the
// asset router and the application object.
#include <array>

#include "build_config.h"
#include "handlers/router.h"
#include "main/app_events.h"
#include "main/program.h"
#include "pkg/base/encoding.h"
#include "pkg/login/open_browser.h"
#include "pkg/services/setupsync/client.h"
#include "pkg/services/telemetryupload/client.h"

namespace kivo::main {

namespace {

std::array<std::uint8_t, 32> SingleInstanceKey() {
  std::array<std::uint8_t, 32> key{};
  auto bytes = base::HexDecode(build::kSingleInstanceKeyHex);
  if (bytes && bytes->size() == key.size()) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

StepResult MakeApp(Program& p) {
  auto [root, cancel] = WithCancel(Context());
  p.root = root;
  p.cancel_root = cancel;

  webview::AppOptions options;
  options.name = "Kivo Desktop";
  options.description = "Official Kivo Works Application";
  options.services.push_back(Bindings(*p.service));
  options.services.push_back(p.upload_bindings);
  options.services.push_back(p.setup_sync_bindings);
  options.services.push_back(SimdataBindings(p.domains));
  options.services.push_back(p.overlay_bindings);

  options.assets = handlers::CreateRouter({handlers::AccountOf(p.user), p.logger, p.ui, p.assets});
  options.on_shutdown = [&p] { ShutDown(p); };
  options.single_instance = webview::SingleInstanceOptions{std::string(build::kAppId), SingleInstanceKey(),
                                                           [&p](const webview::SecondInstanceData&) {
                                                             if (webview::Window* w = p.window.load()) {
                                                               w->Restore();
                                                               w->Focus();
                                                             }
                                                           },
                                                           0};
  options.open_url = [](std::string_view url) { return login::OpenInBrowser(url); };
  options.logger = p.logger;
  auto app = webview::App::New(std::move(options));
  if (!app) return std::unexpected(StepFailure{app.error().message()});
  p.app = std::move(*app);
  p.service->App = p.app.get();
  p.events = std::make_shared<AppEvents>(p.app.get());
  p.service->Events = p.events;
  p.setup_sync->SetApp(p.events);
  p.uploads->SetApp(p.events);
  return {};
}

}  // namespace kivo::main
