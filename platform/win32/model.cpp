/*
 * Keeps an in-process model of the Win32 window system: windows and their z-order, message queues,
 * timers, WinEvent hooks, monitors and the cursor, all in one System behind one mutex. Public
 * calls take the lock, change that state, and then post, send or emit what follows from it; the
 * receiving thread picks this up in TakeLocked through GetMessageW or PeekMessageW. Since sending
 * releases the lock, code looks a window up again by handle afterwards. The model namespace drives
 * the clock, input and injected failures, while the backend namespace exchanges windows, stacking
 * and the active window with a real system.
 */
#include "win32/model.h"

#include "pkg/base/mutex.h"
#include "win32/backend.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace win32 {
namespace {

// Stored by value in System::windows. A pointer from Find holds only while the lock is held
// without a break: SendLocked and CallLocked release it, and a window procedure may destroy the
// window meanwhile.
struct Window {
  HWND hwnd = nullptr;
  std::u16string className;
  std::u16string title;
  DWORD style = 0;
  DWORD exStyle = 0;
  RECT rect;
  HWND owner = nullptr;
  bool messageOnly = false;
  DWORD pid = 0;
  DWORD tid = 0;
  // Null for windows of other processes. Sends to them then fall through to DefWindowProcW, and
  // Mouse posts them nothing.
  WNDPROC proc = nullptr;
  LONG_PTR userData = 0;
  bool visible = false;
  bool minimized = false;
  std::uint8_t alpha = 255;
  bool own = false;  // made by CreateWindowExW in this process
};

// Copies the values instead of pointing at the Window, so a DESTROY event can still be delivered
// after its window has left the model.
struct HookEvent {
  WINEVENTPROC proc = nullptr;
  HWINEVENTHOOK hook = nullptr;
  DWORD event = 0;
  HWND hwnd = nullptr;
  LONG idObject = 0;
  LONG idChild = 0;
  DWORD tid = 0;
};

// A message sent from another thread, waiting for the window's own thread.
struct Sent {
  // The whole record lives on the sender's stack in SendLocked, so the receiver may touch it only
  // before it releases the lock with done set.
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD from = 0;
  LRESULT result = 0;
  bool done = false;
};

// Queues are created on first use by operator[] and not erased, and unordered_map keeps references
// valid when it grows, so a Queue& may be held while the lock is released.
struct Queue {
  std::deque<Sent*> sent;
  std::deque<MSG> posted;
  std::deque<HookEvent> events;
  std::optional<int> quitCode;
  // Wakes the thread both for new work and for the answer to a message it sent, so a waiter must
  // check its condition again after each wake.
  kivo::base::CondVar wake;
};

// due is a 32-bit tick that wraps around, so it has to be compared through Due and not with a
// plain less-than.
struct Timer {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  DWORD period = 0;
  DWORD due = 0;
  DWORD tid = 0;
};

// A pid or tid of 0 matches any process or thread. ownerTid is the thread that set the hook, and
// its queue receives the events.
struct Hook {
  DWORD eventMin = 0;
  DWORD eventMax = 0;
  WINEVENTPROC proc = nullptr;
  DWORD pid = 0;
  DWORD tid = 0;
  DWORD flags = 0;
  DWORD ownerTid = 0;
};

struct Deferred {
  HWND hwnd;
  HWND after;
  int x, y, cx, cy;
  UINT flags;
};

// skip counts the calls still to be let through before one fails.
struct Failure {
  DWORD error = 0;
  int skip = 0;
};

// One value per thread, so it needs no lock. Successful calls leave the old value in place, so it
// means something only after a call has reported failure.
thread_local DWORD tlsLastError = 0;

std::vector<model::Monitor> DefaultMonitors() { return {{{0, 0, 1920, 1080}, USER_DEFAULT_SCREEN_DPI, true}}; }

// One lock guards the whole model. Window procedures and hook callbacks are
// always called with it released, so they may call back into the model.
struct System {
  kivo::base::Mutex mu;
  // Windows, hooks and deferred batches all draw their handles from this counter, so a handle of
  // one kind is not mistaken for another. It starts well above the small values used for markers
  // such as HWND_TOP.
  std::uintptr_t nextId = 0x10000;
  std::unordered_map<std::uintptr_t, Window> windows;
  // Two rules hold here: each handle has an entry in windows, which lets callers dereference Find
  // without a check, and topmost windows come before all others, which FirstNormal relies on.
  std::vector<HWND> zorder;  // top-level windows, top first
  std::map<std::u16string, WNDCLASSW> classes;
  std::unordered_map<DWORD, Queue> queues;
  std::vector<Timer> timers;
  std::map<std::uintptr_t, Hook> hooks;
  std::map<std::uintptr_t, std::vector<Deferred>> batches;
  std::map<model::Call, Failure> failures;
  std::vector<model::Monitor> monitors = DefaultMonitors();
  UINT systemDpi = USER_DEFAULT_SCREEN_DPI;
  HWND foreground = nullptr;
  HWND capture = nullptr;
  POINT cursor;
  HCURSOR cursorHandle = nullptr;
  bool fakeClock = false;
  DWORD fakeTick = 0;
  model::Stats stats;
  // Snapshot hands this number out and SetStacking compares it, which exposes a stacking that was
  // read before a later change made here.
  std::uint64_t ownSerial = 0;
  std::set<DWORD> goneThreads;  // ended threads that had windows
};

System& Sys() {
  static System system;
  return system;
}

using Lock = std::unique_lock<kivo::base::Mutex>;

// Separate from the model's lock, so a listener can call Snapshot from its callback. Notices share
// this lock and SetListener takes it exclusively, which is how it waits for running calls; a
// listener must therefore not call SetListener from OwnWindowsChanged.
kivo::base::SharedMutex listenerMu;
backend::Listener* listener = nullptr;

// Declared before a call's lock, so the backend hears of the change once the
// lock is released.
struct Notice {
  // Runs on every way out of the call, failures included, so the listener must compare Snapshots
  // to learn whether something really changed.
  ~Notice() {
    std::shared_lock lock(listenerMu);
    if (listener) listener->OwnWindowsChanged();
  }
};

// The first handle is 0x10010 and later ones step by 0x10. Reset does not rewind the counter, so a
// stale handle does not come to name a newer window.
HWND NewHandle(System& s) { return reinterpret_cast<HWND>(s.nextId += 0x10); }
std::uintptr_t Key(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }

Window* Find(System& s, HWND h) {
  auto it = s.windows.find(Key(h));
  return it == s.windows.end() ? nullptr : &it->second;
}

// A change made through the interface (not read from the real system),
// which the backend has yet to carry out.
void Touched(System& s, const Window& w) {
  // Message-only windows are not in the z-order and the backend does not see them, so they must
  // not make SetStacking refuse a good stacking.
  if (!w.messageOnly) ++s.ownSerial;
}

DWORD NowLocked(System& s) {
  if (s.fakeClock) return s.fakeTick;
  using namespace std::chrono;
  return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The signed difference survives the wrap of the tick: with now 5 and due 0xFFFFFFFB it is 10, so
// the timer is due; with the two swapped it is -10, so it is not. This holds while the two lie
// less than 2^31 ms apart.
bool Due(DWORD now, DWORD due) { return static_cast<std::int32_t>(now - due) >= 0; }

// Consumes an injected failure of the kind; true when this call must fail.
bool Fails(System& s, model::Call call) {
  auto it = s.failures.find(call);
  if (it == s.failures.end()) return false;
  // With skip 2 the first two calls pass and the third fails. The entry is then erased, so one
  // injection fails one call.
  if (it->second.skip-- > 0) return false;
  tlsLastError = it->second.error;
  s.failures.erase(it);
  return true;
}

// Returns the index where the normal windows begin, which is also the number of topmost ones.
// Stopping at the first normal window is enough because the topmost ones form an unbroken run at
// the front.
int FirstNormal(System& s) {
  int i = 0;
  for (HWND h : s.zorder) {
    if (!(Find(s, h)->exStyle & WS_EX_TOPMOST)) break;
    ++i;
  }
  return i;
}

int IndexOf(System& s, HWND h) {
  auto it = std::find(s.zorder.begin(), s.zorder.end(), h);
  return it == s.zorder.end() ? -1 : static_cast<int>(it - s.zorder.begin());
}

// Moves a top-level window in the z-order by the system's insertion rules.
bool Reorder(System& s, Window& w, HWND after) {
  // The target is checked before anything moves, so a bad handle leaves the z-order and the
  // topmost flag as they were.
  if (after != HWND_TOPMOST && after != HWND_NOTOPMOST && after != HWND_TOP && after != HWND_BOTTOM &&
      (Find(s, after) == nullptr || Find(s, after)->messageOnly)) {
    tlsLastError = ERROR_INVALID_WINDOW_HANDLE;
    return false;
  }
  if (w.messageOnly || after == w.hwnd) return true;
  // HWND_NOTOPMOST leaves a window that is not topmost where it is.
  if (after == HWND_NOTOPMOST && !(w.exStyle & WS_EX_TOPMOST)) return true;
  // A window that is not message-only is in the list, so the find succeeds. It has to come out
  // before positions are computed, or FirstNormal and IndexOf would count the window itself.
  s.zorder.erase(std::find(s.zorder.begin(), s.zorder.end(), w.hwnd));
  int pos = 0;
  if (after == HWND_TOPMOST) {
    w.exStyle |= WS_EX_TOPMOST;
  } else if (after == HWND_NOTOPMOST) {
    w.exStyle &= ~WS_EX_TOPMOST;
    pos = FirstNormal(s);
  } else if (after == HWND_TOP) {
    pos = (w.exStyle & WS_EX_TOPMOST) ? 0 : FirstNormal(s);
  } else if (after == HWND_BOTTOM) {
    w.exStyle &= ~WS_EX_TOPMOST;
    pos = static_cast<int>(s.zorder.size());
  } else {
    const Window& a = *Find(s, after);
    // Placing a window behind a normal one costs it its topmost state; otherwise a topmost window
    // would sit among the normal ones and break the order.
    if (!(a.exStyle & WS_EX_TOPMOST)) w.exStyle &= ~WS_EX_TOPMOST;
    pos = IndexOf(s, after) + 1;
    // A normal window placed behind a topmost one drops below the whole topmost run. With T1, T2,
    // N1 and a normal window put after T1, pos is 1 but FirstNormal is 2, so it lands between T2
    // and N1.
    if (!(w.exStyle & WS_EX_TOPMOST)) pos = std::max(pos, FirstNormal(s));
  }
  s.zorder.insert(s.zorder.begin() + pos, w.hwnd);
  return true;
}

// Queues an event for every hook that wants it, to the hooking thread.
void EmitLocked(System& s, DWORD event, const Window& w, LONG idObject, LONG idChild) {
  for (auto& [key, hook] : s.hooks) {
    // The range includes both ends. The filters look at the window's process and thread, not at
    // the thread that caused the change.
    if (event < hook.eventMin || event > hook.eventMax) continue;
    if (hook.pid != 0 && hook.pid != w.pid) continue;
    if (hook.tid != 0 && hook.tid != w.tid) continue;
    if ((hook.flags & WINEVENT_SKIPOWNPROCESS) && w.pid == static_cast<DWORD>(getpid())) continue;
    Queue& q = s.queues[hook.ownerTid];
    // The callback does not run here but when the owner thread next takes messages, so a hooking
    // thread that never pumps gets no events.
    q.events.push_back({hook.proc, reinterpret_cast<HWINEVENTHOOK>(key), event, w.hwnd, idObject, idChild, w.tid});
    q.wake.notify_all();
  }
}

WNDPROC ProcOf(System& s, HWND h) {
  Window* w = Find(s, h);
  return w ? w->proc : nullptr;
}

// Entered and left with the lock held. The procedure is looked up at the moment of the call, so a
// window destroyed while its message waited is answered by DefWindowProcW, which takes the lock
// itself and would deadlock if it were still held here.
LRESULT CallLocked(Lock& lock, HWND h, UINT msg, WPARAM wp, LPARAM lp) KIVO_NO_THREAD_SAFETY_ANALYSIS {
  WNDPROC proc = ProcOf(Sys(), h);
  lock.unlock();
  LRESULT r = proc ? proc(h, msg, wp, lp) : DefWindowProcW(h, msg, wp, lp);
  lock.lock();
  return r;
}

// Runs what other threads sent to this one; true when there was any.
bool ServeSentLocked(Lock& lock, Queue& q) {
  System& s = Sys();
  bool any = false;
  while (!q.sent.empty()) {
    Sent* m = q.sent.front();
    // Popped before the call, because the procedure may send in turn and serve this same queue
    // again while it waits.
    q.sent.pop_front();
    m->result = CallLocked(lock, m->hwnd, m->msg, m->wParam, m->lParam);
    // The lock stays held from here to the notify: once the sender can run and see done, it
    // returns and the record on its stack is gone.
    m->done = true;
    s.queues[m->from].wake.notify_all();
    any = true;
  }
  return any;
}

// Sends a message synchronously; the lock is released around the call. A
// window procedure runs on its window's own thread, as on the system: the
// sender waits, serving what is sent to it meanwhile.
LRESULT SendLocked(Lock& lock, HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  System& s = Sys();
  const Window* w = Find(s, h);
  const DWORD self = GetCurrentThreadId();
  // These cases run on the calling thread because nobody would answer a queued message: the window
  // is unknown, has no procedure here, or its thread has ended. A window of the calling thread is
  // also called directly, since waiting on oneself would never end.
  if (!w || !w->proc || w->tid == self || s.goneThreads.count(w->tid)) return CallLocked(lock, h, msg, wp, lp);
  Sent m{h, msg, wp, lp, self};
  Queue& target = s.queues[w->tid];
  target.sent.push_back(&m);
  target.wake.notify_all();
  // While waiting, the sender serves its own sent messages. Without that, two threads sending to
  // each other would both block for good.
  Queue& mine = s.queues[self];
  while (!m.done)
    if (!ServeSentLocked(lock, mine)) mine.wake.wait(lock);
  return m.result;
}

// Marks the thread as one with windows; when it ends, what is still sent to
// it is answered with 0 instead of waiting for ever.
struct WindowThread {
  // The kernel reuses thread ids, so a new thread may carry the id of an ended one and must lose
  // that mark. The caller already holds the model's lock, so none is taken here.
  WindowThread() { Sys().goneThreads.erase(GetCurrentThreadId()); }
  ~WindowThread() {
    System& s = Sys();
    Lock lock(s.mu);
    const DWORD self = GetCurrentThreadId();
    // Marked under the same lock that drains the queue, so a later sender sees the mark and calls
    // directly instead of queueing to a thread that is gone.
    s.goneThreads.insert(self);
    Queue& q = s.queues[self];
    for (Sent* m : q.sent) {
      m->done = true;
      s.queues[m->from].wake.notify_all();
    }
    q.sent.clear();
  }
};

void MarkWindowThread() {
  // The constructor runs once per thread, at its first window, and the destructor at thread exit,
  // so further windows on the same thread cost nothing.
  thread_local WindowThread thread;
  (void)thread;  // made on first use: that is the mark
}

// The right and bottom edges are outside, so of two monitors that touch at x 1920 only the right
// one contains that column.
bool Contains(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// Coordinates are 32-bit, as the system's are: edges computed from a position
// and an extent saturate instead of wrapping, and extents are taken in 64 bits.
LONG Saturate(long long value) {
  constexpr long long kMin = std::numeric_limits<LONG>::min();
  constexpr long long kMax = std::numeric_limits<LONG>::max();
  return static_cast<LONG>(std::clamp(value, kMin, kMax));
}
// For example, 2147483600 plus 100 gives 2147483647 and not a negative coordinate.
LONG Plus(LONG a, LONG b) { return Saturate(static_cast<long long>(a) + b); }
LONG Minus(LONG a, LONG b) { return Saturate(static_cast<long long>(a) - b); }
LONG Middle(LONG a, LONG b) { return static_cast<LONG>((static_cast<long long>(a) + b) / 2); }
long long Width(const RECT& r) { return static_cast<long long>(r.right) - r.left; }
long long Height(const RECT& r) { return static_cast<long long>(r.bottom) - r.top; }
// A negative extent counts as empty: RectAt(10, 20, -5, 30) gives left 10, top 20, right 10,
// bottom 50, so right is never less than left.
RECT RectAt(LONG x, LONG y, long long width, long long height) {
  return {x, y, Saturate(x + std::max(width, 0LL)), Saturate(y + std::max(height, 0LL))};
}

// Rectangles that only share an edge overlap by 0. Both extents must be positive, since the
// product of two negative ones would look like an area.
long long Overlap(const RECT& a, const RECT& b) {
  long long w = static_cast<long long>(std::min(a.right, b.right)) - std::max(a.left, b.left);
  long long h = static_cast<long long>(std::min(a.bottom, b.bottom)) - std::max(a.top, b.top);
  return (w > 0 && h > 0) ? w * h : 0;
}

long long DistanceSq(const RECT& r, POINT p) {
  const long long x = p.x;
  const long long y = p.y;
  // One is added on the right because that edge is exclusive: with right at 1920, the point 1920
  // lies 1 away, just as -1 lies 1 away from a left edge at 0. Inside the rectangle the distance
  // is 0.
  long long dx = x < r.left ? r.left - x : (x >= r.right ? x - r.right + 1 : 0);
  long long dy = y < r.top ? r.top - y : (y >= r.bottom ? y - r.bottom + 1 : 0);
  return dx * dx + dy * dy;
}

// One more than the index, so the first monitor does not get a null handle. A handle names a slot
// in the list, so after SetMonitors an old one refers to whatever now sits there.
HMONITOR MonitorHandle(std::size_t index) { return reinterpret_cast<HMONITOR>(index + 1); }

HMONITOR PrimaryLocked(System& s) {
  for (std::size_t i = 0; i < s.monitors.size(); ++i)
    if (s.monitors[i].primary) return MonitorHandle(i);
  // A list without a primary monitor falls back to its first entry, and only an empty list gives
  // null.
  return s.monitors.empty() ? nullptr : MonitorHandle(0);
}

HMONITOR NearestLocked(System& s, POINT p) {
  std::size_t best = 0;
  long long bestDistance = -1;
  for (std::size_t i = 0; i < s.monitors.size(); ++i) {
    long long d = DistanceSq(s.monitors[i].rect, p);
    // The strict comparison keeps the earlier monitor on a tie. The start value of -1 marks that
    // nothing has been measured yet, as 0 is a real distance.
    if (bestDistance < 0 || d < bestDistance) bestDistance = d, best = i;
  }
  return s.monitors.empty() ? nullptr : MonitorHandle(best);
}

const model::Monitor* MonitorOf(System& s, HMONITOR m) {
  auto index = reinterpret_cast<std::uintptr_t>(m);
  return (index >= 1 && index <= s.monitors.size()) ? &s.monitors[index - 1] : nullptr;
}

// Applies one positioning request; sends WM_SIZE when the size changes.
bool ApplyPos(Lock& lock, HWND h, HWND after, int x, int y, int cx, int cy, UINT flags) {
  System& s = Sys();
  Window* w = Find(s, h);
  if (!w) {
    tlsLastError = ERROR_INVALID_WINDOW_HANDLE;
    return false;
  }
  Touched(s, *w);
  // Stacking comes first, so a rejected insertion target also leaves the position and size
  // unchanged.
  if (!(flags & SWP_NOZORDER) && !Reorder(s, *w, after)) return false;
  const RECT old = w->rect;
  const LONG left = (flags & SWP_NOMOVE) ? old.left : x;
  const LONG top = (flags & SWP_NOMOVE) ? old.top : y;
  // Even with SWP_NOSIZE the size can change near the coordinate limit: a window 100 wide moved to
  // left 2147483600 has its right edge saturate and ends up 47 wide. So resized is taken from the
  // resulting rectangle, not from the flags.
  w->rect = (flags & SWP_NOSIZE) ? RectAt(left, top, Width(old), Height(old)) : RectAt(left, top, cx, cy);
  const RECT now = w->rect;
  const bool resized = Width(now) != Width(old) || Height(now) != Height(old);
  const bool moved = resized || now.left != old.left || now.top != old.top;
  if (moved) EmitLocked(s, EVENT_OBJECT_LOCATIONCHANGE, *w, OBJID_WINDOW, CHILDID_SELF);
  // This stays last because it releases the lock, after which w may no longer exist.
  if (resized) SendLocked(lock, h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(Saturate(Width(now)), Saturate(Height(now))));
  return true;
}

// Takes the next message or due timer for the calling thread; hook events
// found on the way are delivered first, with the lock released.
bool TakeLocked(Lock& lock, MSG* out, bool remove) KIVO_NO_THREAD_SAFETY_ANALYSIS {
  System& s = Sys();
  const DWORD tid = GetCurrentThreadId();
  for (;;) {
    Queue& q = s.queues[tid];
    // Serving may have run arbitrary code with the lock released, so the loop starts over and
    // looks at the queue afresh. Sent messages thus go ahead of events, posted messages, quit and
    // timers.
    if (ServeSentLocked(lock, q)) continue;
    if (!q.events.empty()) {
      HookEvent e = q.events.front();
      q.events.pop_front();
      // The hook may have been removed after the event was queued; its callback must not run any
      // more, so the event is dropped.
      if (s.hooks.count(Key(reinterpret_cast<HWND>(e.hook))) == 0) continue;
      lock.unlock();
      e.proc(e.hook, e.event, e.hwnd, e.idObject, e.idChild, e.tid, 0);
      lock.lock();
      continue;
    }
    if (!q.posted.empty()) {
      *out = q.posted.front();
      if (remove) q.posted.pop_front();
      return true;
    }
    // Reported only once the posted queue is empty, so messages posted before and after
    // PostQuitMessage are still handled before the loop ends.
    if (q.quitCode) {
      *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(*q.quitCode), 0, NowLocked(s), {}};
      if (remove) q.quitCode.reset();
      return true;
    }
    const DWORD now = NowLocked(s);
    // Timer messages are made on demand and not queued, so they come last and do not pile up.
    for (Timer& t : s.timers) {
      if (t.tid != tid || !Due(now, t.due)) continue;
      *out = MSG{t.hwnd, WM_TIMER, t.id, 0, now, {}};
      // Counted from now, so missed periods merge: a 10 ms timer due at 100 but taken at 135 fires
      // once and is next due at 145. A peek that does not remove leaves it due.
      if (remove) t.due = now + t.period;
      return true;
    }
    return false;
  }
}

// May return early or for no reason, which is fine because GetMessageW calls TakeLocked again
// after each wait.
void WaitLocked(Lock& lock) {
  System& s = Sys();
  const DWORD tid = GetCurrentThreadId();
  Queue& q = s.queues[tid];
  if (s.fakeClock) {
    // Time moves only through AdvanceClock, which notifies every queue, so a timed wait would
    // measure the wrong clock.
    q.wake.wait(lock);
    return;
  }
  std::optional<DWORD> wait;
  const DWORD now = NowLocked(s);
  for (const Timer& t : s.timers) {
    if (t.tid != tid) continue;
    // An overdue timer gives a wait of 0; without the check, the unsigned subtraction would turn
    // it into a wait of many days.
    DWORD left = Due(now, t.due) ? 0 : t.due - now;
    wait = wait ? std::min(*wait, left) : left;
  }
  if (wait)
    q.wake.wait_for(lock, std::chrono::milliseconds(*wait));
  else
    q.wake.wait(lock);
}

bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) return false;
  return true;
}

