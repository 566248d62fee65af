/*
 * Turns window and tray requests into changes of in-memory state, made under each object's own
 * mutex. The closing hook and tray actions are copied under that lock and run after its release,
 * so they can call back into the same object. Once a window is closed, its state no longer
 * changes.
 */
#include "webview/models.h"

#include <utility>

namespace kivo::webview {

void WindowModel::Show() {
  std::lock_guard lock(mu_);
  if (!gone_ && state_ == WindowState::kHidden) state_ = shown_;
}

void WindowModel::Hide() {
  std::lock_guard lock(mu_);
  if (gone_ || state_ == WindowState::kHidden) return;
  // A maximised window hidden here comes back maximised, as Show restores shown_.
  shown_ = state_;
  state_ = WindowState::kHidden;
  focused_ = false;
}

void WindowModel::Restore() {
  std::lock_guard lock(mu_);
  if (gone_ || state_ == WindowState::kHidden) return;
  state_ = WindowState::kNormal;
}

void WindowModel::Focus() {
  std::lock_guard lock(mu_);
  if (!gone_ && state_ != WindowState::kHidden) focused_ = true;
}

void WindowModel::Close() {
  std::function<bool()> hook;
  {
    std::lock_guard lock(mu_);
    if (gone_) return;
    hook = closing_;
  }
  if (hook && !hook()) return;
  {
    std::lock_guard lock(mu_);
    // The hook ran unlocked, so another thread may have closed the window meanwhile; this check
    // keeps on_gone_ to one run.
    if (gone_) return;
    gone_ = true;
    focused_ = false;
  }
  if (on_gone_) on_gone_(id_);
}

void WindowModel::OnClosing(std::function<bool()> hook) {
  std::lock_guard lock(mu_);
  closing_ = std::move(hook);
}

WindowState WindowModel::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool WindowModel::Focused() const {
  std::lock_guard lock(mu_);
  return focused_;
}

void WindowModel::Set(WindowState state) {
  std::lock_guard lock(mu_);
  if (!gone_) state_ = state;
}

void TrayModel::SetMenu(std::vector<TrayItem> items) {
  std::lock_guard lock(mu_);
  items_ = std::move(items);
}

void TrayModel::SetIcon(std::string light_png, std::string dark_png) {
  std::lock_guard lock(mu_);
  light_ = std::move(light_png);
  dark_ = std::move(dark_png);
}

bool TrayModel::Activate(std::string_view label) {
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    for (const auto& item : items_) {
      // With repeated labels, the last item wins.
      if (item.label == label) action = item.action;
    }
  }
  if (!action) return false;
  action();
  return true;
}

}  // namespace kivo::webview
