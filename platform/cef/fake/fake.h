// The scriptable fake engine behind cef.h, for unit tests: the real
// engines' frame and browser base (engine/) with a view of the test's own,
// which draws each move at once and paints what the test gives it. One UI
// thread runs every callback, in order; each call here runs its part on that
// thread and waits for it (at most 30 s), so a test reads results right
// after. A browser has one frame and one script context; its renderer runs
// the application object's render-process handler, so the page's
// "kivoQuery" goes through both halves of the message router.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cef/cef.h"
#include "cef/runtime/internal.h"

namespace cef::fake {

// Forgets everything recorded; call while the runtime is down.
void Reset();
// The next CefInitialize fails with the exit code.
void FailInitialize(int exitCode);
// What a sub-process's CefExecuteProcess answers.
void SetSubProcessResult(int result);

bool Running();
std::optional<CefSettings> Settings();
// Every process started since Reset: the browser process, the GPU and
// utility processes at CefInitialize, and one renderer per browser start.
std::vector<internal::ProcessRecord> Processes();
// Renderers that ran OnWebKitInitialized.
int WebKitInitializations();

struct BrowserRequest {
  CefWindowInfo info;
  CefBrowserSettings settings;
  std::string url;
};
std::vector<BrowserRequest> Requests();

// Browsers that exist (created, not yet closed), oldest first.
std::vector<int> Browsers();
// Runs every task posted so far.
void Flush();

struct MouseCall {
  bool click = false;
  CefMouseEvent event;
  bool leave = false;
  bool up = false;
};
struct HostCalls {
  int resized = 0;
  std::vector<bool> hidden;
  std::vector<MouseCall> mouse;
  int closeRequests = 0;
  int reloads = 0;
  std::string url;  // the page's address
};
HostCalls Calls(int browser);

CefRect ViewRect(int browser);
void Paint(int browser, int width, int height, const std::vector<std::uint8_t>& bgra, bool popup = false);
void AcceleratedPaint(int browser, void* handle, int width, int height, bool popup = false);
bool Console(int browser, cef_log_severity_t level, const std::string& message, const std::string& source, int line);
// True when the navigation went ahead.
bool Navigate(int browser, const std::string& url);

struct Response {
  bool blocked = false;  // cancelled by the client
  bool failed = false;   // no handler
  int status = 0;
  std::string statusText, mimeType;
  CefResponse::HeaderMap headers;
  std::string body;
};
Response Load(int browser, const std::string& url);

// True when accepted.
bool Permission(int browser, const std::string& origin, std::uint32_t permissions);
bool Cursor(int browser, CefCursorHandle cursor);
// True when the popup or new tab was prevented.
bool Popup(int browser, const std::string& url);
bool OpenFromTab(int browser, const std::string& url);
void Crash(int browser, cef_termination_status_t status, int code, const std::string& text);

// The page calls kivoQuery; answers are recorded.
struct Answer {
  int query = 0;
  bool success = false;
  std::string text;
  int code = 0;
  std::string message;
};
int Query(int browser, const std::string& request, bool persistent);
void CancelQuery(int browser, int query);
std::vector<Answer> Answers(int browser);
// True when the page's context has the function (after WebKit started).
bool HasWindowFunction(int browser, const std::string& name);

}  // namespace cef::fake
