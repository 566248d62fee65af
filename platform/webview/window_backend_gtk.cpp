// The window backend on GTK 3 and WebKitGTK: pages load from the "kivo"
// scheme (kivo://app/...), which the asset handler answers; calls come in as
// script messages and are answered, like events, by running the runtime's
// hooks in the page. All GTK work happens on the UI thread.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "webview/core.h"
#include "webview/runtime_script.h"
#include "webview/window_backend.h"

namespace kivo::webview {

namespace {

// WebKit gets the name through data(), so it must stay a null-terminated literal.
constexpr std::string_view kScheme = "kivo";
constexpr std::string_view kOrigin = "kivo://app";

class GtkApp;

// A callback run once on the GTK main loop.
gboolean RunIdle(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  // Post gave the function away to this call. With any return value but G_SOURCE_REMOVE the source
  // would fire again, after the delete.
  delete fn;
  return G_SOURCE_REMOVE;
}

// May be called from any thread. Functions posted in turn run in turn, since idle sources of equal
// priority keep their order, but not before a main loop runs, so whatever they capture must live
// until then.
void Post(std::function<void()> fn) { g_idle_add(RunIdle, new std::function<void()>(std::move(fn))); }

std::string Script(std::string_view hook, const std::string& args) { return "window." + std::string(hook) + args; }

// model_ changes at once on the caller's thread, so State answers without waiting, while the GTK
// window follows in a posted function. That function captures a bare this, which holds because
// GtkApp keeps the window object even after it is closed.
class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkApp& app, std::uint32_t id, const WindowOptions& options);
  std::uint32_t Id() const override { return model_.Id(); }
  void Show() override;
  void Hide() override;
  void Restore() override;
  void Focus() override;
  void Close() override;
  void OnClosing(std::function<bool()> hook) override { model_.OnClosing(std::move(hook)); }
  WindowState State() const override { return model_.State(); }
  bool Focused() const override { return model_.Focused(); }
  void Minimise() override;
  void Maximise() override;
  void Fullscreen() override;

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }

 private:
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);

  GtkApp& app_;
  WindowModel model_;
  // Owned by GTK, as toplevels are, until gtk_widget_destroy; after that the pointer no longer
  // holds, and HasWindow is the way to tell.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// SetMenu and SetIcon may come in either order: both post work that goes through MakeIndicator,
// which creates the indicator only once.
class GtkTray final : public Tray {
 public:
  GtkTray(std::string id, std::filesystem::path icon_dir) : id_(std::move(id)), icon_dir_(std::move(icon_dir)) {}
  // The icon's file goes with the tray: each start writes its own.
  ~GtkTray() override {
    if (!icon_file_.empty()) ::unlink(icon_file_.c_str());
  }
  void SetMenu(std::vector<TrayItem> items) override;
  void SetIcon(std::string light_png, std::string dark_png) override;
  bool Activate(std::string_view label) override { return model_.Activate(label); }

 private:
  // On the UI thread.
  void Build(const std::vector<TrayItem>& items);
  void MakeIndicator();

  std::string id_;
  std::filesystem::path icon_dir_;
  std::filesystem::path icon_file_;  // written by SetIcon
  TrayModel model_;
  AppIndicator* indicator_ = nullptr;
};

class GtkApp final : public App {
 public:
  explicit GtkApp(AppOptions options) : options_(std::move(options)) {}
  ~GtkApp() override = default;

  // Must run on the thread that will later call gtk_main, since it records that thread as the UI
  // thread. Services are added first, so a failed Add ends the start before the single-instance
  // claim is made. The scheme is registered before a window can exist to load from it.
  Result<void> Start() {
    for (const Service& service : options_.services) {
      if (auto added = bridge_.Add(service); !added) return added;
    }
    if (auto added = bridge_.Add(RuntimeService(*this)); !added) return added;
    // The program's own callback runs later, on the UI thread: it can't say what it did.
    auto instance = StartSingleInstance(options_, [this](SecondInstanceData data) {
      auto callback = options_.single_instance->on_second_instance;
      if (callback) Dispatch([callback, data = std::move(data)] { callback(data); });
      return HandOver::kUnanswered;
    });
    if (!instance) return Fail(std::move(instance.error()));
    instance_ = std::move(*instance);
    ui_thread_ = std::this_thread::get_id();
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, kScheme.data(), &GtkApp::OnScheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
    return {};
  }

