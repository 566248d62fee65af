#include "cef/webkit/webkit_browser.h"

#include <memory>
#include <optional>
#include <utility>

#include "cef/runtime/internal.h"
#include "d3d/software.h"
#include "pkg/base/frame_trace.h"

namespace cef::webkit {

using internal::Union;

namespace {

// A move of the view whose script is running in the page.
struct Move {
  CefRefPtr<Browser> browser;
  int number;
};

// A page message's members, read from its script value.
class Fields final : public internal::PageFields {
 public:
  explicit Fields(JSCValue* message) : message_(message) {}
  std::string Text(const char* key) const override {
    JSCValue* v = Member(key);
    std::string out;
    if (v && jsc_value_is_string(v)) {
      char* text = jsc_value_to_string(v);
      out = text;
      g_free(text);
    }
    if (v) g_object_unref(v);
    return out;
  }
  double Number(const char* key) const override {
    JSCValue* v = Member(key);
    const double d = v && jsc_value_is_number(v) ? jsc_value_to_double(v) : 0;
    if (v) g_object_unref(v);
    return d;
  }
  bool Flag(const char* key) const override {
    JSCValue* v = Member(key);
    const bool on = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
    if (v) g_object_unref(v);
    return on;
  }

 private:
  // The member, or null when it has none.
  JSCValue* Member(const char* key) const {
    return jsc_value_object_has_property(message_, key) ? jsc_value_object_get_property(message_, key) : nullptr;
  }
  JSCValue* message_;
};

guint ButtonState(std::uint32_t modifiers) { return (modifiers & EVENTFLAG_LEFT_MOUSE_BUTTON) ? GDK_BUTTON1_MASK : 0; }

cef_termination_status_t StatusOf(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return TS_PROCESS_CRASHED;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return TS_PROCESS_OOM;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return TS_PROCESS_WAS_KILLED;
  }
  return TS_ABNORMAL_TERMINATION;
}

const char* TextOf(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "web process crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "web process exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "web process terminated";
  }
  return "web process ended";
}

}  // namespace

// A snapshot on its way: what it will show and what had changed when it was
// asked for.
struct Browser::Shot {
  CefRefPtr<Browser> browser;
  int move;
  CefRect area;
  CefRect damage;
  std::int64_t damageAt;
};

// GTK's frame clock paces the view's drawing, so the frame rate setting is
// met without a timer of ours.
Browser::Browser(internal::LoopEngine& engine, int id, CefRefPtr<CefClient> client, const CefWindowInfo& info)
    : internal::Browser(engine, id, client, info,
                        Ops({internal::PageOp::kQuery, internal::PageOp::kCancel, internal::PageOp::kConsole,
                             internal::PageOp::kDocument, internal::PageOp::kBlocked, internal::PageOp::kArea})) {}

void Browser::Create(const BrowserOptions& options, const std::string& url) {
  app_ = options.app;
  url_ = url;
  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, (std::string("script-message-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content_, kMessageHandler);
  WebKitUserScript* script = webkit_user_script_new(PageScript(secret()).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // The document scrolls under a view smaller than the page: no scrollbar
  // may be drawn over it.
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
      ":root { scrollbar-width: none !important; } ::-webkit-scrollbar { display: none !important; }",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content_, sheet);
  webkit_user_style_sheet_unref(sheet);

  WebKitSettings* settings = webkit_settings_new();
  // Composited, frames are whole and replace the last, but on software GL
  // compositing the whole view costs more than all else; unaccelerated, only
  // what changed is painted, and frames are the view's snapshots.
  webkit_settings_set_hardware_acceleration_policy(settings, options.accelerated
                                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // WebKit keeps to unaccelerated drawing where it has no usable GL or the
  // user turned compositing off (WEBKIT_DISABLE_COMPOSITING_MODE).
  snapshots_ = webkit_settings_get_hardware_acceleration_policy(settings) != WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  webkit_settings_set_enable_developer_extras(settings, options.developerExtras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", options.context, "user-content-manager",
                                       content_, "settings", settings, "default-content-security-policy",
                                       options.contentSecurityPolicy.c_str(), nullptr));
  g_object_unref(settings);
  const GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &transparent);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnTerminated), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(OnPermission), this);

  cancel_ = g_cancellable_new();

  window_ = gtk_offscreen_window_new();
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
    gtk_widget_set_visual(window_, rgba);
  // The theme's window background would lie under every translucent pixel.
  gtk_widget_set_app_paintable(window_, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "damage-event", G_CALLBACK(OnDamage), this);
  gtk_widget_realize(window_);
  g_signal_connect(gtk_widget_get_window(window_), "create-surface", G_CALLBACK(OnCreateSurface), nullptr);
  Resize();
  gtk_widget_show_all(window_);
  if (Opened()) webkit_web_view_load_uri(view_, url.c_str());
}

