// The window and tray as the framework keeps them, behind either backend,
// which mirrors them on screen. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/mutex.h"
#include "webview/app.h"

namespace kivo::webview {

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
  WindowState state_ KIVO_GUARDED_BY(mu_) = WindowState::kNormal;
  // The state a shown window returns to.
  WindowState shown_ KIVO_GUARDED_BY(mu_) = WindowState::kNormal;
  bool focused_ KIVO_GUARDED_BY(mu_) = false;
  bool gone_ KIVO_GUARDED_BY(mu_) = false;
  std::function<bool()> closing_ KIVO_GUARDED_BY(mu_);
};

class TrayModel : public Tray {
 public:
  void SetMenu(std::vector<TrayItem> items) override;
  void SetIcon(std::string light_png, std::string dark_png) override;
  bool Activate(std::string_view label) override;

 private:
  base::Mutex mu_;
  std::vector<TrayItem> items_ KIVO_GUARDED_BY(mu_);
  std::string light_ KIVO_GUARDED_BY(mu_), dark_ KIVO_GUARDED_BY(mu_);
};

}  // namespace kivo::webview
