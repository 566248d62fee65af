#include "cef/qt_browser.h"

#include <QAbstractEventDispatcher>
#include <QBuffer>
#include <QChildEvent>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPainter>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QTimer>
#include <QTimerEvent>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "cef/internal.h"
#include "d3d/software.h"
#include "pkg/base/frame_trace.h"

namespace cef::qt {
namespace {

// Shared textures in flight: the host may still be copying the previous one.
constexpr std::size_t kSharedTextures = 3;
// The largest body a custom scheme's handler may answer with.
constexpr std::size_t kBodyLimit = std::size_t{64} << 20;
// The largest message a page may send on the engine's channel.
constexpr qsizetype kMessageLimit = qsizetype{8} << 20;
// Beyond the page script's own bound on a move (60 animation frames for the
// view's size, 3 more for the pipeline) on a loaded machine.
constexpr int kMoveDeadlineMs = 2000;
// How long a drawn move waits for Qt Quick's next rendering before the
// scene's last one is taken: a still page sends no frame after its move,
// while on a loaded machine Chromium's frame with the move comes some tens of
// milliseconds after the page's word.
constexpr int kSettleMs = 250;

// A page-supplied number, cut to a whole number and saturated into the range.
int Number(const QJsonObject& m, const char* key, int low, int high) {
  double d = m.value(key).toDouble(0);
  if (!std::isfinite(d)) d = 0;
  return static_cast<int>(std::clamp(d, static_cast<double>(low), static_cast<double>(std::max(low, high))));
}

std::string Text(const QJsonObject& m, const char* key) { return m.value(key).toString().toStdString(); }

// QQuickWidget renders a change of its scene 5 ms after it hears of it (on a
// precise timer of its own), to gather more changes into one rendering. The
// view's scene changes with Chromium's frames alone, so that rendering is
// run as soon as the loop's turn is done instead. The widget has no other
// precise 5 ms timer; its handler stops the timer, so the rendering is not
// run twice. Should Qt change that delay, nothing matches and the scene
// waits as before.
constexpr int kSceneDelayMs = 5;

void RenderPending(QQuickWidget* surface) {
  for (const QAbstractEventDispatcher::TimerInfo& timer :
       QAbstractEventDispatcher::instance()->registeredTimers(surface))
    if (timer.timerType == Qt::PreciseTimer && timer.interval == kSceneDelayMs) {
      QTimerEvent due(timer.timerId);
      QCoreApplication::sendEvent(surface, &due);
    }
}

}  // namespace

// The page's engine hooks: its dialogs (the engine's channel, none shown),
// console lines, navigations and new windows.
class Page final : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, Browser* browser) : QWebEnginePage(profile), browser_(browser) {}
  void Forget() { browser_ = nullptr; }

 protected:
  bool javaScriptPrompt(const QUrl&, const QString& msg, const QString& value, QString* result) override {
    if (!browser_ || msg != kChannel || value.size() > kMessageLimit) return false;
    *result = QString::fromStdString(browser_->PageMessage(value.toStdString()));
    return true;
  }
  void javaScriptAlert(const QUrl&, const QString&) override {}
  bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override {
    if (!browser_) return;
    const cef_log_severity_t severity = level == ErrorMessageLevel     ? LOGSEVERITY_ERROR
                                        : level == WarningMessageLevel ? LOGSEVERITY_WARNING
                                                                       : LOGSEVERITY_INFO;
    browser_->Console(severity, message.toStdString(), source.toStdString(), line);
  }
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool mainFrame) override {
    if (!browser_) return false;
    const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
    if (!browser_->AllowNavigation(address, type == NavigationTypeLinkClicked, type == NavigationTypeRedirect))
      return false;
    if (mainFrame) browser_->Navigated(address);
    return true;
  }
  // A windowless browser never opens another window.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

 private:
  Browser* browser_;
};

// Every load the page makes past the custom schemes' handler (sockets
// included) is held to the client's request hooks.
class Interceptor final : public QWebEngineUrlRequestInterceptor {
 public:
  Interceptor(Browser* browser, std::vector<std::string> schemes) : browser_(browser), schemes_(std::move(schemes)) {}
  void Forget() { browser_ = nullptr; }
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const std::string scheme = info.requestUrl().scheme().toStdString();
    // The handler asks the hooks itself, as every engine's does.
    if (std::find(schemes_.begin(), schemes_.end(), scheme) != schemes_.end()) return;
    if (!browser_ || !browser_->AllowRequest(info.requestUrl().toString(QUrl::FullyEncoded).toStdString()))
      info.block(true);
  }

 private:
  Browser* browser_;
  std::vector<std::string> schemes_;
};

