/*
 * Finds a window by title, hooks its events and turns changes into calls of `notify`. SetTitle
 * searches at once; later searches come from Poll, which also notices closing and changes of
 * usability. Search stores the window and installs the hook, but leaves notifying to its callers.
 * Hook events reach OnWinEvent, a static function that finds its tracker through g_hookOwner. The
 * free functions at the end answer which windows count as the simulator's.
 */
#include "tracker.h"

#include "log.h"
#include "text.h"

namespace kivo::overlay_host {

using namespace win32;

namespace {

// Routes hook events to the tracker whose hook is installed.
Tracker* g_hookOwner = nullptr;

// Carries the wanted title into the EnumWindows callback and the match back out, through the
// single LPARAM.
struct EnumSearch {
  const std::u16string* wanted;
  HWND found = nullptr;
};

BOOL FindContaining(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<EnumSearch*>(param);
  if (!IsWindowVisible(hwnd)) return TRUE;
  WCHAR buffer[256];
  // A title that is empty or cannot be read gives 0 units, and MatchTitle rejects it; at most 255
  // units are read, as the terminator takes one.
  const int n = GetWindowTextW(hwnd, buffer, 256);
  if (!MatchTitle(std::u16string(buffer, static_cast<std::size_t>(std::max(n, 0))), *search->wanted)) return TRUE;
  search->found = hwnd;
  // FALSE stops the enumeration, so the first match wins.
  return FALSE;
}

DWORD ProcessOf(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  return pid;
}

}  // namespace

bool MatchTitle(const std::u16string& title, const std::u16string& wanted) {
  return !title.empty() && title.find(wanted) != std::u16string::npos;
}

Tracker::~Tracker() {
  Unhook();
  notify = nullptr;
}

void Tracker::SetTitle(const std::u16string& title) {
  if (title == title_) return;
  // The old hook must go before Search can overwrite `hook_`, or its handle would be lost.
  Unhook();
  title_ = title;
  window_ = nullptr;
  lastSearch_ = 0;
  if (!title_.empty()) Search();
  Notify();
}

void Tracker::Search() {
  // Stamped before the outcome is known, so failed searches also count towards Poll's one-second
  // spacing.
  lastSearch_ = GetTickCount();
  // FindWindowW compares the whole title without regard to case and also finds hidden windows; the
  // enumeration is the fallback for partial titles.
  HWND found = FindWindowW(nullptr, title_.c_str());
  if (!found) {
    EnumSearch search{&title_};
    EnumWindows(FindContaining, reinterpret_cast<LPARAM>(&search));
    found = search.found;
  }
  if (!found) return;
  window_ = found;
  DWORD pid = 0;
  const DWORD tid = GetWindowThreadProcessId(found, &pid);
  g_hookOwner = this;
  // Limited to the window's own process and thread. Out-of-context events arrive through this
  // thread's message loop, so without one nothing is delivered.
  hook_ = SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_LOCATIONCHANGE, nullptr, &Tracker::OnWinEvent, pid, tid,
                          WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
  if (!hook_)
    Log(kWarn, "Tracker: SetWinEventHook failed (%lu); polling only", static_cast<unsigned long>(GetLastError()));
  Log(kInfo, "Tracker: following '%s'", LogText(Utf16ToUtf8(title_)).c_str());
}

void Tracker::Poll() {
  if (title_.empty()) return;
  if (window_ && !IsWindow(window_)) {
    Log(kInfo, "Tracker: window closed");
    Unhook();
    window_ = nullptr;
    Notify();
  }
  // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x2E8 is
  // 1000 ms.
  if (!window_ && GetTickCount() - lastSearch_ > 999) {
    Search();
    if (window_) Notify();
  }
  // Compared on each poll, so minimising or hiding is noticed even without a hook.
  const bool usable = IsUsable();
  if (usable != lastUsable_) {
    lastUsable_ = usable;
    Notify();
  }
}

bool Tracker::IsUsable() const {
  return window_ && IsWindow(window_) && IsWindowVisible(window_) && !IsIconic(window_);
}

bool Tracker::GetRect(RECT& rect) const {
  if (!window_ || !GetWindowRect(window_, &rect)) return false;
  return rect.right > rect.left && rect.bottom > rect.top;
}

void Tracker::Unhook() {
  if (hook_) UnhookWinEvent(hook_);
  hook_ = nullptr;
  // Another tracker may have taken over the routing since; its entry must stay.
  if (g_hookOwner == this) g_hookOwner = nullptr;
}

void Tracker::Notify() {
  if (notify) notify();
}

void Tracker::OnWinEvent(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG idObject, LONG idChild, DWORD, DWORD) {
  Tracker* owner = g_hookOwner;
  // The thread's other windows, and parts of the followed one such as its caret, raise events too;
  // only the window object itself counts.
  if (!owner || hwnd != owner->window_ || idObject != OBJID_WINDOW || idChild != CHILDID_SELF) return;
  if (event == EVENT_OBJECT_DESTROY || event == EVENT_OBJECT_SHOW || event == EVENT_OBJECT_HIDE ||
      event == EVENT_OBJECT_LOCATIONCHANGE)
    owner->Notify();
}

bool SimHasForeground(HWND sim) {
  HWND foreground = GetForegroundWindow();
  if (!foreground || !sim) return false;
  if (foreground == sim) return true;
  return ProcessOf(foreground) == ProcessOf(sim);
}

bool BelongsToSim(HWND sim, HWND other) {
  if (ProcessOf(other) != ProcessOf(sim)) return false;
  return !IsWindowVisible(other) || GetWindow(other, GW_OWNER) == sim;
}

}  // namespace kivo::overlay_host
