// The stage as the overlay manager uses it: the one windowless page that
// renders every widget, shown through the overlay windows' visuals.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivo::overlay_host {

class OverlayWindow;

class Stage {
 public:
  virtual ~Stage() = default;
  // Opens the page for the windows, in order; installs their onChanged and
  // onPointer. False when the page cannot open.
  virtual bool Open(const std::vector<OverlayWindow*>& windows, const std::string& url) = 0;
  // The frame copies asked for the pixels fallback.
  virtual bool Failed() const = 0;
  // Pushes the window's settings to the page, then lays out again.
  virtual void SendSettings(OverlayWindow& window) = 0;
  // The page as the main thread looks at it each tick: a reload that is due
  // starts; kGivenUp once, when its renderer kept ending; kLost while no
  // renderer can bring it back.
  enum class Page { kRunning, kGivenUp, kLost };
  virtual Page Poll() { return Page::kRunning; }

  // Makes every stage opened afterwards hand frames over as pixels.
  static void FallBackToPixels();
  static bool PixelsFallback();
};

using StageFactory = std::function<std::unique_ptr<Stage>()>;

}  // namespace kivo::overlay_host
