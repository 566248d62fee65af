// What a windowless browser is on either real engine, whatever draws it: the
// client's browser, host and main frame at once; its renderer's hooks, each
// renderer a generation of its own so that a message sent to one that has
// ended is dropped; the shown document's script context; and the client's
// hooks both engines ask alike. Each engine's browser (webkit::Browser,
// qt::Browser) adds its view: how it is made, drawn, reloaded and closed.
// Lives on the UI thread; the host's calls post their work there.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "cef/cef.h"
#include "cef/page_router.h"

namespace cef::internal {

class LoopEngine;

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
  // brings one. A document that comes without one (about:blank the renderer
  // commits itself, a javascript: URL's result) never passed the rule: it
  // is put to the rule now and refused either way, the address last let go
  // loaded again (DocumentShown is false for it). A shown document's
  // messages carry its `key`, made by the page script: Routed tells them
  // from a child frame's.
  void Navigated(const std::string& url);
  bool DocumentShown(const std::string& url, const std::string& key);
  bool Routed(const std::string& key) const { return !key_.empty() && key == key_; }
  // A window the page asked for, which never opens: the client hears of it.
  void Popup(const std::string& url, bool userGesture);
  void Console(cef_log_severity_t level, const std::string& message, const std::string& source, int line);
  // The renderer ended: its context goes with it, and what was sent to it
  // is dropped; a reload starts the next one.
  void Terminated(cef_termination_status_t status, int code, const std::string& why);

 protected:
  Browser(LoopEngine& engine, int id, CefRefPtr<CefClient> client);
  ~Browser() override;

  // The engine's view: loads the page again, or an address; ends
  // everything the browser made, once (the client has heard of the close);
  // runs the router's answers in the page's main world.
  virtual void ReloadPage() = 0;
  virtual void LoadPage(const std::string& url) = 0;
  virtual void DestroyView() = 0;
  virtual void RunInPage(const std::string& script) = 0;

  // Runs `fn` with the browser on the UI thread; the task holds it.
  template <class Self, class Fn>
  void Post(Self* self, Fn fn) {
    PostUi([self = CefRefPtr<Self>(self), fn = std::move(fn)] { fn(*self); });
  }
  // The application's renderer hooks, as a new renderer process runs them.
  void StartRenderer();
  // The shown document's context ends; the renderer hears of it if `tell`.
  void ReleaseContext(bool tell);
  // A new document runs: its context, numbered, given to the renderer.
  void OpenContext();

  CefRefPtr<CefClient> client_;
  CefRefPtr<CefApp> app_;
  std::string url_;
  int contexts_ = 0;  // the documents that ran
  PageRouter router_{[this](const std::string& script) { RunInPage(script); }};
  bool closed_ = false;

 private:
  void PostUi(std::function<void()> task);

  const int id_;
  LoopEngine& engine_;
  CefRefPtr<CefRenderProcessHandler> renderer_;
  int generation_ = 0;     // the renderer's: messages carry the one they were sent to
  std::string navigated_;  // the main frame's address the rule last let go
  bool expected_ = false;  // a document of it is on its way
  std::string key_;        // the shown document's
};

}  // namespace cef::internal