// A file name's UTF-8 bytes as UTF-16; a byte that starts no valid sequence
// becomes U+FFFD.
std::u16string Utf8PathToUtf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Stays -1 for a byte that cannot start a character, such as a lone continuation byte, and the
    // validity test then rejects it.
    int extra = -1;
    char32_t cp = 0;
    if (lead < 0x80)
      extra = 0, cp = lead;
    else if ((lead & 0xE0) == 0xC0)
      extra = 1, cp = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0)
      extra = 2, cp = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0)
      extra = 3, cp = lead & 0x07;
    // Makes sure the whole sequence fits in the text before its bytes are read: a three-byte lead
    // with only one byte after it fails here.
    bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      valid = (next & 0xC0) == 0x80;
      // Each continuation byte adds six bits. For C3 A9 the lead leaves 3, and 3 shifted by 6 plus
      // 0x29 gives U+00E9.
      cp = (cp << 6) | (next & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values past the last code point; C0 80, for one,
    // decodes to 0, below the 0x80 that two bytes must reach. valid is tested first, so kLeast is
    // not indexed with -1.
    valid = valid && cp >= kLeast[extra] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!valid) {
      out += u'\uFFFD';
      // Skips a single byte, so a good character right after a broken lead is still decoded.
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(extra) + 1;
    if (cp >= 0x10000) {
      // Code points from 0x10000 up need a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
      // give D83D and whose lower ten bits give DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

HWND RouteLocked(Lock& lock, POINT p, LRESULT* hit) {
  System& s = Sys();
  // Capture overrides geometry and hit testing: the holder gets the mouse even when the point lies
  // outside it or over another window.
  if (s.capture) {
    *hit = HTCLIENT;
    return s.capture;
  }
  std::optional<DWORD> passThread;
  // A copy, because each hit test releases the lock and a window procedure may restack or destroy
  // windows during the walk. Handles that have died are skipped by the lookup.
  std::vector<HWND> order = s.zorder;
  for (HWND h : order) {
    Window* w = Find(s, h);
    if (!w || !w->visible || w->minimized || !Contains(w->rect, p)) continue;
    // A window with both styles lets the mouse through to whatever is below, whichever thread owns
    // that, and is not even asked.
    if ((w->exStyle & WS_EX_LAYERED) && (w->exStyle & WS_EX_TRANSPARENT)) continue;
    // HTTRANSPARENT passes the point on only within the same thread. If a window of thread 7
    // answers so, a window of thread 9 below it is skipped and the next one of thread 7 is asked.
    if (passThread && *passThread != w->tid) continue;
    // Read before the send, after which w may point to a destroyed window.
    const DWORD tid = w->tid;
    LRESULT code = SendLocked(lock, h, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y));
    if (code == HTTRANSPARENT) {
      passThread = tid;
      continue;
    }
    *hit = code;
    return h;
  }
  return nullptr;
}

// Only queues and never waits. The message records the time and cursor position of posting, not
// those of its later delivery.
void PostLocked(System& s, const Window& w, UINT msg, WPARAM wp, LPARAM lp) {
  Queue& q = s.queues[w.tid];
  q.posted.push_back(MSG{w.hwnd, msg, wp, lp, NowLocked(s), s.cursor});
  q.wake.notify_all();
}

// Routes one mouse event and returns the window it went to, or null. Cursor and activation
// messages are sent at once, while the mouse message itself is posted, so the target handles it
// when it next pumps.
HWND Mouse(POINT p, UINT clientMsg, UINT ncMsg, bool down) {
  System& s = Sys();
  Lock lock(s.mu);
  s.cursor = p;
  LRESULT hit = HTNOWHERE;
  HWND target = RouteLocked(lock, p, &hit);
  Window* w = Find(s, target);
  if (!w) return nullptr;
  const bool captured = s.capture == target;
  // During capture the cursor shape belongs to the capturing window, so it is not asked again.
  if (!captured)
    SendLocked(lock, target, WM_SETCURSOR, Key(target), MAKELPARAM(static_cast<int>(hit), static_cast<int>(clientMsg)));
  if (down && !captured) {
    LRESULT activate =
        SendLocked(lock, target, WM_MOUSEACTIVATE, 0, MAKELPARAM(static_cast<int>(hit), static_cast<int>(clientMsg)));
    w = Find(s, target);
    // Either the answer MA_NOACTIVATE or the WS_EX_NOACTIVATE style keeps the foreground window. A
    // window of another process gets MA_ACTIVATE from DefWindowProcW and so does become the
    // foreground.
    if (w && activate != MA_NOACTIVATE && !(w->exStyle & WS_EX_NOACTIVATE)) s.foreground = target;
  }
  // Looked up again because the sends above may have destroyed the target.
  w = Find(s, target);
  if (!w) return nullptr;
  if (!w->proc) return target;  // another process's window: nothing here to deliver to
  if (hit == HTCLIENT) {
    // Client messages carry coordinates relative to the window's corner, as no frame is modelled:
    // with the window at 100, 50 a point at 130, 70 becomes 30, 20. Non-client messages keep
    // screen coordinates and carry the hit code.
    PostLocked(s, *w, clientMsg, 0, MAKELPARAM(Minus(p.x, w->rect.left), Minus(p.y, w->rect.top)));
  } else {
    PostLocked(s, *w, ncMsg, static_cast<WPARAM>(hit), MAKELPARAM(p.x, p.y));
  }
  return target;
}

}  // namespace

