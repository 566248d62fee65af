// The Qt WebEngine runtime: a thread of its own runs Qt's event loop as the
// UI thread (QApplication on the offscreen platform: frames are handed over
// as pixels and the host makes its own windows), Chromium drawing in
// software; the application's custom schemes are registered before Qt
// starts and served through the client's request hooks and the registered
// scheme handler factories.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QQuickWindow>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cef/internal.h"
#include "cef/qt_browser.h"
#include "cef/ui_thread.h"

namespace cef {
namespace qt {
namespace {

using internal::UiThread;

// How long the engine's stop waits for its thread.
constexpr std::chrono::seconds kStopBound{10};

struct State {
  std::mutex mu;
  std::condition_variable loopEnded;
  bool running = false;
  bool stopping = false;
  bool ended = false;
  bool wakePending = false;
  std::deque<std::function<void()>> tasks;
  QApplication* app = nullptr;  // under mu: posts wake its loop
  UiThread ui;
  std::thread::id uiId;
  // UI thread only.
  BrowserOptions options;
  std::map<int, CefRefPtr<Browser>> browsers;
  int nextId = 0;
};
State& S() {
  static State s;
  return s;
}

void Drain() {
  State& s = S();
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(s.mu);
      if (s.tasks.empty()) {
        s.wakePending = false;
        return;
      }
      task = std::move(s.tasks.front());
      s.tasks.pop_front();
    }
    task();
  }
}

// Queues the task for the UI thread, in order; false once stopping began
// unless forced.
bool Post(std::function<void()> task, bool force = false) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.running || !s.app || (s.stopping && !force)) return false;
  s.tasks.push_back(std::move(task));
  if (!s.wakePending) {
    s.wakePending = true;
    QMetaObject::invokeMethod(s.app, &Drain, Qt::QueuedConnection);
  }
  return true;
}

void EndLoop() {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.ended = true;
  s.loopEnded.notify_all();
}

QWebEngineUrlScheme::Flags FlagsOf(int options) {
  QWebEngineUrlScheme::Flags flags;
  if (options & CEF_SCHEME_OPTION_SECURE) flags |= QWebEngineUrlScheme::SecureScheme;
  if (options & CEF_SCHEME_OPTION_LOCAL) flags |= QWebEngineUrlScheme::LocalScheme;
  if (options & CEF_SCHEME_OPTION_CORS_ENABLED) flags |= QWebEngineUrlScheme::CorsEnabled;
  if (options & CEF_SCHEME_OPTION_CSP_BYPASSING) flags |= QWebEngineUrlScheme::ContentSecurityPolicyIgnored;
  return flags;
}

// Chromium's own switches, which Qt WebEngine reads from its variable: the
// application's and software drawing, after any the user set.
std::string ChromiumFlags(const internal::ProcessRecord& record) {
  const char* given = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  std::string flags = given ? given : "";
  flags += (flags.empty() ? "" : " ") + std::string("--disable-gpu");
  for (const auto& [name, value] : record.switches) flags += " --" + name + (value.empty() ? "" : "=" + value);
  return flags;
}

