// The embedded browser runtime the overlay host is written against: reference
// counted objects, the runtime's settings and entry points, scheme handler
// factories, the windowless browser with its handlers, process messages and
// tasks on the runtime's UI thread.
//
// Names and semantics follow the runtime's so that host code reads as it
// would on Windows; only what the host calls is here. Texts are UTF-8. Two
// backends implement it: a scriptable fake engine (fake/fake.h) for unit
// tests, and for the real program the runtime (runtime/) with a windowless
// engine it loads as a module at its first use, WebKitGTK (webkit/) or Qt
// WebEngine (qt/), both on one browser base (engine/).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "win32/windows.h"

namespace cef {

using CefString = std::string;

// Reference counting: every runtime object derives from this virtual base.
class CefBaseRefCounted {
 public:
  virtual void AddRef() const = 0;
  virtual bool Release() const = 0;
  virtual bool HasOneRef() const = 0;
  virtual bool HasAtLeastOneRef() const = 0;

 protected:
  virtual ~CefBaseRefCounted() = default;
};

// The count behind IMPLEMENT_REFCOUNTING.
class CefRefCount {
 public:
  void AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
  bool Release() const { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }
  bool HasAtLeastOneRef() const { return count_.load(std::memory_order_acquire) >= 1; }

 private:
  mutable std::atomic<std::int32_t> count_{0};
};

#define IMPLEMENT_REFCOUNTING(ClassName)                                           \
 public:                                                                           \
  void AddRef() const override { ref_count_.AddRef(); }                            \
  bool Release() const override {                                                  \
    if (ref_count_.Release()) {                                                    \
      delete static_cast<const ClassName*>(this);                                  \
      return true;                                                                 \
    }                                                                              \
    return false;                                                                  \
  }                                                                                \
  bool HasOneRef() const override { return ref_count_.HasOneRef(); }               \
  bool HasAtLeastOneRef() const override { return ref_count_.HasAtLeastOneRef(); } \
                                                                                   \
 private:                                                                          \
  ::cef::CefRefCount ref_count_

template <class T>
class CefRefPtr {
 public:
  CefRefPtr() = default;
  CefRefPtr(std::nullptr_t) {}
  CefRefPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  CefRefPtr(const CefRefPtr& o) : CefRefPtr(o.p_) {}
  template <class U>
  CefRefPtr(const CefRefPtr<U>& o) : CefRefPtr(o.get()) {}
  CefRefPtr(CefRefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  CefRefPtr& operator=(CefRefPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~CefRefPtr() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const CefRefPtr& o) const { return p_ == o.p_; }

 private:
  T* p_ = nullptr;
};

struct CefRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CefRect&) const = default;
};

using CefCursorHandle = win32::HCURSOR;
using CefWindowHandle = win32::HWND;

enum cef_log_severity_t {
  LOGSEVERITY_DEFAULT = 0,
  LOGSEVERITY_VERBOSE = 1,
  LOGSEVERITY_DEBUG = LOGSEVERITY_VERBOSE,
  LOGSEVERITY_INFO = 2,
  LOGSEVERITY_WARNING = 3,
  LOGSEVERITY_ERROR = 4,
  LOGSEVERITY_FATAL = 5,
  LOGSEVERITY_DISABLE = 99,
};

enum cef_termination_status_t {
  TS_ABNORMAL_TERMINATION = 0,
  TS_PROCESS_WAS_KILLED = 1,
  TS_PROCESS_CRASHED = 2,
  TS_PROCESS_OOM = 3,
};