DWORD GetLastError() { return tlsLastError; }
void SetLastError(DWORD error) { tlsLastError = error; }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
// Asks the kernel for its thread id, the number that windows, queues and hooks are keyed by.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

DWORD GetTickCount() {
  System& s = Sys();
  Lock lock(s.mu);
  return NowLocked(s);
}

ATOM RegisterClassW(const WNDCLASSW* wc) {
  System& s = Sys();
  Lock lock(s.mu);
  if (!wc || !wc->lpszClassName) {
    tlsLastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  if (Fails(s, model::Call::RegisterClass)) return 0;
  std::u16string name(wc->lpszClassName);
  if (s.classes.count(name)) {
    tlsLastError = ERROR_CLASS_ALREADY_EXISTS;
    return 0;
  }
  s.classes[name] = *wc;
  // Classes are not removed here, so the growing count gives each one its own atom, starting at
  // 0xC001.
  return static_cast<ATOM>(0xC000 + s.classes.size());
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y, int width, int height,
                     HWND parent, void*, HINSTANCE, void*) {
  Notice notice;
  System& s = Sys();
  Lock lock(s.mu);
  if (!className || !s.classes.count(className)) {
    tlsLastError = ERROR_CANNOT_FIND_WND_CLASS;
    return nullptr;
  }
  if (Fails(s, model::Call::CreateWindow)) return nullptr;
  // Done before the window becomes known, so no other thread can find it while its thread still
  // bears an old gone mark.
  MarkWindowThread();
  Window w;
  w.hwnd = NewHandle(s);
  w.className = className;
  w.title = title ? title : u"";
  w.style = style;
  w.exStyle = exStyle;
  w.rect = RectAt(x, y, width, height);
  w.messageOnly = parent == HWND_MESSAGE;
  w.pid = GetCurrentProcessId();
  w.tid = GetCurrentThreadId();
  // Copied from the class once; SetWindowLongPtrW can later replace it for this window alone.
  w.proc = s.classes[className].lpfnWndProc;
  w.visible = (style & WS_VISIBLE) != 0;
  w.own = true;
  HWND h = w.hwnd;
  s.windows[Key(h)] = w;
  // A new window goes to the top of its own group: index 0 if topmost, otherwise just below the
  // topmost run. Message-only windows stay out of the list, so enumeration, title search and mouse
  // routing do not reach them.
  if (!w.messageOnly) s.zorder.insert(s.zorder.begin() + ((exStyle & WS_EX_TOPMOST) ? 0 : FirstNormal(s)), h);
  return h;
}

BOOL DestroyWindow(HWND h) {
  Notice notice;
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  if (!w) {
    tlsLastError = ERROR_INVALID_WINDOW_HANDLE;
    return FALSE;
  }
  Touched(s, *w);
  // Emitted while the window still exists, since the hook filters need its process and thread.
  EmitLocked(s, EVENT_OBJECT_DESTROY, *w, OBJID_WINDOW, CHILDID_SELF);
  // The window can still be found during WM_DESTROY, so its procedure may use the handle. Only
  // afterwards are its timers, capture and foreground role dropped.
  SendLocked(lock, h, WM_DESTROY, 0, 0);
  std::erase(s.zorder, h);
  std::erase_if(s.timers, [h](const Timer& t) { return t.hwnd == h; });
  if (s.capture == h) s.capture = nullptr;
  if (s.foreground == h) s.foreground = nullptr;
  s.windows.erase(Key(h));
  return TRUE;
}

BOOL IsWindow(HWND h) {
  System& s = Sys();
  Lock lock(s.mu);
  return Find(s, h) != nullptr;
}

BOOL IsWindowVisible(HWND h) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  return w && w->visible;
}