  Window& NewWindow(WindowOptions options) override {
    std::uint32_t id;
    {
      // The lock is let go before OnUi: the window's constructor calls Opened, which takes mu_
      // itself, so holding it while waiting for the UI thread would block both.
      std::lock_guard lock(mu_);
      id = next_window_++;
    }
    auto window = OnUi<GtkWindowImpl*>([&] { return new GtkWindowImpl(*this, id, options); });
    std::lock_guard lock(mu_);
    windows_[id].reset(window);
    return *window;
  }

  bool HasWindow(std::uint32_t id) const override {
    std::lock_guard lock(mu_);
    return open_.contains(id);
  }

  Tray& NewTray() override {
    std::lock_guard lock(mu_);
    // Without a private folder for its file the icon stays the default one:
    // a shared folder such as /tmp could hand the write to another user's link.
    auto folder = RuntimeFolder();
    // Names both the indicator and the icon's file; with neither id set the file is
    // "kivo-tray.png".
    std::string id = !options_.id.empty()       ? options_.id
                     : options_.single_instance ? options_.single_instance->unique_id
                                                : "kivo";
    trays_.push_back(std::make_unique<GtkTray>(std::move(id), folder ? *folder : std::filesystem::path()));
    return *trays_.back();
  }

  void OnStarted(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    started_.push_back(std::move(handler));
  }

  Result<void> Run() override {
    std::vector<std::function<void()>> started;
    {
      std::lock_guard lock(mu_);
      // Handlers run in the order they were added, once gtk_main turns. OnStarted belongs before
      // Run, as this list is taken only once.
      started.swap(started_);
    }
    for (auto& handler : started) Post(handler);
    gtk_main();
    return {};
  }

  void DestroySync() override {
    // A posted Destroy could not run while the UI thread waited for it, so there it is called
    // directly. From another thread the captures by reference hold because wait keeps this frame
    // alive; that needs a running main loop.
    if (OnUiThread()) return Destroy();
    std::promise<void> done;
    auto finished = done.get_future();
    Post([&] {
      Destroy();
      done.set_value();
    });
    finished.wait();
  }

  void Dispatch(std::function<void()> fn) override { Post(std::move(fn)); }

  void Emit(std::string_view event, const nlohmann::ordered_json& args) override {
    // Emit("ping", [5]) runs window.__kivoEvent({"event":"ping","args":[5]}). Arguments that are
    // not an array, such as a bare 5, are replaced by an empty array, not wrapped in one.
    nlohmann::ordered_json message = {{"event", event},
                                      {"args", args.is_array() ? args : nlohmann::ordered_json::array()}};
    std::string script = Script("__kivoEvent", "(" + base::DumpJson(message) + ")");
    // The script is finished before posting, so args need not outlive the call. The views are
    // listed on the UI thread, where no window can be destroyed between listing and use.
    Post([this, script] {
      for (WebKitWebView* view : Views()) Evaluate(view, script);
    });
  }

  Result<void> SetClipboardText(std::string text) override {
    return OnUi<Result<void>>([&]() -> Result<void> {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
      return {};
    });
  }

  Result<std::string> ClipboardText() const override {
    return OnUi<Result<std::string>>([]() -> Result<std::string> {
      // GTK runs its main loop inside this call while it waits, so other posted work can run in
      // the middle. Null means there is no text and becomes an empty string, not an error.
      gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      if (text == nullptr) return std::string();
      std::string out(text);
      g_free(text);
      return out;
    });
  }

