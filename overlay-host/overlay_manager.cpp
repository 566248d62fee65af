/*
 * Turns incoming messages and a periodic tick into overlay windows that are visible, placed and
 * stacked correctly. Handle stores the new state and ends in UpdateLayout, which picks visibility
 * and the target rectangle and then restacks; the tracker's notification enters at the same point.
 * Tick polls the tracker and the stage and repeats only the stacking. The stage is opened with raw
 * pointers to the windows, so it has to be destroyed before they are.
 */
#include "overlay_manager.h"

#include <algorithm>
#include <map>

#include "json_helpers.h"
#include "log.h"
#include "text.h"

namespace kivo::overlay_host {

using namespace win32;

namespace {

bool Topmost(HWND hwnd) { return (static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE)) & WS_EX_TOPMOST) != 0; }

// pid stays 0 if the window is already gone, and that matches no running host.
bool OwnProcess(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  return pid == GetCurrentProcessId();
}

}  // namespace

OverlayManager::OverlayManager(Link& link, std::string stageUrl, StageFactory stageFactory)
    : link_(link), stageUrl_(std::move(stageUrl)), stageFactory_(std::move(stageFactory)) {
  tracker_.notify = [this] { UpdateLayout(); };
}

OverlayManager::~OverlayManager() {
  // The stage goes first because OpenStage gave it pointers into windows_. The notification
  // captures this, so it is cleared as well.
  stage_.reset();
  windows_.clear();
  tracker_.notify = nullptr;
}

// An unknown or missing type is logged and still returns true, so it doesn't end the host.
bool OverlayManager::Handle(const nlohmann::json& message) {
  const std::string type = StringOr(message, "type", "");
  if (type == "config") {
    ApplyConfig(message);
  } else if (type == "session") {
    ApplySession(message);
  } else if (type == "shutdown") {
    return false;
  } else {
    Log(kWarn, "OverlayManager: unknown message '%s'", LogText(type).c_str());
  }
  return true;
}

void OverlayManager::ApplyConfig(const nlohmann::json& message) {
  std::vector<WidgetSpec> specs;
  if (const nlohmann::json* widgets = JsonFind(message, "widgets"); widgets && widgets->is_array()) {
    for (const nlohmann::json& entry : *widgets) {
      WidgetSpec spec = ParseWidgetSpec(entry);
      if (!spec.instance.empty() && !spec.widget.empty()) specs.push_back(std::move(spec));
    }
  }
  const auto matches = [](const WidgetSpec& spec, const std::unique_ptr<OverlayWindow>& w) {
    return w->spec().instance == spec.instance && w->spec().widget == spec.widget;
  };
  // With no widgets before and none now there is nothing to rebuild, so neither a stage nor a log
  // line results.
  if (!specs.empty() || !windows_.empty()) {
    // Order doesn't count: windows a, b and specs b, a are the same set, and the windows keep
    // their order and their stage.
    const bool same =
        specs.size() == windows_.size() && std::all_of(specs.begin(), specs.end(), [&](const WidgetSpec& s) {
          return std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) { return matches(s, w); });
        });
    if (same) {
      // Update runs for every match, stage or not; only a change in settings is pushed to the
      // page.
      for (const WidgetSpec& spec : specs)
        for (auto& w : windows_)
          if (w->spec().instance == spec.instance && w->Update(spec) && stage_) stage_->SendSettings(*w);
    } else {
      stage_.reset();
      std::map<std::string, std::unique_ptr<OverlayWindow>> lookup;
      for (auto& w : windows_) {
        std::string instance = w->spec().instance;
        lookup[instance] = std::move(w);
      }
      windows_.clear();
      for (const WidgetSpec& spec : specs) {
        std::unique_ptr<OverlayWindow> window;
        // A window is reused only if its widget is unchanged too. Erasing the entry keeps a second
        // spec with the same instance from finding the moved-out pointer.
        if (auto it = lookup.find(spec.instance); it != lookup.end() && it->second->spec().widget == spec.widget) {
          window = std::move(it->second);
          lookup.erase(it);
          window->Update(spec);
        } else {
          window = std::make_unique<OverlayWindow>(spec);
          if (!window->Create()) {
            Log(kError, "OverlayManager: no window for '%s'", LogText(spec.instance).c_str());
            // A failed window is left out and the remaining specs still get theirs.
            continue;
          }
        }
        window->onPlacement = [this](OverlayWindow& w) { SendPlacement(w); };
        windows_.push_back(std::move(window));
      }
      // What is left in lookup belongs to removed or replaced widgets; those windows close before
      // the new stage opens.
      lookup.clear();
      if (!windows_.empty()) OpenStage();
      Log(kInfo, "OverlayManager: %zu overlays", windows_.size());
    }
  }
  editMode_ = Flag(message, "editMode");
  for (auto& w : windows_) w->SetEditMode(editMode_);
  UpdateLayout();
}