BOOL IsIconic(HWND h) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  return w && w->minimized;
}

LRESULT DefWindowProcW(HWND h, UINT msg, WPARAM, LPARAM lp) {
  switch (msg) {
    case WM_NCHITTEST: {
      RECT r;
      if (!GetWindowRect(h, &r)) return HTNOWHERE;
      // Without frames in the model, the whole window rectangle counts as client area.
      return Contains(r, {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}) ? HTCLIENT : HTNOWHERE;
    }
    case WM_MOUSEACTIVATE:
      return MA_ACTIVATE;
    default:
      return 0;
  }
}

LONG GetWindowLongW(HWND h, int index) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  if (!w) {
    tlsLastError = ERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  // Extended styles are stored whole, while visibility and the minimized state have fields of
  // their own and are merged into the plain style below.
  if (index == GWL_EXSTYLE) return static_cast<LONG>(w->exStyle);
  if (index == GWL_STYLE)
    return static_cast<LONG>(w->style | (w->visible ? WS_VISIBLE : 0) | (w->minimized ? WS_MINIMIZE : 0));
  tlsLastError = ERROR_INVALID_PARAMETER;
  return 0;
}

LONG SetWindowLongW(HWND h, int index, LONG value) {
  Notice notice;
  System& s = Sys();
  Lock lock(s.mu);
  ++s.stats.setWindowLong;
  Window* w = Find(s, h);
  if (!w || (index != GWL_EXSTYLE && index != GWL_STYLE)) {
    tlsLastError = w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  Touched(s, *w);
  DWORD& field = index == GWL_EXSTYLE ? w->exStyle : w->style;
  LONG old = static_cast<LONG>(field);
  DWORD next = static_cast<DWORD>(value);
  // The topmost state changes only through the z-order, as on the system.
  if (index == GWL_EXSTYLE) next = (next & ~WS_EX_TOPMOST) | (field & WS_EX_TOPMOST);
  field = next;
  return old;
}

LONG_PTR GetWindowLongPtrW(HWND h, int index) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  if (!w) return 0;
  if (index == GWLP_USERDATA) return w->userData;
  if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(w->proc);
  // GetWindowLongW takes the same lock, so it has to be released first.
  lock.unlock();
  return GetWindowLongW(h, index);
}