  Result<std::string> OpenFile(const OpenFileOptions& options) override {
    return OnUi<Result<std::string>>([&]() -> Result<std::string> {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.empty() ? "Open" : options.title.c_str(), nullptr,
                                                      GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                      "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      for (const FileFilter& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
      }
      gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
      // Holds for Cancel and for closing the dialog alike: whatever is not GTK_RESPONSE_ACCEPT
      // leaves kCancelled. An accepted choice with no local path gives null and a different error.
      Result<std::string> chosen = Fail(Error(kCancelled));
      if (answer == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        chosen = name != nullptr ? Result<std::string>(std::string(name)) : Fail("no file was chosen");
        g_free(name);
      }
      gtk_widget_destroy(dialog);
      return chosen;
    });
  }

  Result<void> OpenURL(std::string_view url) override {
    if (auto checked = CheckWebURL(url); !checked) return checked;
    if (!options_.open_url) return Fail("no browser to open the address in");
    return options_.open_url(url);
  }

  WebKitWebContext* context() const { return context_; }
  void Opened(std::uint32_t id) {
    std::lock_guard lock(mu_);
    open_.insert(id);
  }
  void Gone(std::uint32_t id) {
    // Can come twice for one window, from the model on closing and from the "destroy" signal;
    // erasing a missing id does nothing.
    std::lock_guard lock(mu_);
    open_.erase(id);
  }

  // A script message from a page: {"serial","id","args"}; the answer goes
  // back through window.__kivoAnswer.
  void OnMessage(WebKitWebView* view, std::string text) {
    auto parsed = base::ParseJson(text);
    // Read here only to label the answer; bridge_.Call gets the whole text. A missing or negative
    // serial becomes 0.
    std::uint64_t serial =
        parsed && parsed->is_object() && parsed->contains("serial") && (*parsed)["serial"].is_number_unsigned()
            ? (*parsed)["serial"].get<std::uint64_t>()
            : 0;
    // The window may be closed while the call runs. This reference keeps view valid until the
    // answer is evaluated, and is dropped on the UI thread by the posted function, or below when
    // no task started.
    g_object_ref(view);
    bool started = calls_.Start([this, view, serial, text = std::move(text)](const Context&) {
      std::string answer = bridge_.Call(text);
      std::string script = Script("__kivoAnswer", "(" + std::to_string(serial) + "," + answer + ")");
      Post([this, view, script] {
        Evaluate(view, script);
        g_object_unref(view);
      });
    });
    // With no task to do it, the reference is dropped here. The page still gets an answer under
    // its serial, so its call does not stay pending.
    if (!started) {
      Evaluate(view, Script("__kivoAnswer", "(" + std::to_string(serial) + R"(,{"error":"too many calls at once"}))"));
      g_object_unref(view);
    }
  }

  const AppOptions& options() const { return options_; }

 private:
  bool OnUiThread() const { return std::this_thread::get_id() == ui_thread_; }

  // A direct call on the UI thread avoids waiting for itself. From another thread the caller
  // blocks until the main loop gets to fn, so fn may capture locals by reference. Don't hold mu_
  // here if fn can reach Opened or Gone.
  template <class T>
  T OnUi(const std::function<T()>& fn) const {
    if (OnUiThread()) return fn();
    std::promise<T> result;
    auto future = result.get_future();
    Post([&] { result.set_value(fn()); });
    return future.get();
  }

  std::vector<WebKitWebView*> Views() {
    std::lock_guard lock(mu_);
    std::vector<WebKitWebView*> views;
    for (auto& [id, window] : windows_) {
      // Closed windows stay in windows_, so open_ decides whose view may still be used.
      if (open_.contains(id)) views.push_back(window->view());
    }
    return views;
  }

  static void Evaluate(WebKitWebView* view, const std::string& script) {
    // The null world name selects the page's own script world, where the runtime's hooks are. With
    // no callback, the script's result and errors are dropped.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void Destroy() {
    if (destroying_) return;
    // Set before on_shutdown runs, so that a DestroySync from inside it returns at once instead of
    // starting over.
    destroying_ = true;
    if (options_.on_shutdown) options_.on_shutdown();
    for (auto& [id, window] : windows_) {
      // Closed windows are skipped, as their widget pointer no longer holds. mu_ is not kept
      // across the loop: gtk_widget_destroy fires the "destroy" handler, which takes it in Gone.
      if (HasWindow(id)) gtk_widget_destroy(window->widget());
    }
    gtk_main_quit();
  }

  static void OnScheme(WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->Serve(request); }

  void Serve(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    localserver::Response response;
    if (!uri.starts_with(std::string(kOrigin) + "/")) {
      response = localserver::Response::Text(404, "404 page not found\n");
    } else {
      localserver::Request r;
      const char* method = webkit_uri_scheme_request_get_http_method(request);
      r.method = method != nullptr ? method : "GET";
      r.target = uri.substr(kOrigin.size());
      std::size_t q = r.target.find('?');
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) r.query = r.target.substr(q + 1);
      // Answered ahead of the asset handler, so a program's assets cannot replace the runtime
      // script.
      if (r.path == kRuntimePath) {
        response = localserver::Response::Text(200, std::string(RuntimeScript()));
        response.headers = {{"Content-Type", "text/javascript; charset=utf-8"}};
      } else if (options_.assets) {
        response = options_.assets(r);
      } else {
        response = localserver::Response::Text(404, "404 page not found\n");
      }
    }
    Answer(request, std::move(response));
  }

  // A redirect becomes a page that moves on, since a scheme answer is not followed.
  static void Answer(WebKitURISchemeRequest* request, localserver::Response response) {
    std::string type = "text/plain";
    for (const auto& [name, value] : response.headers) {
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) type = value;
      if (response.status / 100 == 3 && g_ascii_strcasecmp(name.c_str(), "Location") == 0) {
        // A 302 to "/home" becomes a 200 page that runs location.replace("/home"), which keeps the
        // redirecting address out of the history. DumpJson supplies the quotes and escapes. With
        // the status now 200, a later Location header no longer matches.
        response.body =
            "<!doctype html><script>location.replace(" + base::DumpJson(nlohmann::json(value)) + ")</script>";
        response.status = 200;
        type = "text/html";
      }
    }
    // Copies the body, so WebKit can go on reading after response is gone.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    // WebKit wants the bare type: "text/javascript; charset=utf-8" is cut to "text/javascript".
    // With no semicolon find gives npos and the whole value is kept.
    std::string mime = type.substr(0, type.find(';'));
    webkit_uri_scheme_response_set_content_type(answer, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  AppOptions options_;
  Bridge bridge_;
  std::unique_ptr<SingleInstance> instance_;
  std::thread::id ui_thread_;
  WebKitWebContext* context_ = nullptr;
  bool destroying_ = false;

  // Guards the containers and the counter below. Opened and Gone take it from inside GTK work, so
  // it must not be held across OnUi or while a window is created or destroyed.
  mutable base::Mutex mu_;
  std::map<std::uint32_t, std::unique_ptr<GtkWindowImpl>> windows_;
  // Ids whose window may still be used. An id leaves as soon as closing is agreed, before the
  // widget is destroyed.
  std::set<std::uint32_t> open_;
  std::uint32_t next_window_ = 1;
  std::vector<std::unique_ptr<GtkTray>> trays_;
  std::vector<std::function<void()>> started_;
  // Declared last and so destroyed first, ahead of the bridge_ its tasks call.
  base::TaskGroup calls_{kMaxCalls};
};