// After a failed open stage_ stays set, so Tick can still ask it whether it failed and replace it.
void OverlayManager::OpenStage() {
  stage_ = stageFactory_();
  std::vector<OverlayWindow*> windows;
  for (auto& w : windows_) windows.push_back(w.get());
  if (!stage_->Open(windows, stageUrl_))
    link_.Send({{"type", "error"}, {"message", "The overlay page could not open"}});
}

void OverlayManager::ApplySession(const nlohmann::json& message) {
  active_ = Flag(message, "active");
  mode_ = StringOr(message, "mode", "live");
  hideOverlays_ = Flag(message, "hideOverlays");
  tracker_.SetTitle(active_ ? Utf8ToUtf16(StringOr(message, "windowTitle", "")) : std::u16string());
  UpdateLayout();
}

void OverlayManager::UpdateLayout() {
  const bool simUsable = tracker_.IsUsable();
  for (auto& w : windows_) {
    // Edit mode ignores the session and the simulator, so widgets can be arranged without either;
    // one that lists no modes stays hidden even then.
    const bool show =
        editMode_ ? !w->spec().modes.empty() : active_ && simUsable && !hideOverlays_ && w->ListsMode(mode_);
    show ? w->Show() : w->Hide();
  }
  RECT target;
  HWND sim = nullptr;
  // sim stays null unless the rectangle was read too, which makes Restack choose topmost. The
  // empty RECT used when the monitor query fails is ignored by FitTo.
  if (simUsable && tracker_.GetRect(target)) {
    sim = tracker_.window();
  } else {
    MONITORINFO info;
    target = GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &info) ? info.rcMonitor : RECT{};
  }
  for (auto& w : windows_) w->FitTo(target);
  Restack(sim);
}

void OverlayManager::Restack(HWND sim) {
  if (windows_.empty()) return;
  const bool topmost = !sim || SimHasForeground(sim);
  bool stacked = IsStacked(sim, topmost);
  DWORD error = 0;
  // Each round is verified by walking the real window order. A failed call ends the loop at once;
  // if the calls succeed but the order doesn't hold, error stays 0.
  for (int round = 0; round < 3 && !stacked; ++round) {
    if (!StackAbove(sim, topmost, error)) break;
    stacked = IsStacked(sim, topmost);
  }
  // stackFailed_ remembers the last outcome, so a run of failing ticks warns once and a success
  // arms the warning again.
  if (!stacked && !stackFailed_)
    Log(kWarn, "OverlayManager: the overlays couldn't be stacked %s (error %lu)", topmost ? "topmost" : "above the sim",
        static_cast<unsigned long>(error));
  stackFailed_ = !stacked;
}

int OverlayManager::IndexOf(HWND hwnd) const {
  for (std::size_t i = 0; i < windows_.size(); ++i)
    if (windows_[i]->hwnd() == hwnd) return static_cast<int>(i);
  return -1;
}

