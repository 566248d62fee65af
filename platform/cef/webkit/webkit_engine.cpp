// The WebKitGTK runtime: a GTK thread as the UI thread, one ephemeral web
// context with the application's custom schemes served through the client's
// request hooks and the registered scheme handler factories.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cef/engine/loop_engine.h"
#include "cef/runtime/internal.h"
#include "cef/runtime/module.h"
#include "cef/webkit/webkit.h"
#include "cef/webkit/webkit_browser.h"

namespace cef {
namespace webkit {
namespace {

void FinishError(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void Finish(WebKitURISchemeRequest* request, GInputStream* stream, int status, const std::string& statusText,
            const std::string& mime, const CefResponse::HeaderMap& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), statusText.c_str());
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(list, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, list);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Every request on an application scheme: the client's hooks, then the
// factory's handler, its body streamed.
void OnCustomScheme(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  CefRefPtr<Browser> browser = view ? FindBrowser(view) : nullptr;
  if (!browser) return FinishError(request, G_IO_ERROR_NOT_FOUND, "no browser");
  const internal::Resolved r =
      internal::ResolveRequest(browser->client(), browser, browser, webkit_uri_scheme_request_get_uri(request));
  if (r.blocked) return FinishError(request, G_IO_ERROR_PERMISSION_DENIED, "blocked");
  if (!r.handler) return FinishError(request, G_IO_ERROR_NOT_FOUND, "not found");
  GInputStream* stream = NewHandlerStream(r.handler);
  Finish(request, stream, r.handler->GetStatus(), r.handler->GetStatusText(), r.handler->GetMimeType(),
         r.handler->GetHeaderMap());
  g_object_unref(stream);
}

// The page script's question before it opens a socket.
void OnEngineScheme(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  CefRefPtr<Browser> browser = view ? FindBrowser(view) : nullptr;
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kEngineScheme) + "://policy/?url=";
  if (!browser || !uri.starts_with(prefix)) return FinishError(request, G_IO_ERROR_NOT_FOUND, "not found");
  char* address = g_uri_unescape_string(uri.c_str() + prefix.size(), nullptr);
  const bool allowed = address && browser->AllowRequest(address);
  g_free(address);
  static const char kAllow[] = "allow", kDeny[] = "deny";
  GInputStream* stream = g_memory_input_stream_new_from_data(allowed ? kAllow : kDeny, allowed ? 5 : 4, nullptr);
  Finish(request, stream, 200, "OK", "text/plain",
         {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}});
  g_object_unref(stream);
}

WebKitWebContext* NewContext(const internal::ProcessRecord& record, std::string& schemes) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const auto& [name, options] : record.schemes) {
    webkit_web_context_register_uri_scheme(context, name.c_str(), OnCustomScheme, nullptr, nullptr);
    if (options & CEF_SCHEME_OPTION_SECURE)
      webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    if (options & CEF_SCHEME_OPTION_CORS_ENABLED)
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    if (options & CEF_SCHEME_OPTION_LOCAL) webkit_security_manager_register_uri_scheme_as_local(security, name.c_str());
    if (options & CEF_SCHEME_OPTION_DISPLAY_ISOLATED)
      webkit_security_manager_register_uri_scheme_as_display_isolated(security, name.c_str());
    schemes += (schemes.empty() ? "" : " ") + name + ":";
  }
  webkit_web_context_register_uri_scheme(context, kEngineScheme, OnEngineScheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kEngineScheme);
  return context;
}

// Lets WebKit finish what closing the views and the context began (its
// processes' connections), so the thread's end finds nothing still owed.
void Settle() {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::seconds(2);
  auto busy = Clock::now();
  while (Clock::now() < end && Clock::now() - busy < std::chrono::milliseconds(100)) {
    if (g_main_context_iteration(nullptr, FALSE))
      busy = Clock::now();
    else
      g_usleep(1000);
  }
}

// The variables WebKit reads for its inspector's servers (its WebSocket and
// its HTTP one).
constexpr const char* kInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

class WebKitEngine final : public internal::LoopEngine {
 public:
  // Before the program's threads: an inspector variable the environment held.
  void LeftOut(const char* name) { leftOut_.push_back(name); }

