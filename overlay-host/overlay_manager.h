// The host's model of what is on screen: turns "config" and "session" into
// overlay windows, owns the stage that renders them, follows the simulator's
// window, decides which overlays show, fits them to the simulator window or
// the primary monitor, keeps them stacked just above the simulator, and
// reports edit-mode moves as "placement". Main thread only; takes no lock.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "link.h"
#include "overlay_window.h"
#include "stage.h"
#include "tracker.h"

namespace kivo::overlay_host {

class OverlayManager {
 public:
  OverlayManager(Link& link, std::string stageUrl, StageFactory stageFactory);
  OverlayManager(const OverlayManager&) = delete;
  OverlayManager& operator=(const OverlayManager&) = delete;
  // Destroys the stage, then the windows, then the tracker.
  ~OverlayManager();

  // Applies one message; false only for "shutdown".
  bool Handle(const nlohmann::json& message);
  // Every 250 ms.
  void Tick();
  // Recomputes visibility, placement and stacking; the tracker's notification.
  void UpdateLayout();

  const std::vector<std::unique_ptr<OverlayWindow>>& windows() const { return windows_; }

 private:
  void ApplyConfig(const nlohmann::json& message);
  void ApplySession(const nlohmann::json& message);
  void OpenStage();
  void Restack(win32::HWND sim);
  bool IsStacked(win32::HWND sim, bool topmost) const;
  bool StackAbove(win32::HWND sim, bool topmost, win32::DWORD& error) const;
  int IndexOf(win32::HWND hwnd) const;
  void SendPlacement(OverlayWindow& window);

  Link& link_;
  std::string stageUrl_;
  StageFactory stageFactory_;
  Tracker tracker_;
  std::vector<std::unique_ptr<OverlayWindow>> windows_;
  std::unique_ptr<Stage> stage_;
  bool editMode_ = false;
  bool active_ = false;
  std::string mode_ = "live";
  bool hideOverlays_ = false;
  bool stackFailed_ = false;
};

}  // namespace kivo::overlay_host
