// What a windowless browser is on every engine, whatever draws it: the
// client's browser, host and main frame at once; its renderer's hooks, each
// renderer a generation of its own so that a message sent to one that has
// ended is dropped; the shown document's script context; the client's hooks
// every engine asks alike; and the hand-over between the client and the
// view: the page's size, a new document, the part of the page the view
// covers and its moves, hiding, the pointer, the page script's messages and
// the frames handed on (pixels, or a ring of shared textures). Each engine's
// browser adds its view: how it is made, sized, placed, moved, drawn,
// reloaded and closed, and how its pointer events and messages arrive.
// Lives on the UI thread; the host's calls post their work there.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cef/cef.h"
#include "cef/engine/drawn_area.h"
#include "cef/engine/page_message.h"
#include "cef/engine/page_router.h"
#include "d3d/d3d11.h"

namespace cef::internal {

class LoopEngine;
struct ProcessRecord;

class Browser : public CefBrowser, public CefBrowserHost, public CefFrame {
 public:
  // CefBrowser
  CefRefPtr<CefBrowserHost> GetHost() override { return this; }
  int GetIdentifier() override { return id_; }
  CefRefPtr<CefFrame> GetMainFrame() override { return this; }
  void Reload() override;
  // CefBrowserHost
  CefRefPtr<CefBrowser> GetBrowser() override { return this; }
  void CloseBrowser(bool forceClose) override;
  void WasResized() override;
  void WasHidden(bool hidden) override;
  void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) override;
  void SendMouseClickEvent(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouseUp,
                           int clickCount) override;
  // CefFrame
  CefString GetURL() override { return url_; }
  bool IsMain() override { return true; }
  // UI thread, as the router sends: the message is for the renderer running
  // at the call, and dropped if that one ends before it is delivered.
  void SendProcessMessage(cef_process_id_t target, CefRefPtr<CefProcessMessage> message) override;

  // UI thread. Once closed, none of these calls the client.
  // Tells the client, ends the view and leaves the engine's browsers.
  void Close();
  CefRefPtr<CefClient> client() const { return client_; }
  // Runs the client's request hooks; true when they let the address load.
  bool AllowRequest(const std::string& url);
  // The client's word on a navigation of the page; true lets it go on.
  bool AllowNavigation(const std::string& url, bool userGesture, bool redirect);
  // The main frame's documents. A navigation the rule let go to `url`
  // brings one, unless it ends first (NavigationEnded: stopped, failed, or
  // a download). A document that comes without one (about:blank the
  // renderer commits itself, a javascript: URL's result) never passed the
  // rule: it is put to the rule now and refused either way, the last shown
  // document's address loaded again (DocumentShown is false for it). A
  // shown document's messages carry its `key`, made by the page script:
  // Routed tells them from a child frame's.
  void Navigated(const std::string& url);
  void NavigationEnded() { expected_ = false; }
  bool DocumentShown(const std::string& url, const std::string& key);
  bool Routed(const std::string& key) const { return !key_.empty() && key == key_; }
  // A window the page asked for, which never opens: the client hears of it.
  void Popup(const std::string& url, bool userGesture);
  void Console(cef_log_severity_t level, const std::string& message, const std::string& source, int line);
  // The renderer ended: its context goes with it, and what was sent to it
  // is dropped; a reload starts the next one.
  void Terminated(cef_termination_status_t status, int code, const std::string& why);
  // A message of the page script's, of the operations the engine's channel
  // carries (the others are dropped); the answer for those that ask. Any
  // frame's console lines, blocked loads and socket questions are heard;
  // only the document's own messages (its key) route, and a document
  // message counts only with the engine's secret (one without is logged).
  std::string Dispatch(const PageMessage& message);

 protected:
  // What a pointer event does, at view coordinates.
  struct Pointer {
    enum class Kind { kMove, kLeave, kPress, kRelease };
    Kind kind;
    int x, y;
    cef_mouse_button_type_t button;  // of a press or release
    std::uint32_t modifiers;
  };
  using PageOps = std::bitset<static_cast<std::size_t>(PageOp::kCount)>;
  static PageOps Ops(std::initializer_list<PageOp> ops);

  // `ops`: what the engine's channel carries from the page.
  Browser(LoopEngine& engine, int id, CefRefPtr<CefClient> client, const CefWindowInfo& info, PageOps ops);
  ~Browser() override;

