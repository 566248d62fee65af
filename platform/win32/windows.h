// The Win32 windowing interface the overlay host is written against.
//
// Names, types and semantics follow the Windows API so that host code reads
// as it would on Windows. This build backs them with a deterministic window
// system model (model.h): per-thread message queues, one z-order with a
// topmost band, capture, hit-testing, deferred positioning, monitors with DPI
// and out-of-context WinEvent hooks. Functions may be called from any thread;
// window procedures run on the thread that dispatches or sends to them.
#pragma once

#include <cstdint>

namespace win32 {

using BOOL = int;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using WORD = std::uint16_t;
using ATOM = std::uint16_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using HRESULT = std::int32_t;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;

// Each handle kind points to its own struct, left undefined in this header, so passing an HMONITOR
// where an HWND is wanted fails to compile.
struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
struct HMONITOR__;
using HMONITOR = HMONITOR__*;
struct HCURSOR__;
using HCURSOR = HCURSOR__*;
struct HWINEVENTHOOK__;
using HWINEVENTHOOK = HWINEVENTHOOK__*;
struct HDWP__;
using HDWP = HDWP__*;

// BOOL is an int: test results against zero, since comparing with TRUE misses other nonzero
// answers.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

struct POINT {
  LONG x = 0;
  LONG y = 0;
};

// Right and bottom lie just outside the rectangle: {0, 0, 100, 50} is 100 wide and holds the point
// (99, 49) but not (100, 50). Contains in x11.cpp compares edges on that basis.
struct RECT {
  LONG left = 0;
  LONG top = 0;
  LONG right = 0;
  LONG bottom = 0;
};

struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
  POINT pt;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);
using WINEVENTPROC = void (*)(HWINEVENTHOOK, DWORD event, HWND, LONG idObject, LONG idChild, DWORD idEventThread,
                              DWORD dwmsEventTime);

struct WNDCLASSW {
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  HINSTANCE hInstance = nullptr;
  void* hIcon = nullptr;
  HCURSOR hCursor = nullptr;
  void* hbrBackground = nullptr;
  LPCWSTR lpszMenuName = nullptr;
  LPCWSTR lpszClassName = nullptr;
};

struct MONITORINFO {
  // Filled in here, whereas on Windows the caller must set it before GetMonitorInfoW.
  DWORD cbSize = sizeof(MONITORINFO);
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags = 0;
};

// Messages.
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_SETCURSOR = 0x0020;
inline constexpr UINT WM_MOUSEACTIVATE = 0x0021;
inline constexpr UINT WM_NCHITTEST = 0x0084;
// The non-client mouse messages carry a hit-test code in wParam and screen coordinates in lParam,
// while WM_MOUSEMOVE and the WM_LBUTTON pair carry client coordinates; a handler shared by both
// has to convert.
inline constexpr UINT WM_NCMOUSEMOVE = 0x00A0;
inline constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
inline constexpr UINT WM_NCLBUTTONUP = 0x00A2;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_CAPTURECHANGED = 0x0215;
inline constexpr UINT WM_ENTERSIZEMOVE = 0x0231;
inline constexpr UINT WM_EXITSIZEMOVE = 0x0232;
inline constexpr UINT WM_APP = 0x8000;

// WM_SIZE kinds.
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SIZE_MINIMIZED = 1;

// Hit-test codes.
inline constexpr LRESULT HTTRANSPARENT = -1;
inline constexpr LRESULT HTNOWHERE = 0;
inline constexpr LRESULT HTCLIENT = 1;
inline constexpr LRESULT HTCAPTION = 2;
inline constexpr LRESULT HTLEFT = 10;
inline constexpr LRESULT HTRIGHT = 11;
inline constexpr LRESULT HTTOP = 12;
// A corner is its horizontal edge plus 1 for left or plus 2 for right: HTTOP 12 gives 13 and 14,
// HTBOTTOM 15 gives 16 and 17.
inline constexpr LRESULT HTTOPLEFT = 13;
inline constexpr LRESULT HTTOPRIGHT = 14;
inline constexpr LRESULT HTBOTTOM = 15;
inline constexpr LRESULT HTBOTTOMLEFT = 16;
inline constexpr LRESULT HTBOTTOMRIGHT = 17;

