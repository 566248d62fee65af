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

#include "cef/engine/browser.h"
#include "cef/webkit/webkit.h"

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

  void LoadPage(const std::string& url) override;
  // The commit opened the document's context: the page's word only shows
  // whether a navigation brought it.
  void DocumentRuns(const std::string& url, const std::string& key) override;
  void DestroyView() override;
  // The router's answers, run in the page's main world.
  void RunInPage(const std::string& script) override;
  // The window is the page's size; the view inside it, with margins around,
  // covers the area. A move waits for the page script's scroll.
  void SizeView(int width, int height) override;
  void PlaceView(const CefRect& area) override;
  void MoveView(const CefRect& area, int move) override;
  static void OnCovered(GObject* view, GAsyncResult* result, gpointer move);
  void ShowView() override;
  void SendPointer(const Pointer& pointer) override;
  void Damaged(const CefRect& area);
  void Take();
  // Asks the web process for the view's snapshot; one at a time.
  void Shoot();
  static void OnShot(GObject* view, GAsyncResult* result, gpointer shot);
  void Shown(cairo_surface_t* snapshot, const Shot& shot);
  // Hands the surface on, if it is a frame's: the part of it that changed,
  // clear outside `area`.
  void Deliver(cairo_surface_t* surface, const CefRect& damage, const CefRect& area);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  guint take_ = 0;             // the pending hand-on's source
  CefRect damage_{};           // painted since the last frame was handed on
  std::int64_t damageAt_ = 0;  // when damage_ began, for the frame trace
  GCancellable* cancel_ = nullptr;
  bool snapshots_ = false;            // frames are the view's snapshots
  bool shooting_ = false;             // one is on its way
  bool again_ = false;                // damage came after it was asked for
  cairo_surface_t* frame_ = nullptr;  // the page's size: snapshots put in place
  CefRect framed_{};                  // where the last one lies in it
  IMPLEMENT_REFCOUNTING(Browser);
};

}  // namespace cef::webkit