void Browser::DestroyView() {
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  if (take_ != 0) {
    g_source_remove(std::exchange(take_, 0));
    Release();
  }
  g_cancellable_cancel(cancel_);
  g_clear_object(&cancel_);
  gtk_widget_destroy(window_);
  g_object_unref(content_);
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
  if (frame_) cairo_surface_destroy(std::exchange(frame_, nullptr));
}

void Browser::LoadPage(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

void Browser::DocumentRuns(const std::string& url, const std::string& key) { (void)DocumentShown(url, key); }

void Browser::SizeView(int w, int h) {
  gtk_widget_set_size_request(window_, w, h);
  // The window's surface is made anew at the size and painted: its damage
  // brings the frame.
  gtk_window_resize(GTK_WINDOW(window_), w, h);
}

void Browser::ShowView() { Damaged({0, 0, width_, height_}); }

void Browser::PlaceView(const CefRect& area) {
  // The page-sized window gives the view what its margins leave: the area.
  GtkWidget* view = GTK_WIDGET(view_);
  gtk_widget_set_margin_start(view, area.x);
  gtk_widget_set_margin_top(view, area.y);
  gtk_widget_set_margin_end(view, width_ - area.x - area.width);
  gtk_widget_set_margin_bottom(view, height_ - area.y - area.height);
  gtk_widget_set_size_request(view, area.width, area.height);
}

void Browser::MoveView(const CefRect& area, int number) {
  // What the view left is cleared: the next frame is the whole page.
  damage_ = Union(damage_, {0, 0, width_, height_});
  auto* move = new Move{this, number};
  const std::string script = std::string("await ") + kScrollFunction + "(" + std::to_string(area.x) + ", " +
                             std::to_string(area.y) + ", " + std::to_string(area.width) + ", " +
                             std::to_string(area.height) + ");";
  webkit_web_view_call_async_javascript_function(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                 nullptr, nullptr, cancel_, OnCovered, move);
}

void Browser::OnCovered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Move> move(static_cast<Move*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  g_clear_error(&error);
  Browser& b = *move->browser;
  if (b.closed_ || !b.area_.Drawn(move->number)) return;
  // The view draws its newest frame again, which brings the held damage.
  gtk_widget_queue_draw(GTK_WIDGET(b.view_));
}

void Browser::Damaged(const CefRect& area) {
  if (damageAt_ == 0) damageAt_ = kivo::base::trace::Now();
  damage_ = Union(damage_, area);
  if (closed_ || hidden_ || take_ != 0) return;
  // After the view's drawing and the damage it reports in this turn: one
  // frame for all of them.
  AddRef();
  take_ = g_idle_add_full(GDK_PRIORITY_REDRAW + 10, OnTake, this, nullptr);
}

gboolean Browser::OnTake(gpointer self) {
  auto* b = static_cast<Browser*>(self);
  b->take_ = 0;
  if (!b->closed_ && !b->hidden_) b->Take();
  b->Release();
  return G_SOURCE_REMOVE;
}

void Browser::Take() {
  if (area_.holding()) return;
  if (snapshots_) return Shoot();
  if (cairo_surface_t* surface = gtk_offscreen_window_get_surface(GTK_OFFSCREEN_WINDOW(window_))) {
    kivo::base::trace::Begin(std::exchange(damageAt_, 0));
    Deliver(surface, std::exchange(damage_, CefRect{}), area_.rect());
  }
  Taken();
}

void Browser::Shoot() {
  if (shooting_) {
    again_ = true;
    return;
  }
  shooting_ = true;
  again_ = false;
  auto* shot =
      new Shot{this, area_.move(), area_.rect(), std::exchange(damage_, CefRect{}), std::exchange(damageAt_, 0)};
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                               cancel_, OnShot, shot);
}

void Browser::OnShot(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
  GError* error = nullptr;
  cairo_surface_t* snapshot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  g_clear_error(&error);
  Browser& b = *shot->browser;
  b.shooting_ = false;
  // One drawn before the view's latest move, or while it was hidden, is not
  // shown; what it would have shown is damage still.
  const bool stale = b.closed_ || b.hidden_ || b.area_.holding() || shot->move != b.area_.move();
  if (!stale && snapshot) {
    b.Shown(snapshot, *shot);
    b.Taken();
  } else if (!b.closed_) {
    b.damage_ = Union(b.damage_, shot->damage);
    if (b.damageAt_ == 0) b.damageAt_ = shot->damageAt;
  }
  if (snapshot) cairo_surface_destroy(snapshot);
  // A failed snapshot (the web process gone) is not asked for again: its
  // reload brings damage of its own.
  if (!b.closed_ && !b.hidden_ && !b.area_.holding() && std::exchange(b.again_, false) && snapshot) b.Shoot();
}

