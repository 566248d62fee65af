// One windowless browser on Qt WebEngine: a QWebEngineView that is never put
// on a screen, over the part of the client's view the page draws in (the
// document, which keeps its layout at the client's view size by sizing its
// root itself, is scrolled to that part's corner), with a transparent page background and an
// off-the-record profile of its own (the scheme handler and the request
// interceptor are the profile's, and each request must reach its own
// browser's client). Chromium draws with its software compositor into the
// view's Qt Quick scene (software scene graph), so both draw that part alone;
// after each rendering of that scene its picture is taken once, put at the
// part's place in a frame of the client's view size and handed on with that
// part as changed (the whole frame when the part or the size changes), as
// the public API says nothing finer of what changed (the stage compares
// frames itself). The page half of the message router runs on the UI thread,
// fed by the page script, whose messages come through the page's prompt(): a
// synchronous channel, which the socket policy's questions need.
// Lives on the UI thread; the host calls post their work there.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cef/cef.h"
#include "cef/engine/browser.h"

#include <QImage>
#include <QPointer>
#include <QRect>

class QQuickWidget;
class QWebEngineProfile;
class QWebEngineView;

namespace cef::qt {

class Page;
class Interceptor;
class SchemeHandler;

using internal::kCancelFunction;
using internal::kQueryFunction;
using internal::PageContext;
// The page's word on where it draws: (x, y, width, height) in page pixels.
inline constexpr char kAreaFunction[] = "kivoDrawnArea";
// The engine's own: (x, y, width, height, move) scrolls the document to
// (x, y) once it has the view's size and keeps it there, then says the move
// is drawn.
inline constexpr char kScrollFunction[] = "__kivoScrollTo";
// The first argument of the page script's prompt() calls; any other prompt
// is a page's own and never shows.
inline constexpr char kChannel[] = "kivo-engine";

// Every document's policy: loads from anywhere but the runtime's custom
// schemes, and sockets to anything but loopback, never start, and no worker
// runs (a worker runs none of the page script's checks).
std::string ContentSecurityPolicy(const std::string& customSchemes);
// The policy as the first element of an HTML document's body: after its
// doctype, so the document keeps its mode, and taken into its head.
std::string WithPolicy(const std::string& head, const std::string& policy);
// The script every document runs first: the router's window functions, the
// socket policy's checks, blocked loads and the drawn area posted to the
// engine; fetch() on the custom schemes through XMLHttpRequest. `secret` is
// the browser's (internal::RouterFunctions).
std::string PageScript(const std::string& customSchemes, const std::string& secret);

struct BrowserOptions {
  std::vector<std::pair<std::string, int>> schemes;
  std::string contentSecurityPolicy;
  CefRefPtr<CefApp> app;
};

class Browser final : public internal::Browser {
 public:
  Browser(internal::LoopEngine& engine, int id, CefRefPtr<CefClient> client, const CefWindowInfo& info);
  ~Browser() override;

  // UI thread.
  void Create(const BrowserOptions& options, const std::string& url);
  // What the page's scripts send; the answer for those that ask.
  std::string PageMessage(const std::string& json);

 private:
  class Watcher;

  // The page's background stays transparent: Chromium gives the renderer
  // that replaces one that ended an opaque white one, which would cover the
  // game.
  void KeepTransparent();
  void LoadPage(const std::string& url) override;
  void DestroyView() override;
  // Qt Quick's scene and Chromium's frames are the view's size: both draw
  // the area alone. A move waits until the document says its scroll and the
  // view's size are drawn.
  void SizeView(int, int) override {}
  void PlaceView(const CefRect& area) override;
  void MoveView(const CefRect& area, int move) override;
  // The page says `move` is drawn: frames wait for the scene's next
  // rendering, or a while.
  void Covered(int move) override;
  void ShowView() override { Rendered(); }
  void SendPointer(const Pointer& pointer) override;
  // A drawn move's frame waits for a rendering after it.
  bool Settling();
  // The view's Qt Quick scene, once Chromium made it: each rendering of it
  // is taken once the loop is back.
  void Watch(QQuickWidget* surface);
  // Runs the rendering the scene's widget holds back, once the loop's turn
  // is done; says once when Qt no longer holds it where the engine looks.
  void RunPendingRendering();
  void SceneTimerLost();
  void Rendered();
  void Take();
  // The router's answers, run in the page's main world.
  void RunInPage(const std::string& script) override;

  QWebEngineProfile* profile_ = nullptr;
  Page* page_ = nullptr;
  Interceptor* interceptor_ = nullptr;
  std::vector<SchemeHandler*> handlers_;
  QWebEngineView* view_ = nullptr;
  Watcher* watcher_ = nullptr;
  QPointer<QQuickWidget> surface_;
  bool due_ = false;              // a rendering waits to be taken
  std::int64_t renderedAt_ = 0;   // when it was rendered, for the frame trace
  std::uint64_t renderings_ = 0;  // of the scene, counted as they happen
  std::uint64_t run_ = 0;         // of those, the ones the engine ran
  bool running_ = false;          // the engine runs a held rendering
  bool timerLost_ = false;        // said
  int settles_ = 0;               // drawn moves
  // While the latest drawn move waits: the renderings counted when the page
  // said it was drawn.
  std::optional<std::uint64_t> settleFrom_;
  QImage frame_;
  QRect taken_;  // the area the frame holds, clear outside it
  IMPLEMENT_REFCOUNTING(Browser);
};

}  // namespace cef::qt