inline constexpr LRESULT MA_ACTIVATE = 1;
inline constexpr LRESULT MA_NOACTIVATE = 3;

// Styles and extended styles.
inline constexpr DWORD WS_POPUP = 0x80000000u;
inline constexpr DWORD WS_MINIMIZE = 0x20000000u;
inline constexpr DWORD WS_VISIBLE = 0x10000000u;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008u;
// Clicks fall through to other programs only together with WS_EX_LAYERED: x11.cpp narrows a
// window's input shape when both bits are set.
inline constexpr DWORD WS_EX_TRANSPARENT = 0x00000020u;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080u;
inline constexpr DWORD WS_EX_LAYERED = 0x00080000u;
inline constexpr DWORD WS_EX_NOREDIRECTIONBITMAP = 0x00200000u;
inline constexpr DWORD WS_EX_NOACTIVATE = 0x08000000u;

// Indices from zero up are byte offsets into the cbWndExtra bytes on Windows, so the built-in
// slots are negative.
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_USERDATA = -21;

// SetWindowPos.
inline constexpr UINT SWP_NOSIZE = 0x0001;
// The SWP bits switch parts of the call off, so flags of 0 move, resize, restack and activate.
// Restacking alone takes 0x0001, 0x0002 and 0x0010, together 0x0013.
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
// These special values point at no window and must not be dereferenced. As HWND_TOP is null, a
// null insertAfter asks for the top; SWP_NOZORDER is what keeps the order.
inline const HWND HWND_TOP = nullptr;
inline const HWND HWND_BOTTOM = reinterpret_cast<HWND>(1);
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(-1);
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(-2);
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(-3);

// ShowWindow.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;

// GetWindow.
inline constexpr UINT GW_HWNDNEXT = 2;
inline constexpr UINT GW_HWNDPREV = 3;
inline constexpr UINT GW_OWNER = 4;

// PeekMessage.
inline constexpr UINT PM_NOREMOVE = 0;
inline constexpr UINT PM_REMOVE = 1;

// Layered windows.
inline constexpr DWORD LWA_ALPHA = 0x2;

// Monitors and DPI.
inline constexpr DWORD MONITOR_DEFAULTTONULL = 0;
inline constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
inline constexpr DWORD MONITORINFOF_PRIMARY = 1;
enum MONITOR_DPI_TYPE { MDT_EFFECTIVE_DPI = 0 };
// The DPI of 100% scale: at 144 DPI the factor is 144 / 96 = 1.5, so a length of 200 becomes 300
// pixels.
inline constexpr UINT USER_DEFAULT_SCREEN_DPI = 96;

// WinEvents.
inline constexpr DWORD EVENT_OBJECT_DESTROY = 0x8001;
inline constexpr DWORD EVENT_OBJECT_SHOW = 0x8002;
inline constexpr DWORD EVENT_OBJECT_HIDE = 0x8003;
inline constexpr DWORD EVENT_OBJECT_REORDER = 0x8004;
// A hook takes an inclusive range of events, so one that reaches from 0x8001 to here also spans
// numbers with no name in this header; its callback has to filter by event.
inline constexpr DWORD EVENT_OBJECT_LOCATIONCHANGE = 0x800B;
inline constexpr DWORD WINEVENT_OUTOFCONTEXT = 0x0000;
inline constexpr DWORD WINEVENT_SKIPOWNPROCESS = 0x0002;
inline constexpr LONG OBJID_WINDOW = 0;
inline constexpr LONG CHILDID_SELF = 0;

// A resource number carried in a pointer, not text: reading it as a string would access an invalid
// address.
inline const LPCWSTR IDC_ARROW = reinterpret_cast<LPCWSTR>(32512);

// Results and system error numbers.
inline constexpr HRESULT S_OK = 0;
// Negative as a signed HRESULT, so failure is a value below zero. The low 16 bits hold the system
// error: 0x57 is 87, ERROR_INVALID_PARAMETER.
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_INVALID_HOOK_HANDLE = 1404;