void Browser::Shown(cairo_surface_t* snapshot, const Shot& shot) {
  if (!frame_ || cairo_image_surface_get_width(frame_) != width_ || cairo_image_surface_get_height(frame_) != height_) {
    if (frame_) cairo_surface_destroy(frame_);
    frame_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
    framed_ = {};
  }
  cairo_t* cr = cairo_create(frame_);
  // The web process paints the snapshot with what it has by then, which may
  // be newer than the damage that asked for it: all of it may have changed,
  // and all of the page where the view left.
  CefRect changed = shot.area;
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (shot.area != framed_) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    framed_ = shot.area;
    changed = {0, 0, width_, height_};
  }
  cairo_rectangle(cr, shot.area.x, shot.area.y, shot.area.width, shot.area.height);
  cairo_set_source_surface(cr, snapshot, shot.area.x, shot.area.y);
  cairo_fill(cr);
  cairo_destroy(cr);
  kivo::base::trace::Begin(shot.damageAt);
  Deliver(frame_, changed, shot.area);
}

void Browser::Deliver(cairo_surface_t* surface, const CefRect& damage, const CefRect& area) {
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32)
    return;
  cairo_surface_flush(surface);
  // Cairo's ARGB32 is premultiplied BGRA in memory; rows of a width this
  // format takes are packed (w × 4 bytes), as a paint's buffer is.
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  if (cairo_image_surface_get_stride(surface) != w * 4) return;
  internal::Browser::Deliver(cairo_image_surface_get_data(surface), w, h, damage, area);
}

void Browser::RunInPage(const std::string& script) {
  if (closed_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Browser::SendPointer(const Pointer& p) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view_));
  if (!target) return;
  const GdkEventType type = p.kind == Pointer::Kind::kMove    ? GDK_MOTION_NOTIFY
                            : p.kind == Pointer::Kind::kLeave ? GDK_LEAVE_NOTIFY
                            : p.kind == Pointer::Kind::kPress ? GDK_BUTTON_PRESS
                                                              : GDK_BUTTON_RELEASE;
  const guint button = p.button == MBT_LEFT ? 1 : p.button == MBT_MIDDLE ? 2 : 3;
  GdkEvent* event = gdk_event_new(type);
  const double x = p.x, y = p.y;
  const auto state = static_cast<GdkModifierType>(ButtonState(p.modifiers));
  if (type == GDK_MOTION_NOTIFY) {
    event->motion.window = GDK_WINDOW(g_object_ref(target));
    event->motion.x = x;
    event->motion.y = y;
    event->motion.state = state;
  } else if (type == GDK_LEAVE_NOTIFY) {
    event->crossing.window = GDK_WINDOW(g_object_ref(target));
    event->crossing.x = x;
    event->crossing.y = y;
    event->crossing.mode = GDK_CROSSING_NORMAL;
    event->crossing.state = state;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.x = x;
    event->button.y = y;
    event->button.button = button;
    event->button.state = state;
  }
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target))));
  gtk_widget_event(GTK_WIDGET(view_), event);
  gdk_event_free(event);
}

gboolean Browser::OnDamage(GtkWidget*, GdkEventExpose* event, gpointer self) {
  auto* b = static_cast<Browser*>(self);
  if (!b->closed_) b->Damaged({event->area.x, event->area.y, event->area.width, event->area.height});
  return TRUE;
}

// The offscreen window draws into memory of this process, not into a
// pixmap on the display.
cairo_surface_t* Browser::OnCreateSurface(GdkWindow*, gint width, gint height, gpointer) {
  return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, width), std::max(1, height));
}

gboolean Browser::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
  auto* b = static_cast<Browser*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool gesture = webkit_navigation_action_is_user_gesture(action);
  // A new window never opens; the client hears of it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) b->Popup(uri, gesture);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      b->AllowNavigation(uri, gesture, webkit_navigation_action_is_redirect(action)))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Browser::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* b = static_cast<Browser*>(self);
  const char* uri = webkit_web_view_get_uri(b->view_);
  b->Navigated(uri ? uri : "");
  b->NewDocument(uri ? uri : "");
}

void Browser::OnTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  static_cast<Browser*>(self)->Terminated(StatusOf(reason), 0, TextOf(reason));
}

GtkWidget* Browser::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  static_cast<Browser*>(self)->Popup(uri ? uri : "", webkit_navigation_action_is_user_gesture(action));
  return nullptr;  // a windowless browser never opens another window
}

gboolean Browser::OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void Browser::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (jsc_value_is_object(message)) static_cast<Browser*>(self)->Dispatch(internal::ParsePageMessage(Fields(message)));
}

}  // namespace cef::webkit
