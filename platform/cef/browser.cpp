/*
 * Carries out the browser's life on the UI thread, independent of the engine that draws it. Public
 * calls post their work, the engine's view reports navigations, documents and crashes, and both
 * end in the client's or the renderer's hooks. The closed flag cuts off the client, and the
 * generation number cuts off messages to a renderer that has ended.
 */
#include "cef/browser.h"

#include <utility>

#include "cef/internal.h"
#include "cef/loop_engine.h"

namespace cef::internal {

Browser::Browser(LoopEngine& engine, int id, CefRefPtr<CefClient> client) : client_(client), id_(id), engine_(engine) {}

Browser::~Browser() = default;

void Browser::Reload() {
  Post(this, [](Browser& b) {
    if (b.closed_) return;
    // After a crash no renderer is set; its hooks must be in place before the new document opens a
    // context.
    if (!b.renderer_) b.StartRenderer();
    b.ReloadPage();
  });
}

void Browser::CloseBrowser(bool) {
  Post(this, [](Browser& b) { b.Close(); });
}

void Browser::SendProcessMessage(cef_process_id_t target, CefRefPtr<CefProcessMessage> message) {
  // Read at the call, not in the task: a message sent in generation 0 is dropped once a crash
  // makes it 1, even if a reload has already started the next renderer.
  const int generation = generation_;
  Post(this, [target, message, generation](Browser& b) {
    if (target == PID_BROWSER) {
      if (b.client_ && !b.closed_) b.client_->OnProcessMessageReceived(&b, &b, PID_RENDERER, message);
    } else if (b.renderer_ && b.generation_ == generation) {
      b.renderer_->OnProcessMessageReceived(&b, &b, PID_BROWSER, message);
    }
  });
}

void Browser::Close() {
  if (closed_) return;
  // Comes first because the renderer hook needs the browser's references, which are cleared below.
  // The flag is set before the client hears, so a nested close returns at once.
  ReleaseContext(true);
  closed_ = true;
  // The engine's entry may hold the last reference.
  CefRefPtr<Browser> self(this);
  if (auto life = client_->GetLifeSpanHandler()) life->OnBeforeClose(this);
  DestroyView();
  client_ = nullptr;
  renderer_ = nullptr;
  app_ = nullptr;
  engine_.Forget(id_);
}

bool Browser::AllowRequest(const std::string& url) {
  if (closed_) return false;
  return AllowLoad(client_, this, this, NewRequest(url));
}

bool Browser::AllowNavigation(const std::string& url, bool userGesture, bool redirect) {
  if (closed_) return false;
  CefRefPtr<CefRequestHandler> rh = client_->GetRequestHandler();
  // The hook returns true to cancel, hence the negation; without a handler the navigation goes on.
  return !rh || !rh->OnBeforeBrowse(this, this, NewRequest(url), userGesture, redirect);
}

void Browser::Navigated(const std::string& url) {
  navigated_ = url;
  expected_ = true;
}

bool Browser::DocumentShown(const std::string& url, const std::string& key) {
  // The exchange uses up the expectation, so one navigation admits one document and a second
  // unannounced one is put to the rule.
  if (std::exchange(expected_, false) || closed_) {
    key_ = key;
    return true;
  }
  if (AllowNavigation(url, false, false))
    Console(LOGSEVERITY_ERROR, "a document came without a navigation; the page is loaded again", url, 0);
  if (!navigated_.empty()) LoadPage(navigated_);
  return false;
}

void Browser::Popup(const std::string& url, bool userGesture) {
  if (closed_) return;
  if (auto life = client_->GetLifeSpanHandler())
    life->OnBeforePopup(this, this, url, "", CEF_WOD_NEW_POPUP, userGesture);
}

void Browser::Console(cef_log_severity_t level, const std::string& message, const std::string& source, int line) {
  if (closed_) return;
  if (auto display = client_->GetDisplayHandler()) display->OnConsoleMessage(this, level, message, source, line);
}

void Browser::Terminated(cef_termination_status_t status, int code, const std::string& why) {
  if (closed_) return;
  // The renderer is already gone, so it is not told. The client hears last, once the state is
  // ready for a reload.
  ReleaseContext(false);
  renderer_ = nullptr;
  ++generation_;
  if (auto rh = client_->GetRequestHandler()) rh->OnRenderProcessTerminated(this, status, code, why);
}

void Browser::StartRenderer() {
  StartProcess("renderer", app_);
  renderer_ = app_ ? app_->GetRenderProcessHandler() : nullptr;
  if (renderer_) renderer_->OnWebKitInitialized();
}

void Browser::ReleaseContext(bool tell) {
  // The hook runs before the router closes, while the context is still open.
  if (PageContext* context = router_.Context(); context && tell && renderer_)
    renderer_->OnContextReleased(this, this, context);
  router_.Close();
}

void Browser::OpenContext() {
  // Counted even when no renderer hooks exist, so the first document is 1 either way.
  ++contexts_;
  if (!renderer_) return;
  router_.Open(new PageContext(this, contexts_));
  renderer_->OnContextCreated(this, this, router_.Context());
}

// Defined here because the header only declares LoopEngine, and the Post template there could not
// call it.
void Browser::PostUi(std::function<void()> task) { engine_.PostUi(std::move(task)); }

}  // namespace cef::internal
