// Step 24 and the program's end: the tray, the main window and its hooks,
// the quit path and the shutdown hook.
#include <chrono>
#include <iostream>
#include <thread>

#include "embed_trayicon.h"
#include "main/program.h"
#include "pkg/games/game_handler.h"
#include "pkg/overlays/service.h"
#include "pkg/services/telemetryupload/client.h"
#include "pkg/update/manager.h"

namespace kivo::main {

namespace {

using namespace std::chrono_literals;

constexpr auto kWindowWait = 5s;
constexpr auto kWindowPoll = 10ms;

std::string TrayIcon() {
  auto icon = base::NewEmbeddedTree(base::EmbeddedFiles_trayicon())->Read("tray.png");
  return icon ? *icon : std::string();
}

}  // namespace

webview::HandOver ShowForSecondLaunch(Program& p) {
  if (p.quitting) return webview::HandOver::kQuitting;
  webview::Window* w = p.window.load();
  if (w == nullptr) return webview::HandOver::kStarting;
  // Hidden in the tray it stays hidden: Restore leaves it so.
  if (w->State() == webview::WindowState::kHidden) return webview::HandOver::kStaysInTray;
  w->Restore();
  w->Focus();
  return webview::HandOver::kBroughtToFront;
}

void Quit(Program& p) {
  p.quitting = true;
  if (webview::Window* w = p.window.load()) {
    std::uint32_t id = w->Id();
    w->Close();
    auto until = std::chrono::steady_clock::now() + kWindowWait;
    while (p.app->HasWindow(id) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kWindowPoll);
  }
  p.app->DestroySync();
}

void ShutDown(Program& p) {
  p.quitting = true;
  std::cout << "Shutdown requested\n" << std::flush;
  p.cancel_root();
  if (p.overlays) p.overlays->Stop();
  // A game's thread may be in a live-lap upload, on the client's own context:
  // cancelled first, the lap is kept and the games stop at once.
  if (p.uploads) p.uploads->Stop();
  p.games->Stop();
  std::cout << "Closing\n" << std::flush;
}

StepResult OpenWindow(Program& p) {
  webview::Tray& tray = p.app->NewTray();
  webview::WindowOptions options;
  options.title = "Kivo Marvane";
  options.width = 1024;
  options.height = 768;
  options.min_width = 900;
  options.min_height = 570;
  options.url = "/home";
  options.background = {0, 0, 0, 255};
  webview::Window& window = p.app->NewWindow(options);
  p.window = &window;
  p.service->ShowWindow = [&window] {
    window.Show();
    window.Restore();
    window.Focus();
  };
  window.OnClosing([&p, &window] {
    if (p.quitting) return true;
    window.Hide();
    return false;
  });
  p.service->Quit = [&p] { Quit(p); };
  p.app->OnStarted([&p] {
    QuitOnInterrupt(p);
    auto task = std::make_unique<base::Task>();
    // A new task: nothing to refuse.
    (void)task->Start(p.root, [&p](const Context& ctx) { p.updates->UpdateAutomatically(ctx, [&p] { Quit(p); }); });
    p.tasks.push_back(std::move(task));
  });
  tray.SetMenu({{"Open", [&window] { window.Show(); }}, {"Quit", [&p] { Quit(p); }}});
  std::string icon = TrayIcon();
  tray.SetIcon(icon, icon);
  return {};
}

}  // namespace kivo::main