// The signal names only the content manager, so data brings the app and the view. Messages that
// are not strings are dropped without an answer.
void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<std::pair<GtkApp*, WebKitWebView*>*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  window->first->OnMessage(window->second, text);
  g_free(text);
}

// Only the program's own pages load in its windows.
gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && std::string_view(uri).starts_with(std::string(kOrigin) + "/")) return FALSE;
  // Reached for a null address too. Ignoring the decision cancels the navigation, and TRUE keeps
  // the default handler from deciding again.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Runs on the UI thread, through NewWindow. The order matters: the view takes its content manager
// at construction, so content and link come first; the message and policy handlers are connected
// before loading starts, so the first page is covered; Opened waits until both pointers can be
// used.
GtkWindowImpl::GtkWindowImpl(GtkApp& app, std::uint32_t id, const WindowOptions& options)
    : app_(app), model_(id, [&app](std::uint32_t gone) { app.Gone(gone); }) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* link = new std::pair<GtkApp*, WebKitWebView*>(&app, nullptr);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context(), "user-content-manager", content, nullptr));
  link->second = view_;
  // The closure owns link and deletes it when the handler goes, at the latest with content.
  g_signal_connect_data(
      content, "script-message-received::kivo", G_CALLBACK(OnScriptMessage), link,
      [](gpointer data, GClosure*) { delete static_cast<std::pair<GtkApp*, WebKitWebView*>*>(data); },
      GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, "kivo");
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnPolicy), nullptr);
  GdkRGBA background{options.background.red / 255.0, options.background.green / 255.0, options.background.blue / 255.0,
                     options.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &background);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry limits{};
    limits.min_width = options.min_width;
    limits.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::OnDelete), this);
  // Covers destruction by routes other than Close, such as Destroy, so HasWindow turns false there
  // too.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* w = static_cast<GtkWindowImpl*>(self);
                     w->app_.Gone(w->Id());
                   }),
                   this);
  std::string url = std::string(kOrigin) + (options.url.starts_with('/') ? options.url : "/" + options.url);
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show_all(window_);
  app_.Opened(id);
  g_object_unref(content);
}

gboolean GtkWindowImpl::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->Close();
  // TRUE stops GTK from destroying the window itself; Close does that if the closing hook agrees.
  return TRUE;
}