LONG_PTR SetWindowLongPtrW(HWND h, int index, LONG_PTR value) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  if (!w) {
    tlsLastError = ERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  LONG_PTR old = 0;
  if (index == GWLP_USERDATA) {
    old = w->userData;
    w->userData = value;
  } else if (index == GWLP_WNDPROC) {
    // Returns the previous procedure so that a replacement can pass messages on to it. The new one
    // is used from the next call on, as CallLocked looks it up each time.
    old = reinterpret_cast<LONG_PTR>(w->proc);
    w->proc = reinterpret_cast<WNDPROC>(value);
  } else {
    lock.unlock();
    return SetWindowLongW(h, index, static_cast<LONG>(value));
  }
  return old;
}

BOOL SetLayeredWindowAttributes(HWND h, DWORD, std::uint8_t alpha, DWORD flags) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  // Alpha is accepted only for windows that already have WS_EX_LAYERED, so the style must be set
  // first.
  if (!w || !(w->exStyle & WS_EX_LAYERED)) {
    tlsLastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (flags & LWA_ALPHA) w->alpha = alpha;
  return TRUE;
}

int GetWindowTextW(HWND h, LPWSTR buffer, int maxCount) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  if (!w || !buffer || maxCount <= 0) return 0;
  // Leaves room for the terminator: with maxCount 4 the title "Hello" yields "Hel" and the result
  // 3.
  int n = std::min<int>(static_cast<int>(w->title.size()), maxCount - 1);
  std::copy_n(w->title.data(), n, buffer);
  buffer[n] = 0;
  return n;
}

DWORD GetWindowThreadProcessId(HWND h, DWORD* processId) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  if (!w) return 0;
  if (processId) *processId = w->pid;
  return w->tid;
}

HWND GetWindow(HWND h, UINT cmd) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  if (!w) return nullptr;
  // Answered before the z-order lookup, so it also works for windows that are not in the list.
  if (cmd == GW_OWNER) return w->owner;
  int i = IndexOf(s, h);
  if (i < 0) return nullptr;
  // Next means one step down towards the bottom, and previous one step up.
  if (cmd == GW_HWNDNEXT) return i + 1 < static_cast<int>(s.zorder.size()) ? s.zorder[i + 1] : nullptr;
  if (cmd == GW_HWNDPREV) return i > 0 ? s.zorder[i - 1] : nullptr;
  return nullptr;
}

HWND GetTopWindow(HWND h) {
  System& s = Sys();
  Lock lock(s.mu);
  if (h != nullptr || s.zorder.empty()) return nullptr;
  return s.zorder.front();
}

HWND FindWindowW(LPCWSTR, LPCWSTR title) {
  System& s = Sys();
  Lock lock(s.mu);
  ++s.stats.findWindow;
  if (!title) return nullptr;
  std::u16string wanted(title);
  // Walks from the top, so of several windows with the same title the uppermost wins, hidden ones
  // included. The class name argument is ignored.
  for (HWND h : s.zorder)
    if (EqualsIgnoreCase(Find(s, h)->title, wanted)) return h;
  return nullptr;
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam) {
  System& s = Sys();
  Lock lock(s.mu);
  ++s.stats.enumWindows;
  // The callback runs without the lock and may create or destroy windows. The copy keeps the walk
  // steady: new windows are not visited, and destroyed ones are filtered out by IsWindow.
  std::vector<HWND> order = s.zorder;
  lock.unlock();
  for (HWND h : order)
    if (IsWindow(h) && !proc(h, lParam)) break;
  return TRUE;
}