 private:
  bool Prepare(const CefSettings& settings, CefRefPtr<CefApp>) override {
    if (const std::string fault = internal::EnvironmentFault(); !fault.empty()) {
      internal::ReportStartup(LOGSEVERITY_ERROR, fault + ": WebKitGTK cannot start");
      return false;
    }
    for (const char* name : leftOut_)
      internal::ReportStartup(LOGSEVERITY_WARNING,
                              std::string("WebKitGTK: ") + name + " is left out: it opens the inspector");
    // WebKit takes the inspector's address from its variable alone: set
    // here, with the program's threads about, only where it was asked for.
    if (settings.remote_debugging_port > 0)
      g_setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(settings.remote_debugging_port)).c_str(),
               TRUE);
    developerExtras_ = settings.remote_debugging_port > 0;
    return true;
  }

  bool SetUp(CefRefPtr<CefApp> app) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = g_getenv("DISPLAY");
      internal::ReportStartup(LOGSEVERITY_ERROR, std::string("GTK cannot open the display \"") +
                                                     (display ? display : "") + "\": WebKitGTK cannot start");
      return false;
    }
    std::string schemes;
    options_.context = NewContext(internal::StartProcess("", app), schemes);
    options_.app = std::move(app);
    options_.contentSecurityPolicy = ContentSecurityPolicy(schemes);
    options_.developerExtras = developerExtras_;
    const char* road = g_getenv(kRenderingVariable);
    options_.accelerated = !road || std::string_view(road) != "software";
    loop_ = g_main_loop_new(nullptr, FALSE);
    return true;
  }

  void TearDown() override {
    g_main_loop_unref(std::exchange(loop_, nullptr));
    g_object_unref(options_.context);
    options_ = {};
    Settle();
  }

  void RunLoop() override { g_main_loop_run(loop_); }
  // A start that gave up just as the set-up ended has its quit run after
  // the tear-down, while WebKit settles.
  void QuitLoop() override {
    if (loop_) g_main_loop_quit(loop_);
  }
  void Wake() override { g_idle_add_full(G_PRIORITY_DEFAULT, OnWake, this, nullptr); }
  static gboolean OnWake(gpointer self) {
    static_cast<WebKitEngine*>(self)->Drain();
    return G_SOURCE_REMOVE;
  }

  void OpenBrowser(int id, CefRefPtr<CefClient> client, const CefWindowInfo& info, const std::string& url) override {
    CefRefPtr<Browser> b(new Browser(*this, id, client, info));
    Keep(b);
    b->Create(options_, url);
  }

  bool developerExtras_ = false;      // the inspector is on, read before the thread
  std::vector<const char*> leftOut_;  // the inspector's variables the environment held
  // UI thread only.
  GMainLoop* loop_ = nullptr;
  BrowserOptions options_;
};

WebKitEngine& Instance() {
  static WebKitEngine engine;
  return engine;
}

// The inspector's servers have no authentication: only when asked for, and
// only on loopback, never because the environment says so.
void PrepareEnvironment() {
  for (const char* name : kInspectorVariables) {
    if (g_getenv(name)) Instance().LeftOut(name);
    g_unsetenv(name);
  }
}

}  // namespace

CefRefPtr<Browser> FindBrowser(WebKitWebView* view) {
  // The engine keeps only browsers of its own.
  for (const auto& [id, b] : Instance().browsers())
    if (auto* browser = static_cast<Browser*>(b.get()); browser->view() == view) return browser;
  return nullptr;
}

}  // namespace webkit

}  // namespace cef

extern "C" const cef::internal::EngineModule* kivo_engine_module() {
  static const cef::internal::EngineModule module{
      cef::internal::kEngineModuleVersion,
      sizeof(cef::internal::EngineModule),
      []() -> cef::internal::Engine& { return cef::webkit::Instance(); },
      [] {
        return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
               std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
      },
      [] { return cef::internal::LibraryOf(reinterpret_cast<const void*>(&webkit_web_view_new)); },
      [] { return std::string(); },
      cef::webkit::PrepareEnvironment,
  };
  return &module;
}