enum cef_return_value_t { RV_CANCEL = 0, RV_CONTINUE = 1, RV_CONTINUE_ASYNC = 2 };
enum cef_paint_element_type_t { PET_VIEW = 0, PET_POPUP = 1 };
enum cef_thread_id_t { TID_UI = 0 };
enum cef_process_id_t { PID_BROWSER = 0, PID_RENDERER = 1 };
enum cef_mouse_button_type_t { MBT_LEFT = 0, MBT_MIDDLE = 1, MBT_RIGHT = 2 };
enum cef_permission_request_result_t { CEF_PERMISSION_RESULT_ACCEPT = 0, CEF_PERMISSION_RESULT_DENY = 1 };
enum cef_runtime_style_t { CEF_RUNTIME_STYLE_DEFAULT = 0, CEF_RUNTIME_STYLE_CHROME = 1, CEF_RUNTIME_STYLE_ALLOY = 2 };
enum cef_window_open_disposition_t { CEF_WOD_UNKNOWN = 0, CEF_WOD_NEW_FOREGROUND_TAB = 3, CEF_WOD_NEW_POPUP = 7 };

inline constexpr std::uint32_t EVENTFLAG_NONE = 0;
inline constexpr std::uint32_t EVENTFLAG_LEFT_MOUSE_BUTTON = 1 << 4;

// Scheme options.
inline constexpr int CEF_SCHEME_OPTION_STANDARD = 1 << 0;
inline constexpr int CEF_SCHEME_OPTION_LOCAL = 1 << 1;
inline constexpr int CEF_SCHEME_OPTION_DISPLAY_ISOLATED = 1 << 2;
inline constexpr int CEF_SCHEME_OPTION_SECURE = 1 << 3;
inline constexpr int CEF_SCHEME_OPTION_CORS_ENABLED = 1 << 4;
inline constexpr int CEF_SCHEME_OPTION_CSP_BYPASSING = 1 << 5;
inline constexpr int CEF_SCHEME_OPTION_FETCH_ENABLED = 1 << 6;

struct CefMainArgs {
  int argc = 0;
  char** argv = nullptr;
};

struct CefSettings {
  bool no_sandbox = false;
  CefString browser_subprocess_path;
  bool multi_threaded_message_loop = false;
  bool windowless_rendering_enabled = false;
  bool persist_session_cookies = false;
  CefString cache_path;
  CefString root_cache_path;
  CefString resources_dir_path;
  CefString locales_dir_path;
  CefString log_file;
  cef_log_severity_t log_severity = LOGSEVERITY_DEFAULT;
  int remote_debugging_port = 0;
  std::uint32_t background_color = 0;
};

struct CefBrowserSettings {
  int windowless_frame_rate = 30;
};

struct CefWindowInfo {
  void SetAsWindowless(CefWindowHandle parent) {
    windowless_rendering_enabled = true;
    parent_window = parent;
  }
  bool windowless_rendering_enabled = false;
  bool shared_texture_enabled = false;
  CefWindowHandle parent_window = nullptr;
  cef_runtime_style_t runtime_style = CEF_RUNTIME_STYLE_DEFAULT;
};

struct CefMouseEvent {
  int x = 0;
  int y = 0;
  std::uint32_t modifiers = 0;
};

// A painted frame's GPU texture, shared between processes: its handle is
// opened with ID3D11Device1::OpenSharedResource1.
struct CefAcceleratedPaintInfo {
  void* shared_texture_handle = nullptr;
  int width = 0;
  int height = 0;
};

struct CefURLParts {
  CefString spec, scheme, username, password, host, port, origin, path, query, fragment;
};

// Splits an absolute address; false when it has no scheme. Escapes stay as
// they are; the path of a standard address is at least "/".
bool CefParseURL(const CefString& url, CefURLParts& parts);

// First thing in main, before any thread starts: chooses the engine and has
// it set the process environment its toolkit reads (setenv races every
// other thread's getenv), leaving out whatever there could open an
// inspector. A real engine refuses to start in a program that did not.
void CefPrepareEnvironment();

// The runtime's library the browser process loads: a file name looked for
// beside the program, or an absolute path.
CefString CefRuntimeLibraryPath();

// The engine that really draws the pages, with its version as it runs
// ("WebKitGTK 2.48.1"), for the log.
CefString CefEngineVersion();

// The MIME type of a file-name extension (without the dot), empty when
// unknown.
CefString CefGetMimeType(const CefString& extension);

