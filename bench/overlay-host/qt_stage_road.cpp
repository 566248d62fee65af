// The stage page on Qt WebEngine, put on screen the way the overlay host puts
// it: one windowless page holding every shown slot, drawn by Chromium's
// software raster and compositor into Qt Quick's software scene graph, and
// each slot's part copied into a translucent window of its own whenever it
// changed. The Qt road of stage_roads_bench.py, started by its host
// (qt_road_host.py), which writes one JSON line on standard input:
//   {"root": web root, "url": the stage's address, "page": [w, h],
//    "layout": the stage's layout, "slots": [[x, y, w, h, screen x, screen y]...],
//    "trace": frame-trace folder or ""}
// (without a layout the page runs on its own, on its mock data)
// and ends it by closing standard input. Prints "ready" once the first frame
// is taken, the frames taken and put per window so far for each further line
// of input, and the same on standard error at its end.
//
// With --check it loads a still translucent panel and a translucent box that
// moves over it and off it, and checks every frame for 3 s: pixels outside
// both keep alpha 0, the panel keeps its colour, and as many pixels carry the
// box's colour as the box covers (a trail or blending over the last frame
// fails). Exit status 0 when every frame was exact.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char kScheme[] = "kivo-widget";
constexpr qint64 kFileLimit = 32 << 20;  // the largest file the stage serves is far below

// The host's bridge as the stage page finds it: the layout as the one "stage"
// answer, frame-trace marks handed over as console lines, every other request
// answered as handled.
constexpr char kBridge[] = R"js((() => {
  const layout = %1;
  window.kivoQuery = (q) => {
    let msg = {};
    try { msg = JSON.parse(q.request); } catch (e) {}
    if (msg.type === "stage") setTimeout(() => q.onSuccess(JSON.stringify(layout)), 0);
    else {
      if (msg.type === "trace") console.debug("kivo-trace " + JSON.stringify(msg.marks));
      setTimeout(() => q.onSuccess("{}"), 0);
    }
    return 1;
  };
})();)js";

// Qt WebEngine 6.4 lets no custom scheme use fetch() (only XMLHttpRequest),
// and the stage fetches its widgets' manifests: fetch() on the scheme goes
// through XMLHttpRequest.
constexpr char kFetchShim[] = R"js((() => {
  const fetched = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = new URL(typeof input === "string" ? input : input.url, location.href);
    if (url.protocol !== "kivo-widget:") return fetched(input, init);
    return new Promise((resolve, reject) => {
      const x = new XMLHttpRequest();
      x.open((init && init.method) || "GET", url.href);
      x.responseType = "arraybuffer";
      x.onload = () => resolve(new Response(x.response, {
        status: x.status || 200, headers: { "content-type": x.getResponseHeader("content-type") || "" } }));
      x.onerror = () => reject(new TypeError("Failed to fetch " + url.href));
      x.send();
    });
  };
})();)js";

constexpr int kCheckWidth = 320, kCheckHeight = 140;
constexpr int kPanelX = 20, kPanelY = 20, kPanelW = 280, kPanelH = 100, kBox = 12, kBoxY = 60;
constexpr char kCheckPage[] = R"html(<!doctype html><html><body style="margin:0;background:transparent">
<div style="position:absolute;left:20px;top:20px;width:280px;height:100px;background:rgba(0,0,255,0.5)"></div>
<div id="b" style="position:absolute;left:0;top:60px;width:12px;height:12px;background:rgba(255,0,0,0.5)"></div>
<script>let x = 0; function f() { x = (x + 3) % 305; b.style.left = x + "px"; requestAnimationFrame(f); } f();</script>
</body></html>)html";

