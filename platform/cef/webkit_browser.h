// One windowless browser on WebKitGTK: an offscreen web view at the client's
// view size with a transparent background. Frames are the offscreen window's
// own surface, which the view paints into: the damage it reports is gathered
// and the surface handed on once the main loop's current turn is done, so a
// frame's several damaged areas make one paint and none is lost while the
// view is hidden. The window is the page's size; the view inside it covers
// only the part the page says it draws in (all of it until it says), as
// WebKit composites the whole view at every frame whatever changed, and its
// document is scrolled so that each pixel lies at its page coordinates.
// Unaccelerated, WebKit's backing store blends each update over the last, so
// there each frame is the view's snapshot instead (the web process paints
// it anew on a clear background), put at the view's place in a page-sized
// surface of the browser's own. Frames reach the client with the damaged
// rectangle as the surface's pixels (no copy) or, with shared textures
// enabled, as shared texture handles.
// Lives on the UI thread; the host calls post their work there.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cef/browser.h"
#include "cef/drawn_area.h"
#include "cef/page_router.h"
#include "cef/webkit.h"

namespace cef::webkit {

using internal::PageContext;

struct BrowserOptions {
  WebKitWebContext* context = nullptr;
  std::string contentSecurityPolicy;
  bool developerExtras = false;
  bool accelerated = true;  // composited with acceleration, where WebKit can
  CefRefPtr<CefApp> app;
};

class Browser final : public internal::Browser {
 public:
  Browser(internal::LoopEngine& engine, int id, CefRefPtr<CefClient> client, const CefWindowInfo& info);

  // CefBrowserHost
  void WasResized() override;
  void WasHidden(bool hidden) override;
  void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) override;
  void SendMouseClickEvent(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouseUp,
                           int clickCount) override;

  // UI thread.
  void Create(const BrowserOptions& options, const std::string& url);
  WebKitWebView* view() const { return view_; }

 private:
  struct Shot;

  static gboolean OnDamage(GtkWidget*, GdkEventExpose* event, gpointer self);
  static cairo_surface_t* OnCreateSurface(GdkWindow*, gint width, gint height, gpointer);
  static gboolean OnTake(gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void OnTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest*, gpointer);
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);

  void ReloadPage() override;
  void LoadPage(const std::string& url) override;
  void DestroyView() override;
  void NewContext();
  void Resize();
  // Puts the view over `area` of the page: frames wait until the document's
  // scroll and the view's place agree again.
  void Cover(const CefRect& area);
  static void OnCovered(GObject* view, GAsyncResult* result, gpointer move);
  void Damaged(const CefRect& area);
  void Take();
  // After a frame was handed on: the area named meanwhile is next.
  void Taken();
  // Asks the web process for the view's snapshot; one at a time.
  void Shoot();
  static void OnShot(GObject* view, GAsyncResult* result, gpointer shot);
  void Shown(cairo_surface_t* snapshot, const Shot& shot);
  void Deliver(cairo_surface_t* surface, const CefRect& damage);
  void PageMessage(JSCValue* message);
  // The router's answers, run in the page's main world.
  void RunInPage(const std::string& script) override;
  void SendMouse(GdkEventType type, const CefMouseEvent& event, guint button);

  const bool sharedTextures_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool hidden_ = false;
  guint take_ = 0;              // the pending hand-on's source
  CefRect damage_{};            // painted since the last frame was handed on
  std::int64_t damageAt_ = 0;   // when damage_ began, for the frame trace
  int width_ = 1, height_ = 1;  // the page's size
  internal::DrawnArea area_;    // the part of the page the view covers
  GCancellable* cancel_ = nullptr;
  bool snapshots_ = false;            // frames are the view's snapshots
  bool shooting_ = false;             // one is on its way
  bool again_ = false;                // damage came after it was asked for
  cairo_surface_t* frame_ = nullptr;  // the page's size: snapshots put in place
  CefRect framed_{};                  // where the last one lies in it
  std::vector<d3d::HANDLE> textures_;
  int textureWidth_ = 0, textureHeight_ = 0;
  std::size_t nextTexture_ = 0;
  IMPLEMENT_REFCOUNTING(Browser);
};

}  // namespace cef::webkit
