#include "cef/qt/qt_browser.h"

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
#include <QWebEngineLoadingInfo>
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

#include "cef/runtime/internal.h"
#include "d3d/software.h"
#include "pkg/base/frame_trace.h"

namespace cef::qt {
namespace {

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

// A page message's members, read from its JSON object.
class Fields final : public internal::PageFields {
 public:
  explicit Fields(QJsonObject message) : message_(std::move(message)) {}
  std::string Text(const char* key) const override { return message_.value(key).toString().toStdString(); }
  double Number(const char* key) const override { return message_.value(key).toDouble(0); }
  bool Flag(const char* key) const override { return message_.value(key).toBool(false); }

 private:
  QJsonObject message_;
};

// QQuickWidget renders a change of its scene 5 ms after it hears of it (on a
// precise timer of its own), to gather more changes into one rendering. The
// view's scene changes with Chromium's frames alone, so that rendering is
// run as soon as the loop's turn is done instead. The widget has no other
// precise timer; its handler stops the timer, so the rendering is not run
// twice. Qt says none of this: where it changes, the scene waits as before,
// and the browser says so.
constexpr int kSceneDelayMs = 5;
// Renderings of the scene none of which the engine ran: Qt no longer holds
// them on that timer.
constexpr std::uint64_t kUnrunRenderings = 100;
constexpr char kSceneTimerLost[] =
    "Qt WebEngine: QQuickWidget's 5 ms rendering timer is not where the engine looks (Qt changed): every frame "
    "waits for it";

enum class Pending { kNone, kRun, kUnknown };

Pending RenderPending(QQuickWidget* surface) {
  Pending pending = Pending::kNone;
  for (const QAbstractEventDispatcher::TimerInfo& timer :
       QAbstractEventDispatcher::instance()->registeredTimers(surface)) {
    if (timer.timerType != Qt::PreciseTimer) continue;
    if (timer.interval != kSceneDelayMs) {
      pending = Pending::kUnknown;
      continue;
    }
    QTimerEvent due(timer.timerId);
    QCoreApplication::sendEvent(surface, &due);
    return Pending::kRun;
  }
  return pending;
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

// Sees Chromium put the view's scene in place (again, after a new renderer),
// and keeps Qt from painting the view into a backing store of its own: the
// view is never on a screen, and each rendering of its scene is taken from
// the scene's widget itself. Each rendering marks that widget dirty, and
// the view's update request would paint the scene's picture once more at
// every frame.
class Browser::Watcher final : public QObject {
 public:
  explicit Watcher(Browser* browser) : browser_(browser) {}
  void Forget() { browser_ = nullptr; }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::UpdateRequest) return true;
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
    : internal::Browser(engine, id, client, info,
                        Ops({internal::PageOp::kAllow, internal::PageOp::kQuery, internal::PageOp::kCancel,
                             internal::PageOp::kDocument, internal::PageOp::kBlocked, internal::PageOp::kArea,
                             internal::PageOp::kCovered})) {}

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
  script.setSourceCode(QString::fromStdString(PageScript(schemes, secret())));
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
  // A load may start a new renderer. A navigation that stops, fails or
  // becomes a download brings no document (one that succeeds was heard of
  // before its load ends).
  QObject::connect(page_, &QWebEnginePage::loadingChanged, page_, [this](const QWebEngineLoadingInfo& info) {
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
      KeepTransparent();
    else
      NavigationEnded();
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
                     // Chromium could not learn how it ended (its zygote ended
                     // too), and Qt passes a status of none of these: the host
                     // must still hear of it.
                     Terminated(TS_ABNORMAL_TERMINATION, code, "renderer ended, how unknown");
                   });

  view_ = new QWebEngineView();
  watcher_ = new Watcher(this);
  view_->installEventFilter(watcher_);
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, view_,
                   [this] { RunPendingRendering(); });
  view_->setPage(page_);
  // Frames are handed over as pixels: the view is never on a screen.
  view_->setAttribute(Qt::WA_DontShowOnScreen);
  view_->setAttribute(Qt::WA_TranslucentBackground);
  Resize();
  view_->show();
  if (auto* surface = view_->findChild<QQuickWidget*>()) Watch(surface);
  if (Opened()) page_->load(QUrl(QString::fromStdString(url)));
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
  frame_ = {};
}

void Browser::KeepTransparent() {
  // Qt hands a color on to Chromium only when it differs from the last.
  const QColor clear(0, 0, 0, 0), alsoClear(255, 255, 255, 0);
  page_->setBackgroundColor(page_->backgroundColor() == clear ? alsoClear : clear);
}

void Browser::LoadPage(const std::string& url) { page_->load(QUrl(QString::fromStdString(url))); }

void Browser::PlaceView(const CefRect& area) {
  // The document keeps its layout at the page's size (the stage page sizes
  // its root itself).
  view_->resize(area.width, area.height);
}

void Browser::MoveView(const CefRect& area, int move) {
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

void Browser::RunPendingRendering() {
  if (!surface_ || closed_) return;
  running_ = true;
  const Pending pending = RenderPending(surface_);
  running_ = false;
  if (pending == Pending::kUnknown) SceneTimerLost();
}

void Browser::SceneTimerLost() {
  if (std::exchange(timerLost_, true)) return;
  Console(LOGSEVERITY_ERROR, kSceneTimerLost, "", 0);
}

void Browser::Watch(QQuickWidget* surface) {
  if (surface == surface_) return;
  if (surface_) QObject::disconnect(surface_->quickWindow(), nullptr, view_, nullptr);
  surface_ = surface;
  // QQuickWidget renders on the UI thread: counted as it happens, before the
  // queued call below runs, so that a rendering is known to come after a
  // drawn move or not.
  QObject::connect(
      surface->quickWindow(), &QQuickWindow::afterRendering, view_,
      [this] {
        ++renderings_;
        if (running_) ++run_;
        if (renderings_ >= kUnrunRenderings && run_ == 0) SceneTimerLost();
      },
      Qt::DirectConnection);
  QObject::connect(
      surface->quickWindow(), &QQuickWindow::afterRendering, view_, [this] { Rendered(); }, Qt::QueuedConnection);
}

void Browser::Rendered() {
  if (renderedAt_ == 0) renderedAt_ = kivo::base::trace::Now();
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
  kivo::base::trace::Begin(std::exchange(renderedAt_, 0));
  // QImage's premultiplied ARGB32 is BGRA in memory, rows of 4 × width bytes.
  const CefRect changed = whole ? CefRect{0, 0, width_, height_} : named;
  internal::Browser::Deliver(frame_.constBits(), width_, height_, changed, named);
  Taken();
}

std::string Browser::PageMessage(const std::string& json) {
  const QJsonObject m = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
  return Dispatch(internal::ParsePageMessage(Fields(m)));
}

void Browser::RunInPage(const std::string& script) {
  if (closed_) return;
  page_->runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld);
}

void Browser::SendPointer(const Pointer& p) {
  if (!surface_) return;
  QWidget* target = view_->focusProxy() ? view_->focusProxy() : surface_.data();
  if (p.kind == Pointer::Kind::kLeave) {
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(target, &leave);
    return;
  }
  const QEvent::Type type = p.kind == Pointer::Kind::kMove    ? QEvent::MouseMove
                            : p.kind == Pointer::Kind::kPress ? QEvent::MouseButtonPress
                                                              : QEvent::MouseButtonRelease;
  const Qt::MouseButton button = p.kind == Pointer::Kind::kMove ? Qt::NoButton
                                 : p.button == MBT_LEFT         ? Qt::LeftButton
                                 : p.button == MBT_MIDDLE       ? Qt::MiddleButton
                                                                : Qt::RightButton;
  const QPointF at(p.x, p.y);
  Qt::MouseButtons buttons = (p.modifiers & EVENTFLAG_LEFT_MOUSE_BUTTON) ? Qt::LeftButton : Qt::NoButton;
  if (type == QEvent::MouseButtonPress) buttons |= button;
  if (type == QEvent::MouseButtonRelease) buttons &= ~button;
  QMouseEvent event(type, at, target->mapToGlobal(at), button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &event);
}

}  // namespace cef::qt