// The web root's files under kivo-widget://stage/.
class FileScheme : public QWebEngineUrlSchemeHandler {
 public:
  explicit FileScheme(QString root, QObject* parent) : QWebEngineUrlSchemeHandler(parent), root_(std::move(root)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    // As the host serves them: the widgets' folder, and the stage's for the rest.
    const QString asked = job->requestUrl().path();
    const QFileInfo info(root_ + "/" + (asked.startsWith("/widgets/") ? asked.mid(1) : "stage" + asked));
    const QString path = info.canonicalFilePath();
    if (root_.isEmpty() || job->requestUrl().host() != "stage" || !path.startsWith(root_ + "/") || !info.isFile() ||
        info.size() > kFileLimit) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* file = new QFile(path, job);
    if (!file->open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    job->reply(Kind(info.suffix()), file);
  }

 private:
  static QByteArray Kind(const QString& suffix) {
    if (suffix == "js" || suffix == "mjs") return "text/javascript";
    if (suffix == "html") return "text/html";
    if (suffix == "json") return "application/json";
    if (suffix == "css") return "text/css";
    if (suffix == "svg") return "image/svg+xml";
    if (suffix == "png") return "image/png";
    if (suffix == "woff2") return "font/woff2";
    return "application/octet-stream";
  }
  QString root_;
};

// Writes the page's trace marks as the other roads' processes write theirs.
class Page : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, FILE* trace) : QWebEnginePage(profile), trace_(trace) {}

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                const QString& source) override {
    if (message.startsWith("kivo-trace ")) {
      if (!trace_) return;
      for (const QJsonValue mark : QJsonDocument::fromJson(message.mid(11).toUtf8()).array()) {
        const QJsonArray m = mark.toArray();
        const QString hop = m.at(0).toString();
        if (m.size() == 3 && (hop == "got" || hop == "drawn"))
          std::fprintf(trace_, "hop %s %.6f %lld\n", qPrintable(hop), m.at(1).toDouble(),
                       static_cast<long long>(m.at(2).toDouble()));
      }
      std::fflush(trace_);
      return;
    }
    std::fprintf(stderr, "page: %s (%s:%d)\n", qPrintable(message.left(500)), qPrintable(source), line);
  }

 private:
  FILE* trace_;
};

// One slot's window: its part of the stage's last frame, copied over whole.
class SlotWindow : public QWidget {
 public:
  SlotWindow(QRect part, QPoint at) : part_(part) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint |
                   Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setGeometry(QRect(at, part.size()));
  }
  // Takes the slot's part of the frame; true when it changed and was put.
  bool Take(const QImage& frame) {
    QImage part = frame.copy(part_);
    if (part == image_) return false;
    image_ = std::move(part);
    repaint();
    ++puts_;
    return true;
  }
  long long puts() const { return puts_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(0, 0, image_);
  }

 private:
  QRect part_;
  QImage image_;
  long long puts_ = 0;
};

// Whether one frame of the check page is exact; the first wrong pixel otherwise.
std::string CheckFrame(const QImage& frame) {
  const QImage img = frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (img.width() < kCheckWidth || img.height() < kCheckHeight) return "frame too small";
  int box = 0;
  for (int y = 0; y < kCheckHeight; ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < kCheckWidth; ++x) {
      const QRgb px = row[x];
      const bool panel = x >= kPanelX && x < kPanelX + kPanelW && y >= kPanelY && y < kPanelY + kPanelH;
      if (qRed(px) > 8) {
        ++box;
        continue;
      }
      const bool ok =
          panel ? std::abs(qAlpha(px) - 128) <= 1 && std::abs(qBlue(px) - 128) <= 1 && qGreen(px) == 0 : px == 0;
      if (!ok) {
        char text[160];
        std::snprintf(text, sizeof text, "pixel %d,%d is %08x, %s", x, y, px,
                      panel ? "the panel's colour expected" : "clear expected");
        return text;
      }
    }
  }
  if (box != kBox * kBox) return "the box's colour on " + std::to_string(box) + " pixels, the box covers 144";
  return {};
}