BOOL GetWindowRect(HWND h, RECT* rect) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  if (!w) {
    tlsLastError = ERROR_INVALID_WINDOW_HANDLE;
    return FALSE;
  }
  // ScreenToClient, ClientToScreen and the default hit test all go through this call, so they too
  // can use up an injected GetWindowRect failure.
  if (Fails(s, model::Call::GetWindowRect)) return FALSE;
  *rect = w->rect;
  return TRUE;
}

BOOL ShowWindow(HWND h, int cmd) {
  Notice notice;
  System& s = Sys();
  Lock lock(s.mu);
  ++s.stats.showWindow;
  Window* w = Find(s, h);
  if (!w) return FALSE;
  Touched(s, *w);
  const bool wasVisible = w->visible;
  switch (cmd) {
    case SW_HIDE:
      w->visible = false;
      if (wasVisible) EmitLocked(s, EVENT_OBJECT_HIDE, *w, OBJID_WINDOW, CHILDID_SELF);
      break;
    case SW_MINIMIZE:
      // The rectangle is left alone, which is what lets SW_RESTORE report the earlier size in
      // WM_SIZE.
      w->minimized = true;
      w->visible = true;
      EmitLocked(s, EVENT_OBJECT_LOCATIONCHANGE, *w, OBJID_WINDOW, CHILDID_SELF);
      SendLocked(lock, h, WM_SIZE, SIZE_MINIMIZED, 0);
      break;
    case SW_RESTORE: {
      const bool wasMinimized = w->minimized;
      w->minimized = false;
      w->visible = true;
      if (!wasVisible) EmitLocked(s, EVENT_OBJECT_SHOW, *w, OBJID_WINDOW, CHILDID_SELF);
      if (wasMinimized) {
        EmitLocked(s, EVENT_OBJECT_LOCATIONCHANGE, *w, OBJID_WINDOW, CHILDID_SELF);
        // The size is read from w before the send releases the lock; w must not be used after it.
        SendLocked(lock, h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(Saturate(Width(w->rect)), Saturate(Height(w->rect))));
      }
      break;
    }
    default:
      w->visible = true;
      if (!wasVisible) EmitLocked(s, EVENT_OBJECT_SHOW, *w, OBJID_WINDOW, CHILDID_SELF);
      // Only SW_SHOW activates; other commands that end up here show the window and leave the
      // foreground as it is.
      if (cmd == SW_SHOW && !(w->exStyle & WS_EX_NOACTIVATE)) s.foreground = h;
      break;
  }
  // Reports whether the window was visible before the call, not whether the call worked.
  return wasVisible ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND h, HWND after, int x, int y, int cx, int cy, UINT flags) {
  Notice notice;
  System& s = Sys();
  Lock lock(s.mu);
  ++s.stats.setWindowPos;
  if (Fails(s, model::Call::SetWindowPos)) return FALSE;
  return ApplyPos(lock, h, after, x, y, cx, cy, flags) ? TRUE : FALSE;
}

