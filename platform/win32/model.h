// Controls of the window system model behind windows.h, for tests and
// benchmarks: the clock, monitors, windows of other processes, injected
// input, injected failures and call counters.
#pragma once

#include <string>
#include <vector>

#include "win32/windows.h"

namespace win32::model {

// Forgets every window, hook, timer, queue, monitor and failure, and goes
// back to the real clock with one 1920x1080 monitor at 96 DPI. Window classes
// stay registered, as they do for the life of a process.
void Reset();

// The tick clock: real (steady) by default; a fake one moves only when told.
void UseFakeClock(DWORD start);
void AdvanceClock(DWORD ms);

struct Monitor {
  RECT rect;
  UINT dpi = USER_DEFAULT_SCREEN_DPI;
  bool primary = false;
};
void SetMonitors(std::vector<Monitor> monitors);
void SetSystemDpi(UINT dpi);

// A top-level window of another process (the simulator, its dialogs, other
// programs). It has no window procedure; the default one answers for it.
struct ForeignWindow {
  DWORD processId = 4242;
  DWORD threadId = 4243;
  std::u16string title;
  RECT rect;
  bool visible = true;
  HWND owner = nullptr;
  DWORD exStyle = 0;
};
HWND CreateForeignWindow(const ForeignWindow& spec);

// Raises a WinEvent as the system would for a change inside a window.
void RaiseWinEvent(DWORD event, HWND hwnd, LONG idObject, LONG idChild);

// Mouse input, routed like the system does: capture first, else the z-order
// from the top over visible windows, skipping layered transparent ones and
// passing HTTRANSPARENT on within the thread. Mouse messages are posted to
// the receiving window's queue. Returns the window the input went to.
HWND MouseMove(POINT screen);
HWND MouseButton(POINT screen, bool down);
void SetCursorPos(POINT screen);
HCURSOR CurrentCursor();

// Dispatches every queued message and due timer of the calling thread
// (bounded); returns how many were dispatched.
int Pump();

// Failure injection: the `skip`+1-th next call of the kind fails with the
// error (once).
enum class Call {
  CreateWindow,
  RegisterClass,
  SetWindowPos,
  DeferWindowPos,
  EndDeferWindowPos,
  SetWinEventHook,
  GetDpiForMonitor,
  GetWindowRect,
  PostMessage,
};
void FailNext(Call call, DWORD error, int skip = 0);

struct Stats {
  int setWindowPos = 0;
  int beginDefer = 0;
  int deferWindowPos = 0;
  int endDefer = 0;
  int setWindowLong = 0;
  int findWindow = 0;
  int enumWindows = 0;
  int showWindow = 0;
};
Stats GetStats();
void ResetStats();

// Top-level windows in z-order, top first.
std::vector<HWND> ZOrder();

}  // namespace win32::model