long long RealtimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc > 1 && std::string(argv[1]) == "--check";
  // Chromium's software compositor and Qt Quick's software scene graph: no GL anywhere.
  if (!std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);  // Chromium will not sandbox as root
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QApplication app(argc, argv);

  QJsonObject setup;
  if (!check) {
    std::string line;
    for (int c; (c = std::getchar()) != EOF && c != '\n';) line += static_cast<char>(c);
    setup = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    if (setup["root"].toString().isEmpty() || setup["url"].toString().isEmpty()) {
      std::fprintf(stderr, "qt_stage_road: no setup line (a web root and an address) on standard input\n");
      return 2;
    }
  }
  FILE* trace = nullptr;
  if (const QString folder = setup["trace"].toString(); !folder.isEmpty()) {
    const std::string path = (folder + "/qt-" + QString::number(getpid()) + ".trace").toStdString();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || !(trace = fdopen(fd, "a"))) {
      std::fprintf(stderr, "qt_stage_road: cannot write %s\n", path.c_str());
      return 2;
    }
  }

  QWebEngineProfile profile;  // off the record: nothing kept on disk
  profile.installUrlSchemeHandler(kScheme, new FileScheme(QDir(setup["root"].toString()).canonicalPath(), &app));
  Page page(&profile, trace);
  page.setBackgroundColor(Qt::transparent);
  QWebEngineScript shim;
  shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
  shim.setWorldId(QWebEngineScript::MainWorld);
  shim.setSourceCode(kFetchShim);
  page.scripts().insert(shim);
  if (setup.contains("layout")) {
    QWebEngineScript bridge;
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::MainWorld);
    bridge.setSourceCode(QString(kBridge).arg(
        QString::fromUtf8(QJsonDocument(setup["layout"].toObject()).toJson(QJsonDocument::Compact))));
    page.scripts().insert(bridge);
  }
  const QJsonArray size = setup["page"].toArray();
  const QSize page_size = check ? QSize(kCheckWidth, kCheckHeight) : QSize(size.at(0).toInt(), size.at(1).toInt());

  QWebEngineView view;
  view.setPage(&page);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.setAttribute(Qt::WA_TranslucentBackground);
  view.resize(page_size);
  view.show();

  std::vector<std::unique_ptr<SlotWindow>> windows;
  for (const QJsonValue v : setup["slots"].toArray()) {
    const QJsonArray s = v.toArray();
    windows.push_back(
        std::make_unique<SlotWindow>(QRect(s.at(0).toInt(), s.at(1).toInt(), s.at(2).toInt(), s.at(3).toInt()),
                                     QPoint(s.at(4).toInt(), s.at(5).toInt())));
    windows.back()->show();
  }

  long long taken = 0, changed = 0, checked = 0, since_load = -1;
  QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool) { since_load = 0; });
  std::string fault;
  bool due = false;
  QQuickWidget* surface = nullptr;
  const auto take = [&] {
    due = false;
    // The scene's last rendering as the widget paints it; grabbing the
    // framebuffer would render the scene again and so ask for another frame.
    QImage frame(surface->size(), QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::transparent);
    surface->render(&frame, {}, {}, QWidget::RenderFlags());
    if (++taken == 1 && !check) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    bool any = false;
    for (auto& window : windows) any = window->Take(frame) || any;
    changed += any;
    // The check starts a few frames after the page is in.
    if (check && since_load >= 0 && ++since_load > 10 && fault.empty()) {
      ++checked;
      fault = CheckFrame(frame);
    }
  };
  // The view's scene is made when the page first renders; each frame it
  // renders is taken once it is done.
  QTimer find;
  QObject::connect(&find, &QTimer::timeout, [&] {
    surface = view.findChild<QQuickWidget*>();
    if (!surface) return;
    find.stop();
    QObject::connect(
        surface->quickWindow(), &QQuickWindow::afterRendering, &app,
        [&] {
          if (due) return;
          due = true;
          QTimer::singleShot(0, &app, take);
        },
        Qt::QueuedConnection);
  });
  find.start(10);

  QSocketNotifier input(0, QSocketNotifier::Read);
  if (check) {
    view.setHtml(kCheckPage);
    QTimer::singleShot(3000, &app, &QApplication::quit);
  } else {
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) return app.quit();
      std::printf("taken %lld changed %lld put", taken, changed);
      for (auto& window : windows) std::printf(" %lld", window->puts());
      std::printf("\n");
      std::fflush(stdout);
    });
    view.load(QUrl(setup["url"].toString()));
  }
  const long long start = RealtimeNs();
  app.exec();
  const double seconds = static_cast<double>(RealtimeNs() - start) / 1e9;
  std::fprintf(stderr, "qt_stage_road: %lld frames taken, %lld changed a slot, in %.1f s; put per slot:", taken,
               changed, seconds);
  for (auto& window : windows) std::fprintf(stderr, " %lld", window->puts());
  std::fprintf(stderr, "\n");
  if (trace) std::fclose(trace);
  if (!check) return 0;
  if (checked == 0) fault = "no frame was taken";
  std::printf("translucency over %lld frames: %s\n", checked, fault.empty() ? "exact" : fault.c_str());
  return fault.empty() ? 0 : 1;
}