bool OverlayManager::IsStacked(HWND sim, bool topmost) const {
  for (const auto& w : windows_)
    if (Topmost(w->hwnd()) != topmost) return false;
  const int count = static_cast<int>(windows_.size());
  // Going down from the top, the overlays must turn up in index order. Foreign topmost windows
  // between them are tolerated.
  if (topmost) {
    int i = 0;
    for (HWND h = GetTopWindow(nullptr); h && i < count; h = GetWindow(h, GW_HWNDNEXT)) {
      const int index = IndexOf(h);
      if (index < 0) continue;
      if (index != i) return false;
      ++i;
    }
    return i == count;
  }
  // Going up from the simulator, the last overlay must come first: with two overlays, index 1 and
  // then 0. Testing i before h lets the first overlay be the topmost window of all.
  int i = count;
  for (HWND h = GetWindow(sim, GW_HWNDPREV);; h = GetWindow(h, GW_HWNDPREV)) {
    if (i == 0) return true;
    if (!h) return false;
    if (BelongsToSim(sim, h)) continue;
    const int index = IndexOf(h);
    // Hidden helper windows of this process are passed over, but a hidden overlay still has to be
    // in its place.
    if (!OwnProcess(h) || IsWindowVisible(h) || index >= 0) {
      if (index != i - 1) return false;
      --i;
    }
  }
}

bool OverlayManager::StackAbove(HWND sim, bool topmost, DWORD& error) const {
  HWND insertAfter = HWND_TOPMOST;
  if (!topmost) {
    HWND h = GetWindow(sim, GW_HWNDPREV);
    // Skips the same windows as IsStacked, plus the overlays themselves, so h is the nearest
    // window that must remain above them.
    while (h && (BelongsToSim(sim, h) || IndexOf(h) >= 0 || (OwnProcess(h) && !IsWindowVisible(h))))
      h = GetWindow(h, GW_HWNDPREV);
    insertAfter = (!h || Topmost(h)) ? HWND_NOTOPMOST : h;
  }
  // The top of the non-topmost band: HWND_NOTOPMOST moves only a topmost
  // window there, so one that is not topmost goes to HWND_TOP instead.
  const auto positionFor = [insertAfter](HWND overlay) {
    return insertAfter == HWND_NOTOPMOST && !Topmost(overlay) ? HWND_TOP : insertAfter;
  };
  HDWP batch = BeginDeferWindowPos(static_cast<int>(windows_.size()));
  if (!batch) {
    error = GetLastError();
    return false;
  }
  // Every overlay goes directly behind the same window, so the last one is placed first: for a, b
  // below X, first X b, then X a b.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    batch = DeferWindowPos(batch, (*it)->hwnd(), positionFor((*it)->hwnd()), 0, 0, 0, 0,
                           SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    if (!batch) {
      // The failed deferral has already freed the batch.
      error = GetLastError();
      return false;
    }
  }
  if (!EndDeferWindowPos(batch)) {
    error = GetLastError();
    return false;
  }
  return true;
}

void OverlayManager::Tick() {
  tracker_.Poll();
  // The fallback is switched on before the factory runs, so the replacement stage is created with
  // it in force.
  if (stage_ && stage_->Failed()) {
    Stage::FallBackToPixels();
    stage_.reset();
    OpenStage();
  }
  switch (stage_ ? stage_->Poll() : Stage::Page::kRunning) {
    case Stage::Page::kRunning:
      break;
    case Stage::Page::kGivenUp:
      link_.Send({{"type", "error"}, {"message", "The overlay page kept crashing, so it was stopped"}});
      break;
    case Stage::Page::kLost:
      // A new host process starts the engine anew: the program's restarts
      // take over.
      Log(kError, "OverlayManager: the overlay page has no renderer that runs it; ending");
      PostQuitMessage(1);
      break;
  }
  const bool anyShown = std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->shown(); });
  // Other programs can reorder windows without any notification here, so the order is checked on
  // each tick.
  if (tracker_.IsUsable() && anyShown) Restack(tracker_.window());
}

// The window has already written its new geometry into spec() when it calls this. Offsets and
// sizes are in DIPs.
void OverlayManager::SendPlacement(OverlayWindow& window) {
  const WidgetSpec& s = window.spec();
  link_.Send({{"type", "placement"},
              {"instance", s.instance},
              {"anchor", AnchorName(s.anchor)},
              {"offsetX", s.offsetX},
              {"offsetY", s.offsetY},
              {"width", s.width},
              {"height", s.height}});
}

}  // namespace kivo::overlay_host
