// The application framework the desktop program runs on: one application
// object with a run loop on the main thread, windows, a tray, bound services,
// events to the pages, a single-instance hand-over, the open-file dialog and
// the clipboard. Pages are served by the application's asset handler on the
// window's own origin, with the page runtime at "/kivo/runtime.js".
//
// Two backends: a GTK window with WebKitGTK when a display is present, and a
// headless one that serves the same pages and bridge on 127.0.0.1 (chosen
// when neither DISPLAY nor WAYLAND_DISPLAY is set, or KIVO_WEBVIEW=headless).
//
// Run takes the calling thread as the UI thread. Every other method is safe
// from any thread; callbacks the framework makes (tray items, closing hooks,
// started handlers, the second-instance callback) run on the UI thread, bound
// methods on threads of their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/localserver/server.h"
#include "webview/bridge.h"

namespace kivo::webview {

// The open-file dialog was dismissed.
inline constexpr Sentinel kCancelled{"cancelled by user"};

using AssetHandler = std::function<localserver::Response(const localserver::Request&)>;

// What a second launch hands over.
struct SecondInstanceData {
  std::vector<std::string> args;
  std::string working_dir;
};

// What the running instance did with a launch handed over to it, as it tells
// the launch.
enum class HandOver : std::uint8_t {
  kUnanswered,      // it did not say
  kBroughtToFront,  // its window was restored and focused
  kStaysInTray,     // its window is hidden in the tray and stays so
  kStarting,        // it has no window yet
  kQuitting,
};

struct SingleInstanceOptions {
  std::string unique_id;
  std::array<std::uint8_t, 32> key{};
  std::function<void(const SecondInstanceData&)> on_second_instance;
  int second_exit_code = 0;
  // What a second launch calls the program when it says on standard error
  // that it handed over.
  std::string name = "The program";
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

struct OpenFileOptions {
  std::string title;
  std::vector<FileFilter> filters;
};

enum class Backend { kAuto, kHeadless, kWindow };

struct AppOptions {
  std::string name;
  std::string description;
  // Bound in order; a name bound twice fails New.
  std::vector<Service> services;
  bool quit_on_last_window_closed = false;
  AssetHandler assets;
  bool log_asset_requests = false;
  bool handle_signals = false;
  // Runs on the UI thread when the application is destroyed, before Run returns.
  std::function<void()> on_shutdown;
  std::optional<SingleInstanceOptions> single_instance;
  // Names the tray icon; without it, single_instance's unique id does (a
  // program that holds its lock itself, ClaimSingleInstance, sets this instead).
  std::string id;
  // Opens an http or https address in the user's browser (the framework has
  // checked the scheme).
  std::function<Result<void>(std::string_view url)> open_url;
  std::shared_ptr<base::Logger> logger;
  Backend backend = Backend::kAuto;
};

struct Colour {
  std::uint8_t red = 255, green = 255, blue = 255, alpha = 255;
};

struct WindowOptions {
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  // A path on the window's own origin.
  std::string url = "/";
  Colour background;
};

enum class WindowState { kNormal, kMinimised, kMaximised, kFullscreen, kHidden };

class Window {
 public:
  virtual ~Window() = default;
  virtual std::uint32_t Id() const = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Out of minimised, maximised or full screen; a hidden window stays hidden.
  virtual void Restore() = 0;
  virtual void Focus() = 0;
  // Asks the closing hook; the window goes when it allows it. Closing a
  // window that is gone does nothing.
  virtual void Close() = 0;
  // Returns whether the window may close; without a hook it may.
  virtual void OnClosing(std::function<bool()> hook) = 0;
  virtual WindowState State() const = 0;
  virtual bool Focused() const = 0;
  // What the user does to a window, for the model and tests.
  virtual void Minimise() = 0;
  virtual void Maximise() = 0;
  virtual void Fullscreen() = 0;
};

struct TrayItem {
  std::string label;
  std::function<void()> action;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void SetMenu(std::vector<TrayItem> items) = 0;
  // PNG bytes for light and dark panels.
  virtual void SetIcon(std::string light_png, std::string dark_png) = 0;
  // Picks the item with that label, as the user would; false when none has it.
  virtual bool Activate(std::string_view label) = 0;
};

class App {
 public:
  // Makes the application. With single_instance set and another instance of
  // the same id running, hands this launch over to it and ends the process
  // with second_exit_code.
  static Result<std::unique_ptr<App>> New(AppOptions options);
  virtual ~App() = default;

  virtual Window& NewWindow(WindowOptions options) = 0;
  // Whether the window is still open.
  virtual bool HasWindow(std::uint32_t id) const = 0;
  virtual Tray& NewTray() = 0;
  virtual void OnStarted(std::function<void()> handler) = 0;

  // Runs the UI loop on this thread until the application is destroyed.
  virtual Result<void> Run() = 0;
  // Ends Run after on_shutdown has run, and returns when that is done. On the
  // UI thread it runs at once; from another thread it waits for the UI thread.
  virtual void DestroySync() = 0;
  // Runs `fn` on the UI thread.
  virtual void Dispatch(std::function<void()> fn) = 0;

  // Sends an event with its arguments (a JSON array) to every page.
  virtual void Emit(std::string_view event, const nlohmann::ordered_json& args) = 0;
  virtual Result<void> SetClipboardText(std::string text) = 0;
  virtual Result<std::string> ClipboardText() const = 0;
  // The chosen file; kCancelled when the dialog is dismissed.
  virtual Result<std::string> OpenFile(const OpenFileOptions& options) = 0;
  virtual Result<void> OpenURL(std::string_view url) = 0;
};

// Which backend Backend::kAuto stands for here and now.
Backend ChooseBackend();

}  // namespace kivo::webview