class CefCommandLine : public virtual CefBaseRefCounted {
 public:
  virtual void AppendSwitch(const CefString& name) = 0;
  virtual void AppendSwitchWithValue(const CefString& name, const CefString& value) = 0;
  virtual bool HasSwitch(const CefString& name) = 0;
  virtual CefString GetSwitchValue(const CefString& name) = 0;
};

class CefSchemeRegistrar {
 public:
  virtual ~CefSchemeRegistrar() = default;
  virtual bool AddCustomScheme(const CefString& scheme, int options) = 0;
};

class CefListValue : public virtual CefBaseRefCounted {
 public:
  static CefRefPtr<CefListValue> Create();
  virtual std::size_t GetSize() = 0;
  virtual bool SetInt(std::size_t index, int value) = 0;
  virtual bool SetBool(std::size_t index, bool value) = 0;
  virtual bool SetString(std::size_t index, const CefString& value) = 0;
  virtual int GetInt(std::size_t index) = 0;
  virtual bool GetBool(std::size_t index) = 0;
  virtual CefString GetString(std::size_t index) = 0;
};

class CefProcessMessage : public virtual CefBaseRefCounted {
 public:
  static CefRefPtr<CefProcessMessage> Create(const CefString& name);
  virtual CefString GetName() = 0;
  virtual CefRefPtr<CefListValue> GetArgumentList() = 0;
};

class CefBrowser;

class CefFrame : public virtual CefBaseRefCounted {
 public:
  virtual CefString GetURL() = 0;
  virtual bool IsMain() = 0;
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  virtual void SendProcessMessage(cef_process_id_t target, CefRefPtr<CefProcessMessage> message) = 0;
};

class CefClient;

class CefBrowserHost : public virtual CefBaseRefCounted {
 public:
  // Asks for a browser; it arrives on the UI thread through the client's
  // OnAfterCreated. False when the runtime refuses.
  static bool CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client, const CefString& url,
                            const CefBrowserSettings& settings, void* extraInfo, void* requestContext);
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  // These are asynchronous: they run later on the UI thread.
  virtual void CloseBrowser(bool forceClose) = 0;
  virtual void WasResized() = 0;
  virtual void WasHidden(bool hidden) = 0;
  virtual void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) = 0;
  virtual void SendMouseClickEvent(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouseUp,
                                   int clickCount) = 0;
};

class CefBrowser : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
  virtual int GetIdentifier() = 0;
  virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
  // Loads the page anew at the address its document was loaded from, never
  // one its script named since (a history entry it pushed).
  virtual void Reload() = 0;
};

class CefRequest : public virtual CefBaseRefCounted {
 public:
  virtual CefString GetURL() = 0;
};

class CefResponse : public virtual CefBaseRefCounted {
 public:
  using HeaderMap = std::multimap<CefString, CefString>;
};

class CefCallback : public virtual CefBaseRefCounted {
 public:
  virtual void Continue() = 0;
  virtual void Cancel() = 0;
};

class CefPermissionPromptCallback : public virtual CefBaseRefCounted {
 public:
  virtual void Continue(cef_permission_request_result_t result) = 0;
};

// Reads a file piece by piece; never holds it whole.
class CefStreamReader : public virtual CefBaseRefCounted {
 public:
  // Null when the file cannot be opened for reading (missing, a folder, no
  // access).
  static CefRefPtr<CefStreamReader> CreateForFile(const CefString& fileName);
  virtual std::size_t Read(void* ptr, std::size_t size, std::size_t n) = 0;
};

// What answers one request on a custom scheme.
class CefResourceHandler : public virtual CefBaseRefCounted {
 public:
  virtual int GetStatus() = 0;
  virtual CefString GetStatusText() = 0;
  virtual CefString GetMimeType() = 0;
  virtual CefResponse::HeaderMap GetHeaderMap() = 0;
  // Up to `size` bytes of the body into `out`; 0 at the end.
  virtual std::size_t ReadBody(void* out, std::size_t size) = 0;
};

