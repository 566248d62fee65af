// The single-instance lock, before every other step; steps 19 to 22: the root
// context, the bound services in their order, the asset router and the
// application object.
#include <array>
#include <chrono>
#include <memory>

#include "build_config.h"
#include "handlers/router.h"
#include "main/app_events.h"
#include "main/program.h"
#include "pkg/base/encoding.h"
#include "pkg/base/queue.h"
#include "pkg/base/waiter.h"
#include "pkg/login/open_browser.h"
#include "pkg/services/setupsync/client.h"
#include "pkg/services/telemetryupload/client.h"
#include "webview/single_instance.h"

namespace kivo::main {

namespace {

// How long the hand-over's listener waits for the UI thread to show the
// window; the launch waits longer for the answer.
constexpr auto kShownWithin = std::chrono::seconds(2);

std::array<std::uint8_t, 32> SingleInstanceKey() {
  std::array<std::uint8_t, 32> key{};
  auto bytes = base::HexDecode(build::kSingleInstanceKeyHex);
  if (bytes && bytes->size() == key.size()) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// On the hand-over's listener thread: the second-instance callback runs on
// the UI thread, and what it did goes back to the launch.
webview::HandOver AnswerLaunch(Program& p) {
  webview::App* app = p.started_app.load();
  if (app == nullptr) return webview::HandOver::kStarting;
  if (p.quitting) return webview::HandOver::kQuitting;
  auto answer = std::make_shared<base::Queue<webview::HandOver>>(1);
  // The queue has room for its one answer.
  app->Dispatch([&p, answer] { (void)answer->TryPush(ShowForSecondLaunch(p)); });
  base::Waiter waiter;
  waiter.Add(*answer);
  if (waiter.Wait(kShownWithin) == base::Waiter::kTimedOut) return webview::HandOver::kUnanswered;
  return answer->TryPop().value_or(webview::HandOver::kUnanswered);
}

}  // namespace

StepResult HoldSingleInstance(Program& p) {
  webview::SingleInstanceOptions options{std::string(build::kAppId), SingleInstanceKey(), {}, 0, "Kivo Desktop"};
  auto held =
      webview::ClaimSingleInstance(options, [&p](const webview::SecondInstanceData&) { return AnswerLaunch(p); });
  if (!held) return std::unexpected(StepFailure{held.error().message()});
  p.single_instance = std::move(*held);
  return {};
}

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
  options.id = std::string(build::kAppId);
  options.open_url = [browser = p.service->Browser](std::string_view url) { return browser->Open(url); };
  options.logger = p.logger;
  auto app = webview::App::New(std::move(options));
  if (!app) return std::unexpected(StepFailure{app.error().message()});
  p.app = std::move(*app);
  p.started_app = p.app.get();
  p.service->App = p.app.get();
  p.events = std::make_shared<AppEvents>(p.app.get());
  p.service->Events = p.events;
  p.setup_sync->SetApp(p.events);
  p.uploads->SetApp(p.events);
  return {};
}

}  // namespace kivo::main