inline WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
inline WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// The step through int16_t keeps the sign, needed for monitors left of or above the primary:
// 0xFFF6 gives -10, not 65526.
inline int GET_X_LPARAM(LPARAM l) { return static_cast<std::int16_t>(LOWORD(static_cast<std::uintptr_t>(l))); }
inline int GET_Y_LPARAM(LPARAM l) { return static_cast<std::int16_t>(HIWORD(static_cast<std::uintptr_t>(l))); }
// Packs two signed 16-bit values, shifting as unsigned so a negative hi is well defined: (-10, 20)
// gives 0x0014FFF6, which the two getters above read back. Values outside -32768 to 32767 wrap,
// 40000 coming back as -25536.
inline LPARAM MAKELPARAM(int lo, int hi) {
  return static_cast<LPARAM>(static_cast<std::int32_t>((static_cast<std::uint32_t>(hi & 0xFFFF) << 16) |
                                                       static_cast<std::uint32_t>(lo & 0xFFFF)));
}

// Errors and identities.
DWORD GetLastError();
void SetLastError(DWORD error);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
// Milliseconds in 32 bits, wrapping after about 49.7 days. Subtract as DWORD to get elapsed time
// across the wrap: 5 - 0xFFFFFFFB is 10.
DWORD GetTickCount();

// Classes and windows.
ATOM RegisterClassW(const WNDCLASSW* wc);
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y, int width, int height,
                     HWND parent, void* menu, HINSTANCE instance, void* param);
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// A minimized window still counts as visible, so x11.cpp maps a window only when it is visible and
// not minimized.
BOOL IsWindowVisible(HWND hwnd);
BOOL IsIconic(HWND hwnd);
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LONG GetWindowLongW(HWND hwnd, int index);
LONG SetWindowLongW(HWND hwnd, int index, LONG value);
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
// Pointers need this variant: the LONG of SetWindowLongW has 32 bits and would cut a 64-bit
// address.
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
BOOL SetLayeredWindowAttributes(HWND hwnd, DWORD colorKey, std::uint8_t alpha, DWORD flags);
int GetWindowTextW(HWND hwnd, LPWSTR buffer, int maxCount);
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);
HWND GetWindow(HWND hwnd, UINT cmd);
HWND GetTopWindow(HWND hwnd);
HWND FindWindowW(LPCWSTR className, LPCWSTR title);
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam);

// Geometry and z-order.
BOOL GetWindowRect(HWND hwnd, RECT* rect);
// Tells whether the window was visible before, not whether the call succeeded.
BOOL ShowWindow(HWND hwnd, int cmd);
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
HDWP BeginDeferWindowPos(int numWindows);
// Carry on with the handle returned, as it may differ from the one passed in. After null the batch
// is lost and EndDeferWindowPos must not be called.
HDWP DeferWindowPos(HDWP info, HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL EndDeferWindowPos(HDWP info);
BOOL ScreenToClient(HWND hwnd, POINT* point);
BOOL ClientToScreen(HWND hwnd, POINT* point);

// Messages and timers.
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Runs on the window's thread, while the caller waits for the result.
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// Gives 0 for WM_QUIT and -1 on error, so a loop should run while the result is above zero.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// Even with PM_NOREMOVE, messages sent by other threads are served during the call. Stop in
// x11.cpp relies on this while it waits for the event thread, which may itself be waiting on a
// send to the stopping thread.
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, void* timerProc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// Input.
HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture();
HWND GetCapture();
BOOL GetCursorPos(POINT* point);
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
HWND GetForegroundWindow();
BOOL SetForegroundWindow(HWND hwnd);

// Monitors and DPI.
HMONITOR MonitorFromRect(const RECT* rect, DWORD flags);
HMONITOR MonitorFromPoint(POINT point, DWORD flags);
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info);
// Success is S_OK, which is 0, so the result reads the opposite way to a BOOL.
HRESULT GetDpiForMonitor(HMONITOR monitor, MONITOR_DPI_TYPE type, UINT* dpiX, UINT* dpiY);
UINT GetDpiForSystem();

// WinEvent hooks; out-of-context events are delivered while the hooking
// thread retrieves messages.
HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, HINSTANCE module, WINEVENTPROC proc, DWORD processId,
                              DWORD threadId, DWORD flags);
// On Windows this must be called from the thread that set the hook.
BOOL UnhookWinEvent(HWINEVENTHOOK hook);

// The running program file's path.
DWORD GetModuleFileNameW(HINSTANCE module, LPWSTR buffer, DWORD size);

}  // namespace win32