class CefStreamResourceHandler : public CefResourceHandler {
 public:
  CefStreamResourceHandler(int statusCode, const CefString& statusText, const CefString& mimeType,
                           CefResponse::HeaderMap headerMap, CefRefPtr<CefStreamReader> stream);
  int GetStatus() override { return status_; }
  CefString GetStatusText() override { return statusText_; }
  CefString GetMimeType() override { return mimeType_; }
  CefResponse::HeaderMap GetHeaderMap() override { return headers_; }
  std::size_t ReadBody(void* out, std::size_t size) override { return stream_ ? stream_->Read(out, 1, size) : 0; }

 private:
  int status_;
  CefString statusText_;
  CefString mimeType_;
  CefResponse::HeaderMap headers_;
  CefRefPtr<CefStreamReader> stream_;
  IMPLEMENT_REFCOUNTING(CefStreamResourceHandler);
};

class CefSchemeHandlerFactory : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                               const CefString& schemeName, CefRefPtr<CefRequest> request) = 0;
};

bool CefRegisterSchemeHandlerFactory(const CefString& schemeName, const CefString& domainName,
                                     CefRefPtr<CefSchemeHandlerFactory> factory);

class CefV8Value;
using CefV8ValueList = std::vector<CefRefPtr<CefV8Value>>;

// Native code behind a script function.
class CefV8Handler : public virtual CefBaseRefCounted {
 public:
  virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                       CefRefPtr<CefV8Value>& retval, CefString& exception) = 0;
};

// A script value: undefined, bool, int, string, object (string keys) or
// function.
class CefV8Value : public virtual CefBaseRefCounted {
 public:
  static CefRefPtr<CefV8Value> CreateUndefined();
  static CefRefPtr<CefV8Value> CreateBool(bool value);
  static CefRefPtr<CefV8Value> CreateInt(std::int32_t value);
  static CefRefPtr<CefV8Value> CreateString(const CefString& value);
  static CefRefPtr<CefV8Value> CreateObject();
  static CefRefPtr<CefV8Value> CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler);
  virtual bool IsUndefined() = 0;
  virtual bool IsBool() = 0;
  virtual bool IsInt() = 0;
  virtual bool IsString() = 0;
  virtual bool IsObject() = 0;
  virtual bool IsFunction() = 0;
  virtual bool GetBoolValue() = 0;
  virtual std::int32_t GetIntValue() = 0;
  virtual CefString GetStringValue() = 0;
  virtual bool HasValue(const CefString& key) = 0;
  virtual CefRefPtr<CefV8Value> GetValue(const CefString& key) = 0;
  virtual bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value) = 0;
  // Calls a function value; null when it is not one or it threw.
  virtual CefRefPtr<CefV8Value> ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments) = 0;
};

// A script context of a page's frame, handed to the renderer-side router.
class CefV8Context : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefFrame> GetFrame() = 0;
  virtual CefRefPtr<CefV8Value> GetGlobal() = 0;
  virtual int GetIdentifier() = 0;
};

class CefRenderProcessHandler : public virtual CefBaseRefCounted {
 public:
  virtual void OnWebKitInitialized() {}
  virtual void OnBrowserCreated(CefRefPtr<CefBrowser>) {}
  virtual void OnBrowserDestroyed(CefRefPtr<CefBrowser>) {}
  virtual void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context>) {}
  virtual void OnContextReleased(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context>) {}
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_process_id_t,
                                        CefRefPtr<CefProcessMessage>) {
    return false;
  }
};

class CefBrowserProcessHandler : public virtual CefBaseRefCounted {};
class CefResourceBundleHandler : public virtual CefBaseRefCounted {};

class CefApp : public virtual CefBaseRefCounted {
 public:
  virtual void OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine>) {}
  virtual void OnRegisterCustomSchemes(CefSchemeRegistrar*) {}
  virtual CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() { return nullptr; }
  virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() { return nullptr; }
};