void RunUi(const internal::ProcessRecord& record, CefRefPtr<CefApp> app, std::shared_ptr<std::promise<bool>> started) {
  State& s = S();
  std::string schemes;
  for (const auto& [name, options] : record.schemes) {
    QWebEngineUrlScheme scheme(QByteArray::fromStdString(name));
    scheme.setSyntax(options & CEF_SCHEME_OPTION_STANDARD ? QWebEngineUrlScheme::Syntax::Host
                                                          : QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(FlagsOf(options));
    QWebEngineUrlScheme::registerScheme(scheme);
    schemes += (schemes.empty() ? "" : " ") + name + ":";
  }
  // Chromium's software compositor into Qt Quick's software scene graph: no
  // GL anywhere.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  std::string name = "KivoOverlay", platformOption = "-platform", platform = "offscreen";
  char* argv[] = {name.data(), platformOption.data(), platform.data(), nullptr};
  int argc = 3;
  bool stopped = false;
  {
    auto* qapp = new QApplication(argc, argv);
    // Browsers come and go; the loop ends at the engine's stop alone.
    qapp->setQuitOnLastWindowClosed(false);
    s.options.app = app;
    s.options.schemes = record.schemes;
    s.options.contentSecurityPolicy = ContentSecurityPolicy(schemes);
    {
      std::lock_guard lock(s.mu);
      s.app = qapp;
      s.running = true;
      s.uiId = std::this_thread::get_id();
      // A start that gave up waiting has already asked for the stop.
      stopped = s.stopping;
    }
    started->set_value(true);
    if (!stopped) qapp->exec();
    for (auto& [id, b] : std::map<int, CefRefPtr<Browser>>(s.browsers)) b->Close();
    s.browsers.clear();
    s.options = {};
    app = nullptr;
    {
      std::lock_guard lock(s.mu);
      s.app = nullptr;
    }
    delete qapp;
  }
  EndLoop();
}

class QtEngine final : public internal::Engine {
 public:
  bool Start(const CefSettings& settings, CefRefPtr<CefApp> app, int& exitCode) override {
    State& s = S();
    // Qt's application object is made once in a process: the engine runs once.
    if (s.ui.Started() || s.ended) {
      exitCode = 1;
      return false;
    }
    // Without a helper Qt would end the whole process, without a word, once
    // it started one; with one that cannot run, no page would ever draw.
    if (const std::string fault = internal::QtHelperFault(); !fault.empty()) {
      internal::ReportStartup(LOGSEVERITY_ERROR, fault + ": Qt WebEngine cannot start");
      exitCode = 1;
      return false;
    }
    // The inspector's server has no authentication: only when asked for,
    // and only on loopback.
    if (settings.remote_debugging_port > 0)
      setenv("QTWEBENGINE_REMOTE_DEBUGGING", ("127.0.0.1:" + std::to_string(settings.remote_debugging_port)).c_str(),
             1);
    // Before the engine's thread: the variables are read there.
    const internal::ProcessRecord record = internal::StartProcess("", app);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", ChromiumFlags(record).c_str(), 1);
    // Chromium's sandbox will not run as root; elsewhere it stays on.
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    auto started = std::make_shared<std::promise<bool>>();
    std::future<bool> result = started->get_future();
    if (!s.ui.Start([record, app, started]() mutable { RunUi(record, std::move(app), std::move(started)); })) {
      exitCode = 1;
      return false;
    }
    if (result.wait_for(std::chrono::seconds(30)) == std::future_status::ready && result.get()) return true;
    exitCode = 1;
    Stop();
    return false;
  }

  void Stop() override {
    State& s = S();
    Post([] {
      for (auto& [id, b] : std::map<int, CefRefPtr<Browser>>(S().browsers)) b->Close();
      S().browsers.clear();
    });
    {
      std::lock_guard lock(s.mu);
      s.stopping = true;
    }
    Post([] { QCoreApplication::quit(); }, true);
    // The loop's end and Qt's teardown after it (the browsers, the
    // application object, Chromium's processes) have the thread's bound too.
    bool ended = true;
    {
      std::unique_lock lock(s.mu);
      if (s.ui.Started()) ended = s.loopEnded.wait_for(lock, kStopBound, [&] { return s.ended; });
      s.running = false;
      s.tasks.clear();
    }
    if (!ended)
      internal::EndProcessAtStop("the browser engine's thread did not end within " +
                                 std::to_string(kStopBound.count()) + " s");
    s.ui.Join(kStopBound);
  }

  bool PostUi(std::function<void()> task) override { return Post(std::move(task)); }
  bool OnUi() override { return std::this_thread::get_id() == S().uiId; }

  bool CreateBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client, const std::string& url,
                     const CefBrowserSettings&) override {
    return Post([info, client, url] {
      State& s = S();
      const int id = ++s.nextId;
      CefRefPtr<Browser> b(new Browser(id, client, info));
      s.browsers[id] = b;
      b->Create(s.options, url);
    });
  }

  // Chromium's renderer and utility processes are Qt WebEngine's own
  // (QtWebEngineProcess); a process started with a type runs the
  // application's hooks and ends.
  int RunSubProcess(const std::string&, CefRefPtr<CefApp>) override { return 0; }
};

}  // namespace

void ForgetBrowser(int id) { S().browsers.erase(id); }

}  // namespace qt

namespace internal {
Engine& QtEngine() {
  static qt::QtEngine engine;
  return engine;
}

CefString QtVersion() {
  return std::string("Qt WebEngine ") + qWebEngineVersion() + " (Chromium " + qWebEngineChromiumVersion() + ")";
}

std::string QtHelperFault() {
  constexpr char kHelper[] = "QtWebEngineProcess";
  // Where Qt looks, in its order: the variable's path alone where it is
  // set, else Qt's own folder for programs and then the program's folder.
  std::vector<std::string> places;
  if (const char* given = std::getenv("QTWEBENGINEPROCESS_PATH"); given && *given) {
    places.push_back(given);
  } else {
    places.push_back(QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath).toStdString() + "/" + kHelper);
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) places.push_back((program.parent_path() / kHelper).string());
  }
  for (const std::string& place : places) {
    struct stat st;
    if (stat(place.c_str(), &st) != 0) continue;
    // Qt takes the first that exists, whether or not it can run.
    if (S_ISREG(st.st_mode) && access(place.c_str(), X_OK) == 0) return {};
    return "Qt WebEngine's helper process " + place + " is not an executable file";
  }
  std::string looked;
  for (const std::string& place : places) looked += (looked.empty() ? "" : " or ") + place;
  return "Qt WebEngine's helper process is missing: no " + looked;
}

CefString QtLibrary() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&qWebEngineVersion), &info) && info.dli_fname) return info.dli_fname;
  return {};
}
}  // namespace internal

}  // namespace cef