HDWP BeginDeferWindowPos(int numWindows) {
  System& s = Sys();
  Lock lock(s.mu);
  ++s.stats.beginDefer;
  if (numWindows < 0) {
    tlsLastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  HWND id = NewHandle(s);
  s.batches[Key(id)] = {};
  return reinterpret_cast<HDWP>(id);
}

HDWP DeferWindowPos(HDWP info, HWND h, HWND after, int x, int y, int cx, int cy, UINT flags) {
  System& s = Sys();
  Lock lock(s.mu);
  ++s.stats.deferWindowPos;
  auto it = s.batches.find(reinterpret_cast<std::uintptr_t>(info));
  if (it == s.batches.end()) {
    tlsLastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // A failed deferral frees the batch, as the system does.
  if (Fails(s, model::Call::DeferWindowPos) || !Find(s, h)) {
    // When both conditions apply, the bad handle decides the error code; with a good window the
    // injected code stays.
    if (!Find(s, h)) tlsLastError = ERROR_INVALID_WINDOW_HANDLE;
    s.batches.erase(it);
    return nullptr;
  }
  // Only recorded here; no window moves until EndDeferWindowPos.
  it->second.push_back({h, after, x, y, cx, cy, flags});
  return info;
}

BOOL EndDeferWindowPos(HDWP info) {
  Notice notice;
  System& s = Sys();
  Lock lock(s.mu);
  ++s.stats.endDefer;
  auto it = s.batches.find(reinterpret_cast<std::uintptr_t>(info));
  if (it == s.batches.end()) {
    tlsLastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  // The batch leaves the map before it is applied, because ApplyPos may release the lock and the
  // handle is good for one use only.
  std::vector<Deferred> batch = std::move(it->second);
  s.batches.erase(it);
  if (Fails(s, model::Call::EndDeferWindowPos)) return FALSE;
  // Requests run in the order they were added, so a later one can name a window placed by an
  // earlier one. The first failure stops the rest, and what was already applied stays.
  for (const Deferred& d : batch)
    if (!ApplyPos(lock, d.hwnd, d.after, d.x, d.y, d.cx, d.cy, d.flags)) return FALSE;
  return TRUE;
}

BOOL ScreenToClient(HWND h, POINT* p) {
  RECT r;
  if (!GetWindowRect(h, &r)) return FALSE;
  p->x = Minus(p->x, r.left);
  p->y = Minus(p->y, r.top);
  return TRUE;
}

BOOL ClientToScreen(HWND h, POINT* p) {
  RECT r;
  if (!GetWindowRect(h, &r)) return FALSE;
  p->x = Plus(p->x, r.left);
  p->y = Plus(p->y, r.top);
  return TRUE;
}

BOOL PostMessageW(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  if (!w) {
    tlsLastError = ERROR_INVALID_WINDOW_HANDLE;
    return FALSE;
  }
  if (Fails(s, model::Call::PostMessage)) return FALSE;
  PostLocked(s, *w, msg, wp, lp);
  return TRUE;
}

LRESULT SendMessageW(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  System& s = Sys();
  Lock lock(s.mu);
  return SendLocked(lock, h, msg, wp, lp);
}

void PostQuitMessage(int exitCode) {
  System& s = Sys();
  Lock lock(s.mu);
  Queue& q = s.queues[GetCurrentThreadId()];
  // A single slot and not a queued message, so a second call replaces the exit code.
  q.quitCode = exitCode;
  q.wake.notify_all();
}

BOOL GetMessageW(MSG* msg, HWND, UINT, UINT) {
  System& s = Sys();
  Lock lock(s.mu);
  while (!TakeLocked(lock, msg, true)) WaitLocked(lock);
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(MSG* msg, HWND, UINT, UINT, UINT removeFlags) {
  System& s = Sys();
  Lock lock(s.mu);
  // Even without PM_REMOVE this runs sent messages and hook callbacks; only posted messages, quit
  // and timers stay where they are.
  return TakeLocked(lock, msg, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg->hwnd) return 0;
  System& s = Sys();
  Lock lock(s.mu);
  // The window may have been destroyed after the message was posted; such a message is dropped.
  if (!Find(s, msg->hwnd)) return 0;
  return SendLocked(lock, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

UINT_PTR SetTimer(HWND h, UINT_PTR id, UINT elapseMs, void*) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  if (!w) {
    tlsLastError = ERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  // Setting a timer again with the same window and id restarts it instead of adding a second one.
  std::erase_if(s.timers, [&](const Timer& t) { return t.hwnd == h && t.id == id; });
  // Intervals below 10 ms are raised to 10, so an interval of 0 cannot make a timer that is due on
  // every look.
  const DWORD period = std::max<UINT>(elapseMs, 10);
  s.timers.push_back({h, id, period, NowLocked(s) + period, w->tid});
  // The window's thread may be asleep with a wait worked out before this timer existed; waking it
  // makes it compute a new one.
  s.queues[w->tid].wake.notify_all();
  return id;
}

BOOL KillTimer(HWND h, UINT_PTR id) {
  System& s = Sys();
  Lock lock(s.mu);
  // Since timer messages are made only when taken, no stale WM_TIMER is left waiting after this.
  return std::erase_if(s.timers, [&](const Timer& t) { return t.hwnd == h && t.id == id; }) ? TRUE : FALSE;
}

HWND SetCapture(HWND h) {
  System& s = Sys();
  Lock lock(s.mu);
  HWND previous = s.capture;
  if (!Find(s, h)) return previous;
  // Changed before the old holder is told, so GetCapture inside its WM_CAPTURECHANGED handler
  // already gives the new window.
  s.capture = h;
  if (previous && previous != h) SendLocked(lock, previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(h));
  return previous;
}

BOOL ReleaseCapture() {
  System& s = Sys();
  Lock lock(s.mu);
  HWND previous = s.capture;
  s.capture = nullptr;
  if (previous) SendLocked(lock, previous, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

HWND GetCapture() {
  System& s = Sys();
  Lock lock(s.mu);
  return s.capture;
}

BOOL GetCursorPos(POINT* p) {
  System& s = Sys();
  Lock lock(s.mu);
  *p = s.cursor;
  return TRUE;
}

HCURSOR SetCursor(HCURSOR cursor) {
  System& s = Sys();
  Lock lock(s.mu);
  HCURSOR previous = s.cursorHandle;
  s.cursorHandle = cursor;
  return previous;
}

HCURSOR LoadCursorW(HINSTANCE, LPCWSTR name) { return reinterpret_cast<HCURSOR>(const_cast<WCHAR*>(name)); }

HWND GetForegroundWindow() {
  System& s = Sys();
  Lock lock(s.mu);
  return s.foreground;
}

BOOL SetForegroundWindow(HWND h) {
  System& s = Sys();
  Lock lock(s.mu);
  if (!Find(s, h)) return FALSE;
  s.foreground = h;
  return TRUE;
}

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags) {
  System& s = Sys();
  Lock lock(s.mu);
  long long best = 0;
  HMONITOR found = nullptr;
  for (std::size_t i = 0; i < s.monitors.size(); ++i) {
    long long area = Overlap(s.monitors[i].rect, *rect);
    // The largest shared area wins: a rectangle from x 1800 to 2100 over monitors that meet at
    // 1920 shares 120 columns with the left and 180 with the right, so the right one is chosen. An
    // equal area keeps the earlier monitor.
    if (area > best) best = area, found = MonitorHandle(i);
  }
  if (found) return found;
  if (flags == MONITOR_DEFAULTTOPRIMARY) return PrimaryLocked(s);
  if (flags == MONITOR_DEFAULTTONEAREST)
    return NearestLocked(s, {Middle(rect->left, rect->right), Middle(rect->top, rect->bottom)});
  return nullptr;
}

HMONITOR MonitorFromPoint(POINT p, DWORD flags) {
  System& s = Sys();
  Lock lock(s.mu);
  for (std::size_t i = 0; i < s.monitors.size(); ++i)
    if (Contains(s.monitors[i].rect, p)) return MonitorHandle(i);
  if (flags == MONITOR_DEFAULTTOPRIMARY) return PrimaryLocked(s);
  if (flags == MONITOR_DEFAULTTONEAREST) return NearestLocked(s, p);
  return nullptr;
}

BOOL GetMonitorInfoW(HMONITOR m, MONITORINFO* info) {
  System& s = Sys();
  Lock lock(s.mu);
  const model::Monitor* monitor = MonitorOf(s, m);
  if (!monitor || !info) return FALSE;
  info->rcMonitor = monitor->rect;
  // No taskbar is modelled, so the work area is the whole monitor.
  info->rcWork = monitor->rect;
  info->dwFlags = monitor->primary ? MONITORINFOF_PRIMARY : 0;
  return TRUE;
}

HRESULT GetDpiForMonitor(HMONITOR m, MONITOR_DPI_TYPE, UINT* dpiX, UINT* dpiY) {
  System& s = Sys();
  Lock lock(s.mu);
  const model::Monitor* monitor = MonitorOf(s, m);
  // The handle is tested first, so a bad one does not use up an injected failure.
  if (!monitor || Fails(s, model::Call::GetDpiForMonitor)) return E_INVALIDARG;
  *dpiX = monitor->dpi;
  *dpiY = monitor->dpi;
  return S_OK;
}

UINT GetDpiForSystem() {
  System& s = Sys();
  Lock lock(s.mu);
  return s.systemDpi;
}

HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, HINSTANCE, WINEVENTPROC proc, DWORD processId,
                              DWORD threadId, DWORD flags) {
  System& s = Sys();
  Lock lock(s.mu);
  if (!proc || eventMin > eventMax) {
    tlsLastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  if (Fails(s, model::Call::SetWinEventHook)) return nullptr;
  HWND id = NewHandle(s);
  // Remembers the calling thread, which must go on taking messages for its callback to run.
  s.hooks[Key(id)] = {eventMin, eventMax, proc, processId, threadId, flags, GetCurrentThreadId()};
  return reinterpret_cast<HWINEVENTHOOK>(id);
}

BOOL UnhookWinEvent(HWINEVENTHOOK hook) {
  System& s = Sys();
  Lock lock(s.mu);
  // Events already queued for the hook stay in the queue, but TakeLocked discards them because the
  // hook is no longer listed.
  if (!s.hooks.erase(reinterpret_cast<std::uintptr_t>(hook))) {
    tlsLastError = ERROR_INVALID_HOOK_HANDLE;
    return FALSE;
  }
  return TRUE;
}

DWORD GetModuleFileNameW(HINSTANCE, LPWSTR buffer, DWORD size) {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  // Also keeps size - 1 below from wrapping to a huge count when the buffer has no room at all.
  if (n <= 0 || size == 0) return 0;
  // Paths on this system are UTF-8; the caller gets them as UTF-16.
  const std::u16string wide = Utf8PathToUtf16(std::string_view(path, static_cast<std::size_t>(n)));
  DWORD count = std::min<DWORD>(static_cast<DWORD>(wide.size()), size - 1);
  std::copy_n(wide.data(), count, buffer);
  buffer[count] = 0;
  return count;
}

namespace model {

// Returns the model to its starting state, except that registered classes, the handle counter and
// the marks of ended threads remain. Messages being sent stay queued too, because their senders
// still wait for an answer.
void Reset() {
  System& s = Sys();
  Lock lock(s.mu);
  s.windows.clear();
  s.zorder.clear();
  for (auto& [tid, q] : s.queues) {
    q.posted.clear();
    q.events.clear();
    q.quitCode.reset();
  }
  s.timers.clear();
  s.hooks.clear();
  s.batches.clear();
  s.failures.clear();
  s.monitors = DefaultMonitors();
  s.systemDpi = USER_DEFAULT_SCREEN_DPI;
  s.foreground = nullptr;
  s.capture = nullptr;
  s.cursor = {};
  s.cursorHandle = nullptr;
  s.fakeClock = false;
  s.stats = {};
}

void UseFakeClock(DWORD start) {
  System& s = Sys();
  Lock lock(s.mu);
  s.fakeClock = true;
  s.fakeTick = start;
}

void AdvanceClock(DWORD ms) {
  System& s = Sys();
  Lock lock(s.mu);
  s.fakeTick += ms;
  // Advancing runs no timer by itself; it wakes the waiting threads so that they check what is
  // due. A 10 ms timer moved on by 100 ms gives one WM_TIMER, not ten.
  for (auto& [tid, q] : s.queues) q.wake.notify_all();
}

void SetMonitors(std::vector<Monitor> monitors) {
  System& s = Sys();
  Lock lock(s.mu);
  s.monitors = std::move(monitors);
}

void SetSystemDpi(UINT dpi) {
  System& s = Sys();
  Lock lock(s.mu);
  s.systemDpi = dpi;
}

// The window gets no procedure and is not marked own, so Snapshot leaves it out of the own
// windows. No event is raised here; RaiseWinEvent can do that.
HWND CreateForeignWindow(const ForeignWindow& spec) {
  System& s = Sys();
  Lock lock(s.mu);
  Window w;
  w.hwnd = NewHandle(s);
  w.title = spec.title;
  w.exStyle = spec.exStyle;
  w.rect = spec.rect;
  w.owner = spec.owner;
  w.pid = spec.processId;
  w.tid = spec.threadId;
  w.visible = spec.visible;
  HWND h = w.hwnd;
  s.windows[Key(h)] = w;
  s.zorder.insert(s.zorder.begin() + ((spec.exStyle & WS_EX_TOPMOST) ? 0 : FirstNormal(s)), h);
  return h;
}

void RaiseWinEvent(DWORD event, HWND h, LONG idObject, LONG idChild) {
  System& s = Sys();
  Lock lock(s.mu);
  if (Window* w = Find(s, h)) EmitLocked(s, event, *w, idObject, idChild);
}

HWND MouseMove(POINT p) { return Mouse(p, WM_MOUSEMOVE, WM_NCMOUSEMOVE, false); }

HWND MouseButton(POINT p, bool down) {
  return down ? Mouse(p, WM_LBUTTONDOWN, WM_NCLBUTTONDOWN, true) : Mouse(p, WM_LBUTTONUP, WM_NCLBUTTONUP, false);
}

void SetCursorPos(POINT p) {
  System& s = Sys();
  Lock lock(s.mu);
  s.cursor = p;
}

HCURSOR CurrentCursor() {
  System& s = Sys();
  Lock lock(s.mu);
  return s.cursorHandle;
}

int Pump() {
  int count = 0;
  MSG msg;
  // The limit ends the loop even when a window keeps posting to itself.
  while (count < 100000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // Taking WM_QUIT cleared it, so it is put back for an outer message loop to see. It does not
      // count towards the result.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    DispatchMessageW(&msg);
    ++count;
  }
  return count;
}

void FailNext(Call call, DWORD error, int skip) {
  System& s = Sys();
  Lock lock(s.mu);
  // A second injection for the same call replaces the first instead of adding to it.
  s.failures[call] = {error, skip};
}

Stats GetStats() {
  System& s = Sys();
  Lock lock(s.mu);
  return s.stats;
}

void ResetStats() {
  System& s = Sys();
  Lock lock(s.mu);
  s.stats = {};
}

std::vector<HWND> ZOrder() {
  System& s = Sys();
  Lock lock(s.mu);
  return s.zorder;
}

}  // namespace model
namespace backend {

bool Same(const Foreign& a, const Foreign& b) {
  const auto rect = [](const RECT& r) { return std::tuple(r.left, r.top, r.right, r.bottom); };
  return a.processId == b.processId && a.title == b.title && rect(a.rect) == rect(b.rect) && a.visible == b.visible &&
         a.minimized == b.minimized && a.owner == b.owner;
}

void SetListener(Listener* next) {
  std::unique_lock lock(listenerMu);
  listener = next;
}

Scene Snapshot() {
  System& s = Sys();
  // One hold of the lock covers everything below, so the windows, the order and the serial
  // describe the same moment.
  Lock lock(s.mu);
  Scene scene;
  scene.zorder = s.zorder;
  scene.serial = s.ownSerial;
  for (HWND h : s.zorder) {
    const Window& w = *Find(s, h);
    if (w.own) scene.own.push_back({h, w.className, w.title, w.exStyle, w.rect, w.visible, w.minimized});
  }
  return scene;
}

HWND AddForeign(const Foreign& f) {
  System& s = Sys();
  Lock lock(s.mu);
  Window w;
  w.hwnd = NewHandle(s);
  w.title = f.title;
  w.rect = f.rect;
  w.owner = f.owner;
  w.pid = f.processId;
  w.tid = f.processId;  // the real system has no threads to tell apart
  w.visible = f.visible;
  w.minimized = f.minimized;
  s.windows[Key(w.hwnd)] = w;
  // Starts at the bottom until SetStacking brings its real place. With no extended style it is a
  // normal window, so the end of the list is always a valid position.
  s.zorder.push_back(w.hwnd);
  EmitLocked(s, EVENT_OBJECT_SHOW, w, OBJID_WINDOW, CHILDID_SELF);
  return w.hwnd;
}

void UpdateForeign(HWND h, const Foreign& f) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  if (!w || w->own) return;
  // The differences are taken before the fields are overwritten, and the events raised after, so
  // hooks are filtered by the new process id.
  const bool shown = !w->visible && f.visible;
  const bool hidden = w->visible && !f.visible;
  // Minimizing or restoring counts as a move, matching the LOCATIONCHANGE that ShowWindow raises.
  // A changed title or owner raises nothing.
  const bool moved = w->minimized != f.minimized || w->rect.left != f.rect.left || w->rect.top != f.rect.top ||
                     w->rect.right != f.rect.right || w->rect.bottom != f.rect.bottom;
  w->title = f.title;
  w->rect = f.rect;
  w->owner = f.owner;
  w->pid = w->tid = f.processId;
  w->visible = f.visible;
  w->minimized = f.minimized;
  if (shown) EmitLocked(s, EVENT_OBJECT_SHOW, *w, OBJID_WINDOW, CHILDID_SELF);
  if (hidden) EmitLocked(s, EVENT_OBJECT_HIDE, *w, OBJID_WINDOW, CHILDID_SELF);
  if (moved) EmitLocked(s, EVENT_OBJECT_LOCATIONCHANGE, *w, OBJID_WINDOW, CHILDID_SELF);
}

void RemoveForeign(HWND h) {
  System& s = Sys();
  Lock lock(s.mu);
  Window* w = Find(s, h);
  if (!w || w->own) return;
  // Raised before the removal, because the filters read the window's process.
  EmitLocked(s, EVENT_OBJECT_DESTROY, *w, OBJID_WINDOW, CHILDID_SELF);
  std::erase(s.zorder, h);
  if (s.foreground == h) s.foreground = nullptr;
  s.windows.erase(Key(h));
}

bool SetStacking(const std::vector<HWND>& topFirst, std::uint64_t serial) {
  System& s = Sys();
  Lock lock(s.mu);
  if (serial != s.ownSerial) return false;
  std::vector<HWND> order;
  // Unknown handles and repeats are dropped, so each window appears once. The windows not named
  // then follow in their present order.
  for (HWND h : topFirst)
    if (Find(s, h) && std::find(order.begin(), order.end(), h) == order.end()) order.push_back(h);
  for (HWND h : s.zorder)
    if (std::find(order.begin(), order.end(), h) == order.end()) order.push_back(h);
  // A window the server raised over topmost ones still sits below them, as
  // on the system; the backend then restacks the server to match.
  std::stable_partition(order.begin(), order.end(), [&](HWND h) { return (Find(s, h)->exStyle & WS_EX_TOPMOST) != 0; });
  s.zorder = std::move(order);
  return true;
}

void SetForeground(HWND h) {
  System& s = Sys();
  Lock lock(s.mu);
  // An unknown handle clears the foreground, so it never names a window missing from the model.
  s.foreground = Find(s, h) ? h : nullptr;
}

void SetScreen(RECT screen) {
  System& s = Sys();
  Lock lock(s.mu);
  // Replaces the whole list with one primary monitor, so the handle of the first monitor stays
  // good and any others stop resolving.
  s.monitors = {{screen, USER_DEFAULT_SCREEN_DPI, true}};
}

}  // namespace backend
}  // namespace win32