class CefRenderHandler : public virtual CefBaseRefCounted {
 public:
  virtual void GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) = 0;
  // `buffer` is width × height premultiplied BGRA, rows packed.
  virtual void OnPaint(CefRefPtr<CefBrowser>, cef_paint_element_type_t, const std::vector<CefRect>&, const void*, int,
                       int) {}
  virtual void OnAcceleratedPaint(CefRefPtr<CefBrowser>, cef_paint_element_type_t, const std::vector<CefRect>&,
                                  const CefAcceleratedPaintInfo&) {}
};

class CefLifeSpanHandler : public virtual CefBaseRefCounted {
 public:
  virtual bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&, const CefString&,
                             cef_window_open_disposition_t, bool) {
    return false;
  }
  virtual void OnAfterCreated(CefRefPtr<CefBrowser>) {}
  virtual void OnBeforeClose(CefRefPtr<CefBrowser>) {}
};

class CefDisplayHandler : public virtual CefBaseRefCounted {
 public:
  virtual bool OnConsoleMessage(CefRefPtr<CefBrowser>, cef_log_severity_t, const CefString&, const CefString&, int) {
    return false;
  }
  virtual bool OnCursorChange(CefRefPtr<CefBrowser>, CefCursorHandle) { return false; }
};

class CefPermissionHandler : public virtual CefBaseRefCounted {
 public:
  virtual bool OnShowPermissionPrompt(CefRefPtr<CefBrowser>, std::uint64_t, const CefString&, std::uint32_t,
                                      CefRefPtr<CefPermissionPromptCallback>) {
    return false;
  }
};

class CefResourceRequestHandler : public virtual CefBaseRefCounted {
 public:
  virtual cef_return_value_t OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                                  CefRefPtr<CefCallback>) {
    return RV_CONTINUE;
  }
};

class CefRequestHandler : public virtual CefBaseRefCounted {
 public:
  virtual bool OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>, bool, bool) {
    return false;
  }
  virtual bool OnOpenURLFromTab(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                                cef_window_open_disposition_t, bool) {
    return false;
  }
  virtual CefRefPtr<CefResourceRequestHandler> GetResourceRequestHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                                         CefRefPtr<CefRequest>, bool, bool,
                                                                         const CefString&, bool&) {
    return nullptr;
  }
  virtual void OnRenderProcessTerminated(CefRefPtr<CefBrowser>, cef_termination_status_t, int, const CefString&) {}
};

class CefClient : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler() { return nullptr; }
  virtual CefRefPtr<CefPermissionHandler> GetPermissionHandler() { return nullptr; }
  virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderHandler> GetRenderHandler() { return nullptr; }
  virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_process_id_t,
                                        CefRefPtr<CefProcessMessage>) {
    return false;
  }
};

class CefTask : public virtual CefBaseRefCounted {
 public:
  virtual void Execute() = 0;
};

// Runs the task on the thread; false when the runtime is not running.
bool CefPostTask(cef_thread_id_t thread, CefRefPtr<CefTask> task);
bool CefCurrentlyOn(cef_thread_id_t thread);

// Where the runtime tells of faults in its own start-up (an engine named
// that is none, a part of one missing): the program's log, for a program
// whose stderr goes nowhere. Set before the runtime's first use; until then
// they go to stderr. Called on the thread that starts the runtime or on the
// engine's own, while that start waits with the runtime's lock held: it must
// not call the runtime.
using CefStartupReport = std::function<void(cef_log_severity_t severity, const std::string& text)>;
void CefSetStartupReport(CefStartupReport report);

// Entry points. CefExecuteProcess answers -1 in the browser process (no
// "--type=" switch) and otherwise runs the sub-process to its end.
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* windowsSandboxInfo);
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* windowsSandboxInfo);
int CefGetExitCode();
void CefShutdown();
// CefShutdown for a process that ends right after it with `exitCode`. The
// engine's UI thread is joined within a bound; one still held past it in the
// engine's own teardown cannot be ended alone and is not left running: the
// process ends there, with `exitCode` (1 after a plain CefShutdown), once
// stderr and `lastWords` (when set) have been told why.
void CefShutdownBeforeExit(int exitCode, std::function<void(const std::string& why)> lastWords);

}  // namespace cef
