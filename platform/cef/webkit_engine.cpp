// The WebKitGTK runtime: a GTK thread as the UI thread, one ephemeral web
// context with the application's custom schemes served through the client's
// request hooks and the registered scheme handler factories.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cef/internal.h"
#include "cef/ui_thread.h"
#include "cef/webkit.h"
#include "cef/webkit_browser.h"

namespace cef {
namespace webkit {
namespace {

using internal::UiThread;

struct State {
  std::mutex mu;
  std::condition_variable loopEnded;
  bool running = false;
  bool stopping = false;
  bool ended = false;
  bool wakePending = false;
  std::deque<std::function<void()>> tasks;
  UiThread ui;  // started and joined by the caller of Start and Stop
  std::thread::id uiId;
  // UI thread only.
  GMainLoop* loop = nullptr;
  BrowserOptions options;
  std::map<int, CefRefPtr<Browser>> browsers;
  int nextId = 0;
};
State& S() {
  static State s;
  return s;
}

gboolean Drain(gpointer) {
  State& s = S();
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(s.mu);
      if (s.tasks.empty()) {
        s.wakePending = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(s.tasks.front());
      s.tasks.pop_front();
    }
    task();
  }
}

// Queues the task for the UI thread, in order; false once stopping began
// unless forced.
bool Post(std::function<void()> task, bool force = false) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.running || (s.stopping && !force)) return false;
  s.tasks.push_back(std::move(task));
  if (!s.wakePending) {
    s.wakePending = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, Drain, nullptr, nullptr);
  }
  return true;
}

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

void EndLoop() {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.ended = true;
  s.loopEnded.notify_all();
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

void RunUi(CefSettings settings, CefRefPtr<CefApp> app, std::shared_ptr<std::promise<bool>> started) {
  State& s = S();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    internal::ReportStartup(LOGSEVERITY_ERROR, std::string("GTK cannot open the display \"") +
                                                   (display ? display : "") + "\": WebKitGTK cannot start");
    started->set_value(false);
    return EndLoop();
  }
  std::string schemes;
  s.options.app = app;
  s.options.context = NewContext(internal::StartProcess("", app), schemes);
  s.options.contentSecurityPolicy = ContentSecurityPolicy(schemes);
  s.options.developerExtras = settings.remote_debugging_port > 0;
  const char* road = g_getenv(kRenderingVariable);
  s.options.accelerated = !road || std::string_view(road) != "software";
  s.loop = g_main_loop_new(nullptr, FALSE);
  bool stopped = false;
  {
    std::lock_guard lock(s.mu);
    s.running = true;
    s.uiId = std::this_thread::get_id();
    // A start that gave up waiting has already asked for the stop.
    stopped = s.stopping;
  }
  started->set_value(true);
  if (!stopped) g_main_loop_run(s.loop);
  g_main_loop_unref(s.loop);
  s.loop = nullptr;
  g_object_unref(s.options.context);
  s.options = {};
  app = nullptr;
  Settle();
  EndLoop();
}

class WebKitEngine final : public internal::Engine {
 public:
  bool Start(const CefSettings& settings, CefRefPtr<CefApp> app, int& exitCode) override {
    State& s = S();
    // GTK keeps to one thread for the life of the process: the engine runs once.
    if (s.ui.Started() || s.ended) {
      exitCode = 1;
      return false;
    }
    // The inspector's server has no authentication: only when asked for,
    // and only on loopback.
    if (settings.remote_debugging_port > 0)
      g_setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(settings.remote_debugging_port)).c_str(),
               TRUE);
    auto started = std::make_shared<std::promise<bool>>();
    std::future<bool> result = started->get_future();
    // Moved in: the thread's last hold on the app is RunUi's, let go before the loop ends.
    if (!s.ui.Start([settings, app, started]() mutable { RunUi(settings, std::move(app), std::move(started)); })) {
      exitCode = 1;
      return false;
    }
    if (result.wait_for(std::chrono::seconds(30)) == std::future_status::ready && result.get()) return true;
    exitCode = 1;
    Stop();
    return false;
  }

  void Stop() override {
    State& s = S();
    Post([] {
      for (auto& [id, b] : std::map<int, CefRefPtr<Browser>>(S().browsers)) b->Close();
      S().browsers.clear();
    });
    {
      std::lock_guard lock(s.mu);
      s.stopping = true;
    }
    Post([] { g_main_loop_quit(S().loop); }, true);
    {
      std::unique_lock lock(s.mu);
      if (s.ui.Started()) s.loopEnded.wait(lock, [&] { return s.ended; });
      s.running = false;
      s.tasks.clear();
    }
    // The thread's end tears down WebKit's run loop, which waits on WebKit's
    // own message threads; nothing of ours can end that wait, hence the bound.
    s.ui.Join(std::chrono::seconds(10));
  }

  bool PostUi(std::function<void()> task) override { return Post(std::move(task)); }
  bool OnUi() override { return std::this_thread::get_id() == S().uiId; }

  bool CreateBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client, const std::string& url,
                     const CefBrowserSettings& settings) override {
    return Post([info, client, url, settings] {
      State& s = S();
      const int id = ++s.nextId;
      CefRefPtr<Browser> b(new Browser(id, client, info, settings));
      s.browsers[id] = b;
      b->Create(s.options, url);
    });
  }

  // The renderer, network and GPU processes are WebKit's own; a process
  // started with a type runs the application's hooks and ends.
  int RunSubProcess(const std::string&, CefRefPtr<CefApp>) override { return 0; }
};

}  // namespace

CefRefPtr<Browser> FindBrowser(WebKitWebView* view) {
  for (auto& [id, b] : S().browsers)
    if (b->view() == view) return b;
  return nullptr;
}

void ForgetBrowser(int id) { S().browsers.erase(id); }

}  // namespace webkit

namespace internal {
Engine& WebKitEngine() {
  static webkit::WebKitEngine engine;
  return engine;
}

CefString WebKitVersion() {
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
         "." + std::to_string(webkit_get_micro_version());
}

CefString WebKitLibrary() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&webkit_web_view_new), &info) && info.dli_fname) return info.dli_fname;
  return {};
}
}  // namespace internal

}  // namespace cef