  // The engine's view: loads an address; ends everything the browser made,
  // once (the client has heard of the close); runs the router's answers in
  // the page's main world.
  virtual void LoadPage(const std::string& url) = 0;
  virtual void DestroyView() = 0;
  virtual void RunInPage(const std::string& script) = 0;
  // The page's size changed (UI thread, as all of these).
  virtual void SizeView(int width, int height) = 0;
  // The view covers `area` of the page now.
  virtual void PlaceView(const CefRect& area) = 0;
  // The document scrolls to `area`'s corner: frames wait until the engine
  // says `move` is drawn (area_.Drawn).
  virtual void MoveView(const CefRect& area, int move) = 0;
  // A hidden view is shown: a fresh frame comes even when nothing changed.
  virtual void ShowView() = 0;
  virtual void SendPointer(const Pointer& pointer) = 0;
  // The page says its document runs, its messages carrying `key`: one no
  // navigation brought is refused (DocumentShown); the others are new
  // documents.
  virtual void DocumentRuns(const std::string& url, const std::string& key) {
    if (DocumentShown(url, key)) NewDocument(url);
  }
  // The page says `move` is drawn, where the engine's channel carries it.
  virtual void Covered(int) {}
  // A renderer started, its process's record made.
  virtual void RendererStarted(const ProcessRecord&) {}

  // The engine's word for the page script's document message (RouterFunctions).
  const std::string& secret() const { return secret_; }

  // Runs `fn` with the browser on the UI thread; the task holds it.
  template <class Self, class Fn>
  void Post(Self* self, Fn fn) {
    PostUi([self = CefRefPtr<Self>(self), fn = std::move(fn)] { fn(*self); });
  }
  // The view is made and sized (Resize): the renderer starts and the client
  // hears of the browser. False when the client closed it meanwhile.
  bool Opened();
  // The application's renderer hooks, as a new renderer process runs them.
  void StartRenderer();
  // The shown document's context ends; the renderer hears of it if `tell`.
  void ReleaseContext(bool tell);
  // A new document runs (at `url`, where known): it starts at the page's
  // top left, has said nothing of where it draws, and gets its context.
  void NewDocument(const std::string& url);
  // The document's context, numbered, given to the renderer.
  void OpenContext();
  // The page's size as the client's view says it; on a change the view
  // covers all of it until the page says where it draws now.
  void Resize();
  // Puts the view over `area` of the page, moving the document with it.
  void Cover(const CefRect& area);
  // After a frame was handed on: the area named meanwhile is next.
  void Taken();
  // Hands a frame of the page's pixels on: premultiplied BGRA, rows packed
  // (width × 4 bytes); `changed` holds every pixel that differs from the
  // last frame handed on, and the frame is clear outside `area`.
  void Deliver(const unsigned char* pixels, int width, int height, const CefRect& changed, const CefRect& area);

  CefRefPtr<CefClient> client_;
  CefRefPtr<CefApp> app_;
  std::string url_;
  int contexts_ = 0;  // the documents that ran
  PageRouter router_{[this](const std::string& script) { RunInPage(script); }};
  bool closed_ = false;
  bool hidden_ = false;
  int width_ = 0, height_ = 0;  // the page's size, once the view is made
  DrawnArea area_;              // the part of the page the view covers

 private:
  // A shared texture handed on: the area its frame was written with.
  struct Texture {
    d3d::HANDLE handle = nullptr;
    CefRect area;
  };

  void PostUi(std::function<void()> task);
  void Point(const CefMouseEvent& event, Pointer::Kind kind, cef_mouse_button_type_t button);
  void CloseTextures();

  const int id_;
  const std::string secret_;
  LoopEngine& engine_;
  const bool sharedTextures_;
  const PageOps ops_;
  CefRefPtr<CefRenderProcessHandler> renderer_;
  int generation_ = 0;     // the renderer's: messages carry the one they were sent to
  std::string navigated_;  // the main frame's address the rule last let go
  std::string shown_;      // the address of the document shown last, as the rule let it go
  bool expected_ = false;  // a document of it is on its way
  std::string key_;        // the shown document's
  std::vector<Texture> textures_;
  int textureWidth_ = 0, textureHeight_ = 0;
  std::size_t nextTexture_ = 0;
};

}  // namespace cef::internal
