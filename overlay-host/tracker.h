// Finds and follows the simulator's top-level window by its title and tells
// its owner whenever the window is found, goes away, is shown, hidden, moved
// or resized, or changes between usable and not. A WinEvent hook gives prompt
// notice of moves; the owner's 250 ms poll notices closing and retries the
// search at most once a second. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "win32/windows.h"

namespace kivo::overlay_host {

class Tracker {
 public:
  Tracker() = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  ~Tracker();

  // Follows the window with this title; empty follows nothing. Notifies
  // unless the title is the current one.
  void SetTitle(const std::u16string& title);
  void Poll();
  // The followed window exists, is visible and is not minimised.
  bool IsUsable() const;
  // The followed window's outer rectangle; false when there is none or it is empty.
  bool GetRect(win32::RECT& rect) const;
  win32::HWND window() const { return window_; }

  std::function<void()> notify;

 private:
  void Search();
  void Unhook();
  void Notify();
  static void OnWinEvent(win32::HWINEVENTHOOK hook, win32::DWORD event, win32::HWND hwnd, win32::LONG idObject,
                         win32::LONG idChild, win32::DWORD thread, win32::DWORD time);

  std::u16string title_;
  win32::HWND window_ = nullptr;
  win32::HWINEVENTHOOK hook_ = nullptr;
  win32::DWORD lastSearch_ = 0;
  bool lastUsable_ = false;
};

// Whether `title` (as read into a 256-unit buffer) contains `wanted`,
// case-sensitively; an empty title never matches.
bool MatchTitle(const std::u16string& title, const std::u16string& wanted);
// The foreground window is the simulator's window or another of its process.
bool SimHasForeground(win32::HWND sim);
// `other` is of the simulator's process and hidden or owned by the sim window.
bool BelongsToSim(win32::HWND sim, win32::HWND other);

}  // namespace kivo::overlay_host