// A custom scheme's requests: the client's hooks, then the registered
// factory's handler; the body read through the handler up to the limit.
// Documents get the policy as their first element.
class SchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  SchemeHandler(Browser* browser, std::string policy) : browser_(browser), policy_(std::move(policy)) {}
  void Forget() { browser_ = nullptr; }
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    if (!browser_) return job->fail(QWebEngineUrlRequestJob::RequestAborted);
    const internal::Resolved r = internal::ResolveRequest(browser_->client(), browser_, browser_,
                                                          job->requestUrl().toString(QUrl::FullyEncoded).toStdString());
    if (r.blocked) return job->fail(QWebEngineUrlRequestJob::RequestDenied);
    // Qt answers a custom scheme's request with 200 or an error alone.
    if (!r.handler || r.handler->GetStatus() >= 400) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    std::string body;
    char chunk[64 << 10];
    for (std::size_t n; (n = r.handler->ReadBody(chunk, sizeof chunk)) > 0;) {
      if (body.size() + n > kBodyLimit) return job->fail(QWebEngineUrlRequestJob::RequestFailed);
      body.append(chunk, n);
    }
    const std::string mime = r.handler->GetMimeType();
    if (mime == "text/html") body = WithPolicy(body, policy_);
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray::fromStdString(body));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(mime.empty() ? "application/octet-stream" : mime), buffer);
  }

 private:
  Browser* browser_;
  std::string policy_;
};

// Sees Chromium put the view's scene in place (again, after a new renderer).
class Browser::Watcher final : public QObject {
 public:
  explicit Watcher(Browser* browser) : browser_(browser) {}
  void Forget() { browser_ = nullptr; }
  bool eventFilter(QObject*, QEvent* event) override {
    if (browser_ && (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildPolished))
      if (auto* surface = qobject_cast<QQuickWidget*>(static_cast<QChildEvent*>(event)->child()))
        browser_->Watch(surface);
    return false;
  }

 private:
  Browser* browser_;
};

// Chromium paces the view's drawing, so the frame rate setting is met
// without a timer of ours.
Browser::Browser(internal::LoopEngine& engine, int id, CefRefPtr<CefClient> client, const CefWindowInfo& info)
    : internal::Browser(engine, id, client), sharedTextures_(info.shared_texture_enabled) {}

Browser::~Browser() = default;

