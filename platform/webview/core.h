// What both backends share: the framework's own bound methods, the threads
// bound calls run on, the window and tray models, and the single-instance
// start. Internal to the framework.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/mutex.h"
#include "pkg/base/task_group.h"
#include "webview/app.h"
#include "webview/single_instance.h"

namespace kivo::webview {

// http and https addresses only, so a page cannot start other handlers.
Result<void> CheckWebURL(std::string_view url);

// openURL, openFile and clipboard.setText over `app`.
Service RuntimeService(App& app);

// Bound calls run at once, each on a thread of its own (base::TaskGroup):
// one past it is answered "too many calls at once".
inline constexpr std::size_t kMaxCalls = 64;

// The state of one window as the framework keeps it; `on_change` (may be
// empty) is told of every change, outside the lock, to mirror it on screen.
class WindowModel : public Window {
 public:
  WindowModel(std::uint32_t id, std::function<void(std::uint32_t)> on_gone) : id_(id), on_gone_(std::move(on_gone)) {}

  std::uint32_t Id() const override { return id_; }
  void Show() override;
  void Hide() override;
  void Restore() override;
  void Focus() override;
  void Close() override;
  void OnClosing(std::function<bool()> hook) override;
  WindowState State() const override;
  bool Focused() const override;
  void Minimise() override { Set(WindowState::kMinimised); }
  void Maximise() override { Set(WindowState::kMaximised); }
  void Fullscreen() override { Set(WindowState::kFullscreen); }

 private:
  void Set(WindowState state);

  const std::uint32_t id_;
  std::function<void(std::uint32_t)> on_gone_;
  mutable base::Mutex mu_;
  WindowState state_ = WindowState::kNormal;
  // The state a shown window returns to.
  WindowState shown_ = WindowState::kNormal;
  bool focused_ = false;
  bool gone_ = false;
  std::function<bool()> closing_;
};

class TrayModel : public Tray {
 public:
  void SetMenu(std::vector<TrayItem> items) override;
  void SetIcon(std::string light_png, std::string dark_png) override;
  bool Activate(std::string_view label) override;

 private:
  base::Mutex mu_;
  std::vector<TrayItem> items_;
  std::string light_, dark_;
};

// The single-instance start for `options`: nothing without single_instance;
// with another instance running, hands over and ends the process.
Result<std::unique_ptr<SingleInstance>> StartSingleInstance(const AppOptions& options,
                                                            std::function<HandOver(SecondInstanceData)> on_message);

}  // namespace kivo::webview