void GtkWindowImpl::Show() {
  model_.Show();
  Post([this] {
    // Asked when the posted function runs, not when Show is called, since the window may be closed
    // in between.
    if (app_.HasWindow(Id())) gtk_window_present(GTK_WINDOW(window_));
  });
}

void GtkWindowImpl::Hide() {
  model_.Hide();
  Post([this] {
    if (app_.HasWindow(Id())) gtk_widget_hide(window_);
  });
}

void GtkWindowImpl::Restore() {
  if (model_.State() == WindowState::kHidden) return;
  model_.Restore();
  Post([this] {
    if (!app_.HasWindow(Id())) return;
    // All three are undone without asking which applies; each does nothing for a window not in
    // that state.
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_unmaximize(GTK_WINDOW(window_));
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  });
}

void GtkWindowImpl::Focus() {
  model_.Focus();
  Post([this] {
    // gtk_window_present would also bring up a hidden window, so the state is checked too.
    if (app_.HasWindow(Id()) && model_.State() != WindowState::kHidden) gtk_window_present(GTK_WINDOW(window_));
  });
}

void GtkWindowImpl::Close() {
  std::uint32_t id = Id();
  model_.Close();
  // The closing hook may have refused. HasWindow tells the outcome: it is false once the model has
  // called Gone, and then the widget is destroyed on the UI thread. A refusal leaves the window
  // open.
  if (!app_.HasWindow(id)) {
    Post([this] { gtk_widget_destroy(window_); });
  }
}

void GtkWindowImpl::Minimise() {
  model_.Minimise();
  Post([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
}

void GtkWindowImpl::Maximise() {
  model_.Maximise();
  Post([this] { gtk_window_maximize(GTK_WINDOW(window_)); });
}

void GtkWindowImpl::Fullscreen() {
  model_.Fullscreen();
  Post([this] { gtk_window_fullscreen(GTK_WINDOW(window_)); });
}

void GtkTray::SetMenu(std::vector<TrayItem> items) {
  model_.SetMenu(items);
  Post([this, items = std::move(items)] { Build(items); });
}

void GtkTray::SetIcon(std::string light_png, std::string dark_png) {
  model_.SetIcon(light_png, dark_png);
  std::filesystem::path icon = icon_dir_ / (id_ + "-tray.png");
  // The empty check comes first: with no folder the path would be relative and the file would land
  // in the working directory. Either failure still yields a tray, with the default icon.
  if (icon_dir_.empty() || !base::WriteFileAtomic(icon, light_png, id_ + "-tray.png.new")) {
    Post([this] { MakeIndicator(); });
    return;
  }
  icon_file_ = icon;
  // The icon goes by its file's path, never by a theme path: with no tray
  // host the indicator falls back to a status icon, and that fallback reads
  // past the end of the icon search path whenever a theme path is set.
  Post([this, icon] {
    MakeIndicator();
    app_indicator_set_icon_full(indicator_, icon.c_str(), "Kivo");
  });
}

void GtkTray::MakeIndicator() {
  if (indicator_ != nullptr) return;
  indicator_ = app_indicator_new(id_.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // A new indicator starts passive, which tray hosts do not show.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void GtkTray::Build(const std::vector<TrayItem>& items) {
  MakeIndicator();
  GtkWidget* menu = gtk_menu_new();
  for (const TrayItem& entry : items) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
    // Each menu item owns its action, which goes with the item.
    g_signal_connect_data(
        item, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
        new std::function<void()>(entry.action),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
}

Result<std::unique_ptr<App>> NewGtkApp(AppOptions options) {
  // Reports a missing display by returning false, where gtk_init would end the program.
  if (!gtk_init_check(nullptr, nullptr)) return Fail("no display to open the window on");
  auto app = std::make_unique<GtkApp>(std::move(options));
  if (auto started = app->Start(); !started) return Fail(std::move(started.error()));
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace
}  // namespace kivo::webview

// C linkage keeps the name unmangled, so it equals kWindowModuleEntry and dlsym can find it.
extern "C" const kivo::webview::WindowModule* kivo_window_module() {
  // The size is taken as this module was compiled, for the loader to compare with its own. Being
  // static, the table stays valid while the module is loaded.
  static constexpr kivo::webview::WindowModule kModule{kivo::webview::kWindowModuleVersion,
                                                       sizeof(kivo::webview::AppOptions), kivo::webview::NewGtkApp};
  return &kModule;
}