void Browser::Create(const BrowserOptions& options, const std::string& url) {
  app_ = options.app;
  url_ = url;
  profile_ = new QWebEngineProfile();  // off the record: nothing kept on disk
  std::vector<std::string> names;
  std::string schemes;
  for (const auto& [name, flags] : options.schemes) {
    names.push_back(name);
    schemes += (schemes.empty() ? "" : " ") + name + ":";
    auto* handler = new SchemeHandler(this, options.contentSecurityPolicy);
    handlers_.push_back(handler);
    profile_->installUrlSchemeHandler(QByteArray::fromStdString(name), handler);
  }
  QWebEngineSettings* settings = profile_->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  settings->setAttribute(QWebEngineSettings::ShowScrollBars, false);
  settings->setAttribute(QWebEngineSettings::ScrollAnimatorEnabled, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  page_ = new Page(profile_, this);
  interceptor_ = new Interceptor(this, names);
  page_->setUrlRequestInterceptor(interceptor_);
  page_->setBackgroundColor(Qt::transparent);
  QWebEngineScript script;
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  script.setSourceCode(QString::fromStdString(PageScript(schemes)));
  page_->scripts().insert(script);
  QObject::connect(page_, &QWebEnginePage::featurePermissionRequested, page_,
                   [page = page_](const QUrl& origin, QWebEnginePage::Feature feature) {
                     page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
                   });
  QObject::connect(page_, &QWebEnginePage::fullScreenRequested, page_,
                   [](QWebEngineFullScreenRequest request) { request.reject(); });
  QObject::connect(page_, &QWebEnginePage::fileSystemAccessRequested, page_,
                   [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
  QObject::connect(page_, &QWebEnginePage::registerProtocolHandlerRequested, page_,
                   [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
  QObject::connect(page_, &QWebEnginePage::newWindowRequested, page_, [this](QWebEngineNewWindowRequest& request) {
    Popup(request.requestedUrl().toString(QUrl::FullyEncoded).toStdString(), request.isUserInitiated());
  });
  QObject::connect(page_, &QWebEnginePage::renderProcessTerminated, page_,
                   [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                     switch (status) {
                       case QWebEnginePage::NormalTerminationStatus:
                         return Terminated(TS_ABNORMAL_TERMINATION, code, "renderer ended");
                       case QWebEnginePage::AbnormalTerminationStatus:
                         return Terminated(TS_ABNORMAL_TERMINATION, code, "renderer ended abnormally");
                       case QWebEnginePage::CrashedTerminationStatus:
                         return Terminated(TS_PROCESS_CRASHED, code, "renderer crashed");
                       case QWebEnginePage::KilledTerminationStatus:
                         return Terminated(TS_PROCESS_WAS_KILLED, code, "renderer killed");
                     }
                   });

  view_ = new QWebEngineView();
  watcher_ = new Watcher(this);
  view_->installEventFilter(watcher_);
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, view_, [this] {
    if (surface_ && !closed_) RenderPending(surface_);
  });
  view_->setPage(page_);
  // Frames are handed over as pixels: the view is never on a screen.
  view_->setAttribute(Qt::WA_DontShowOnScreen);
  view_->setAttribute(Qt::WA_TranslucentBackground);
  width_ = height_ = 0;
  Resize();
  view_->show();
  if (auto* surface = view_->findChild<QQuickWidget*>()) Watch(surface);

  StartRenderer();
  if (auto life = client_->GetLifeSpanHandler()) life->OnAfterCreated(this);
  if (!closed_) page_->load(QUrl(QString::fromStdString(url)));
}

void Browser::DestroyView() {
  page_->Forget();
  interceptor_->Forget();
  watcher_->Forget();
  for (SchemeHandler* h : handlers_) h->Forget();
  if (surface_) QObject::disconnect(surface_->quickWindow(), nullptr, view_, nullptr);
  // The page before its profile, the profile before what it holds.
  delete view_;
  delete page_;
  delete profile_;
  delete interceptor_;
  delete watcher_;
  for (SchemeHandler* h : handlers_) delete h;
  handlers_.clear();
  view_ = nullptr;
  page_ = nullptr;
  profile_ = nullptr;
  interceptor_ = nullptr;
  watcher_ = nullptr;
  for (const Texture& t : textures_) d3d::CloseHandle(t.handle);
  textures_.clear();
  frame_ = {};
}

void Browser::ReloadPage() { page_->triggerAction(QWebEnginePage::Reload); }

void Browser::LoadPage(const std::string& url) { page_->load(QUrl(QString::fromStdString(url))); }

void Browser::WasResized() {
  Post(this, [](Browser& b) {
    if (!b.closed_) b.Resize();
  });
}

void Browser::WasHidden(bool hidden) {
  Post(this, [hidden](Browser& b) {
    b.hidden_ = hidden;
    // A shown page gets a fresh frame even when nothing changed meanwhile.
    if (!hidden && !b.closed_) b.Rendered();
  });
}

void Browser::SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) {
  Post(this, [event, mouseLeave](Browser& b) {
    b.SendMouse(mouseLeave ? QEvent::Leave : QEvent::MouseMove, event, Qt::NoButton);
  });
}

void Browser::SendMouseClickEvent(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouseUp, int) {
  const Qt::MouseButton button = type == MBT_LEFT     ? Qt::LeftButton
                                 : type == MBT_MIDDLE ? Qt::MiddleButton
                                                      : Qt::RightButton;
  Post(this, [event, mouseUp, button](Browser& b) {
    b.SendMouse(mouseUp ? QEvent::MouseButtonRelease : QEvent::MouseButtonPress, event, button);
  });
}

void Browser::NewContext(const std::string& url) {
  ReleaseContext(true);
  if (!url.empty()) url_ = url;
  // A new document starts at its top left and has said nothing of where it
  // draws.
  area_.NewDocument();
  Cover({0, 0, width_, height_});
  OpenContext();
}

void Browser::Resize() {
  CefRect rect{0, 0, 1, 1};
  if (auto render = client_->GetRenderHandler()) render->GetViewRect(this, rect);
  const int w = std::max(1, rect.width), h = std::max(1, rect.height);
  if (w == width_ && h == height_) return;
  width_ = w;
  height_ = h;
  // The slots move with the page's size: the view covers all of it until the
  // page says where it draws now.
  area_.NewSize();
  Cover({0, 0, w, h});
}

void Browser::Cover(const CefRect& area) {
  const bool moved = area_.Cover(area);
  // Qt Quick's scene and Chromium's frames are the view's size: both draw
  // the area alone, while the document keeps its layout at the page's size
  // (the stage page sizes its root itself).
  view_->resize(area.width, area.height);
  if (!moved) return;
  // Frames drawn before the document scrolled, and Chromium's pipeline drew
  // that, would put the page at the old place or size: they wait until the
  // page says the move is drawn.
  const int move = area_.move();
  RunInPage(std::string(kScrollFunction) + "(" + std::to_string(area.x) + ", " + std::to_string(area.y) + ", " +
            std::to_string(area.width) + ", " + std::to_string(area.height) + ", " + std::to_string(move) + ")");
  // The page's word can be lost (a renderer that died, a document that
  // never ran the page script, a script the page broke): the hold ends
  // without it, showing the page late rather than never.
  CefRefPtr<Browser> self(this);
  QTimer::singleShot(kMoveDeadlineMs, view_, [self, move] {
    if (!self->closed_) self->Covered(move);
  });
}

void Browser::Covered(int move) {
  if (!area_.Drawn(move)) return;
  // The page's word can come before Chromium's frame with the move reached
  // Qt Quick's scene: the rendering taken is the next one. A still page's
  // last frame may be in the scene already, and no other comes: after a
  // while the scene's last picture is taken.
  const int settle = ++settles_;
  settleFrom_ = renderings_;
  CefRefPtr<Browser> self(this);
  QTimer::singleShot(kSettleMs, view_, [self, settle] {
    if (self->closed_ || self->settles_ != settle || !self->settleFrom_) return;
    self->settleFrom_.reset();
    self->Rendered();
  });
}

bool Browser::Settling() {
  if (settleFrom_ && renderings_ != *settleFrom_) settleFrom_.reset();
  return settleFrom_.has_value();
}

void Browser::Watch(QQuickWidget* surface) {
  if (surface == surface_) return;
  if (surface_) QObject::disconnect(surface_->quickWindow(), nullptr, view_, nullptr);
  surface_ = surface;
  // QQuickWidget renders on the UI thread: counted as it happens, before the
  // queued call below runs, so that a rendering is known to come after a
  // drawn move or not.
  QObject::connect(
      surface->quickWindow(), &QQuickWindow::afterRendering, view_, [this] { ++renderings_; }, Qt::DirectConnection);
  QObject::connect(
      surface->quickWindow(), &QQuickWindow::afterRendering, view_, [this] { Rendered(); }, Qt::QueuedConnection);
}

void Browser::Rendered() {
  if (renderedAt_ == 0) renderedAt_ = d3d::trace::Now();
  if (closed_ || hidden_ || due_) return;
  // Taken once the loop is back: the scene's picture is complete by then,
  // and several renderings in one turn make one frame.
  due_ = true;
  CefRefPtr<Browser> self(this);
  QTimer::singleShot(0, view_, [self] {
    self->due_ = false;
    if (!self->closed_ && !self->hidden_) self->Take();
  });
}

void Browser::Take() {
  // Before the first document runs, Chromium's view shows an opaque white
  // surface of its own, never the page.
  if (!surface_ || contexts_ == 0 || area_.holding() || Settling()) return;
  const CefRect& named = area_.rect();
  const QRect area(named.x, named.y, named.width, named.height);
  if (surface_->size() != area.size()) return;
  // What the view leaves is clear: the frame is cleared whole, and handed
  // on whole, only when the area or the page's size changes; otherwise only
  // the area is taken and said to have changed.
  const QSize size(width_, height_);
  const bool whole = frame_.size() != size || area != taken_;
  if (frame_.size() != size) frame_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
  if (whole) frame_.fill(Qt::transparent);
  taken_ = area;
  {
    // The scene's last picture as the widget paints it (grabbing its
    // framebuffer would render it again, which asks for another frame),
    // copied at the area's place over the last one rather than blended onto
    // it.
    QPainter painter(&frame_);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    surface_->render(&painter, area.topLeft(), QRegion(QRect(QPoint(0, 0), area.size())), QWidget::RenderFlags());
  }
  d3d::trace::Begin(std::exchange(renderedAt_, 0));
  Deliver(whole ? QRect(QPoint(0, 0), size) : area);
  Taken();
}

void Browser::Taken() {
  // A frame came between the moves: the area named meanwhile is next.
  if (const std::optional<CefRect> next = area_.Taken()) Cover(*next);
}

void Browser::Deliver(const QRect& changed) {
  CefRefPtr<CefRenderHandler> render = client_->GetRenderHandler();
  if (!render) return;
  // QImage's premultiplied ARGB32 is BGRA in memory, rows of 4 × width bytes.
  const int w = frame_.width(), h = frame_.height();
  const unsigned char* pixels = frame_.constBits();
  const CefRect dirty{changed.x(), changed.y(), changed.width(), changed.height()};
  if (!sharedTextures_) {
    render->OnPaint(this, PET_VIEW, {dirty}, pixels, w, h);
    return;
  }
  if (w != textureWidth_ || h != textureHeight_) {
    for (const Texture& t : textures_) d3d::CloseHandle(t.handle);
    textures_.clear();
    textureWidth_ = w;
    textureHeight_ = h;
  }
  if (textures_.size() < kSharedTextures) textures_.push_back({d3d::software::CreateSharedTexture(w, h), {}});
  Texture& texture = textures_[nextTexture_++ % textures_.size()];
  if (!texture.handle) return;
  // A texture last written with the same area differs from this frame in
  // that area only; any other is written whole.
  const QRect part = texture.area == taken_ ? changed : QRect(0, 0, w, h);
  const d3d::RECT rect{part.left(), part.top(), part.right() + 1, part.bottom() + 1};
  texture.area = {};
  if (!d3d::software::WriteSharedTexture(texture.handle, pixels, w, h, rect)) return;
  texture.area = taken_;
  render->OnAcceleratedPaint(this, PET_VIEW, {dirty}, {texture.handle, w, h});
}

std::string Browser::PageMessage(const std::string& json) {
  if (closed_) return {};
  const QJsonObject m = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
  const std::string op = Text(m, "op");
  const int seq = Number(m, "seq", 0, INT32_MAX);
  if (op == "allow") return AllowRequest(Text(m, "url")) ? "allow" : "deny";
  // Any frame's connections are checked; only the document itself routes.
  if (op != "document" && op != "blocked" && !Routed(Text(m, "key"))) return {};
  if (op == "query") {
    router_.Query(this, seq, Text(m, "request"), m.value("persistent").toBool(false));
  } else if (op == "cancel") {
    router_.Cancel(seq);
  } else if (op == "document") {
    if (DocumentShown(Text(m, "url"), Text(m, "key"))) NewContext(Text(m, "url"));
  } else if (op == "blocked") {
    (void)AllowRequest(Text(m, "url"));  // the hooks hear of it and log it; it stays blocked
  } else if (op == "area") {
    const int x = Number(m, "x", 0, width_ - 1), y = Number(m, "y", 0, height_ - 1);
    const CefRect area{x, y, Number(m, "width", 1, width_ - x), Number(m, "height", 1, height_ - y)};
    // Each move holds frames for a few: one that began while the last was
    // held waits for a frame between them, or a page naming a new area every
    // frame (a window resized by dragging) would never show one.
    if (area_.Name(area)) Cover(area);
  } else if (op == "covered") {
    Covered(Number(m, "move", 0, INT32_MAX));
  }
  return {};
}

void Browser::RunInPage(const std::string& script) {
  if (closed_) return;
  page_->runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld);
}

void Browser::SendMouse(int type, const CefMouseEvent& e, int button) {
  if (closed_ || !surface_) return;
  QWidget* target = view_->focusProxy() ? view_->focusProxy() : surface_.data();
  if (type == QEvent::Leave) {
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(target, &leave);
    return;
  }
  // The view lies at its area's place in the page.
  const QPointF at(e.x - area_.rect().x, e.y - area_.rect().y);
  Qt::MouseButtons buttons = (e.modifiers & EVENTFLAG_LEFT_MOUSE_BUTTON) ? Qt::LeftButton : Qt::NoButton;
  if (type == QEvent::MouseButtonPress) buttons |= static_cast<Qt::MouseButton>(button);
  if (type == QEvent::MouseButtonRelease) buttons &= ~static_cast<Qt::MouseButton>(button);
  QMouseEvent event(static_cast<QEvent::Type>(type), at, target->mapToGlobal(at), static_cast<Qt::MouseButton>(button),
                    buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &event);
}

}  // namespace cef::qt
