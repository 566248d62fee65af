// The Qt WebEngine runtime: a thread of its own runs Qt's event loop as the
// UI thread (QApplication on the offscreen platform: frames are handed over
// as pixels and the host makes its own windows), Chromium drawing in
// software; the application's custom schemes are registered before Qt
// starts and served through the client's request hooks and the registered
// scheme handler factories.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QQuickWindow>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cef/engine/loop_engine.h"
#include "cef/qt/inherited_switches.h"
#include "cef/qt/qt_browser.h"
#include "cef/qt/user_namespaces.h"
#include "cef/runtime/internal.h"
#include "cef/runtime/module.h"

namespace cef {
namespace qt {
namespace {

QWebEngineUrlScheme::Flags FlagsOf(int options) {
  QWebEngineUrlScheme::Flags flags;
  if (options & CEF_SCHEME_OPTION_SECURE) flags |= QWebEngineUrlScheme::SecureScheme;
  if (options & CEF_SCHEME_OPTION_LOCAL) flags |= QWebEngineUrlScheme::LocalScheme;
  if (options & CEF_SCHEME_OPTION_CORS_ENABLED) flags |= QWebEngineUrlScheme::CorsEnabled;
  if (options & CEF_SCHEME_OPTION_CSP_BYPASSING) flags |= QWebEngineUrlScheme::ContentSecurityPolicyIgnored;
  return flags;
}

constexpr char kFlagsVariable[] = "QTWEBENGINE_CHROMIUM_FLAGS";
constexpr char kInspectorVariable[] = "QTWEBENGINE_REMOTE_DEBUGGING";

// Whether the environment named an address for the inspector, left out.
bool& InspectorVariableSet() {
  static bool set = false;
  return set;
}

// The switches the user's environment gave Chromium, kept from the
// environment's step to the start.
InheritedSwitches& Inherited() {
  static InheritedSwitches inherited;
  return inherited;
}

// Before the program's threads: Chromium's switches leave the environment
// (its variable would override the application object's arguments, which
// carry them all: the engine's, the inspector's port where asked for and
// those of the user's that are kept), as does Qt's own inspector variable;
// what else Qt reads is set.
void PrepareEnvironment() {
  const char* flags = std::getenv(kFlagsVariable);
  Inherited() = FilterInheritedSwitches(flags ? flags : "");
  unsetenv(kFlagsVariable);
  InspectorVariableSet() = std::getenv(kInspectorVariable) != nullptr;
  unsetenv(kInspectorVariable);
  // Everything draws in software: without this the offscreen platform would
  // load the display's GL driver for a shared context nothing ever uses.
  setenv("QT_QPA_OFFSCREEN_NO_GLX", "1", 1);
  // Chromium's sandbox will not run as root.
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
}

// The application object's arguments: the offscreen platform, then
// Chromium's switches past the word that marks them, the user's kept first,
// so that where both name one, the engine's own value is the one Chromium
// takes. The inspector's server has no authentication: only when asked for,
// and only on loopback, which is where Qt binds the port a switch names.
std::vector<std::string> Arguments(const internal::ProcessRecord& record, int inspectorPort) {
  std::vector<std::string> args = {"KivoOverlay", "-platform", "offscreen", "--webEngineArgs"};
  args.insert(args.end(), Inherited().kept.begin(), Inherited().kept.end());
  args.push_back("--disable-gpu");
  for (const auto& [name, value] : record.switches) args.push_back("--" + name + (value.empty() ? "" : "=" + value));
  if (inspectorPort > 0) args.push_back("--remote-debugging-port=" + std::to_string(inspectorPort));
  return args;
}

// Where Qt WebEngine's helper process cannot be run, why, naming the file;
// empty where it can. Qt ends the whole process at once, silently, when it
// finds no helper, and one it finds but cannot run never draws a page.
std::string HelperFault() {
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

class QtEngine final : public internal::LoopEngine {
 private:
  bool Prepare(const CefSettings& settings, CefRefPtr<CefApp> app) override {
    if (const std::string fault = internal::EnvironmentFault(); !fault.empty()) {
      internal::ReportStartup(LOGSEVERITY_ERROR, fault + ": Qt WebEngine cannot start");
      return false;
    }
    // Without a helper Qt would end the whole process, without a word, once
    // it started one; with one that cannot run, no page would ever draw.
    if (const std::string fault = HelperFault(); !fault.empty()) {
      internal::ReportStartup(LOGSEVERITY_ERROR, fault + ": Qt WebEngine cannot start");
      return false;
    }
    if (InspectorVariableSet())
      internal::ReportStartup(LOGSEVERITY_WARNING, std::string("Qt WebEngine: ") + kInspectorVariable +
                                                       " is left out: it opens the inspector");
    for (const InheritedSwitches::Dropped& d : Inherited().dropped)
      internal::ReportStartup(LOGSEVERITY_WARNING, std::string("Qt WebEngine: the switch ") + d.name + " in " +
                                                       kFlagsVariable + " is left out: " + d.why);
    record_ = internal::StartProcess("", app);
    args_ = Arguments(record_, settings.remote_debugging_port);
    // Chromium's sandbox without user namespaces keeps only its seccomp
    // filter.
    if (geteuid() != 0)
      if (const std::string missing = internal::UserNamespacesMissing(); !missing.empty())
        internal::ReportStartup(LOGSEVERITY_WARNING,
                                missing +
                                    ": Qt WebEngine's renderers keep only the seccomp sandbox, in the host's "
                                    "process and network namespaces");
    return true;
  }

  bool SetUp(CefRefPtr<CefApp> app) override {
    std::string schemes;
    for (const auto& [name, options] : record_.schemes) {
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
    // The application object keeps its arguments for its life (the engine
    // lives as long as the process), and takes its own out of them.
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(args_.size());
    app_ = new QApplication(argc_, argv_.data());
    if (const std::string fault = ArgumentsFault(); !fault.empty()) {
      internal::ReportStartup(LOGSEVERITY_ERROR, fault + ": Qt WebEngine cannot start");
      delete std::exchange(app_, nullptr);
      return false;
    }
    // Browsers come and go; the loop ends at the engine's stop alone.
    app_->setQuitOnLastWindowClosed(false);
    options_.app = std::move(app);
    options_.schemes = record_.schemes;
    options_.contentSecurityPolicy = ContentSecurityPolicy(schemes);
    return true;
  }

  void TearDown() override {
    options_ = {};
    delete std::exchange(app_, nullptr);
  }

  void RunLoop() override { app_->exec(); }
  void QuitLoop() override { QCoreApplication::quit(); }
  void Wake() override {
    QMetaObject::invokeMethod(
        app_, [this] { Drain(); }, Qt::QueuedConnection);
  }

  void OpenBrowser(int id, CefRefPtr<CefClient> client, const CefWindowInfo& info, const std::string& url) override {
    CefRefPtr<Browser> b(new Browser(*this, id, client, info));
    Keep(b);
    b->Create(options_, url);
  }

  // Qt takes the platform's option, and only that, out of the arguments: it
  // would read any other of its own options there, and once it changed its
  // reading, Chromium's switches would not be where Qt WebEngine looks.
  std::string ArgumentsFault() const {
    const QStringList left = QCoreApplication::arguments();
    bool same = left.size() + 2 == static_cast<qsizetype>(args_.size());
    for (qsizetype i = 1; same && i < left.size(); ++i) same = left[i].toStdString() == args_[i + 2];
    return same ? std::string() : "Qt's application object did not take its arguments as the engine gave them";
  }

  internal::ProcessRecord record_;  // the browser process's, made before the thread
  std::vector<std::string> args_;   // the application object's, made before the thread
  std::vector<char*> argv_;
  int argc_ = 0;
  // UI thread only, but for app_, which Wake reads only while the loop runs.
  QApplication* app_ = nullptr;
  BrowserOptions options_;
};

}  // namespace

}  // namespace qt

}  // namespace cef

extern "C" const cef::internal::EngineModule* kivo_engine_module() {
  static const cef::internal::EngineModule module{
      cef::internal::kEngineModuleVersion,
      sizeof(cef::internal::EngineModule),
      []() -> cef::internal::Engine& {
        static cef::qt::QtEngine engine;
        return engine;
      },
      [] {
        return std::string("Qt WebEngine ") + qWebEngineVersion() + " (Chromium " + qWebEngineChromiumVersion() + ")";
      },
      [] { return cef::internal::LibraryOf(reinterpret_cast<const void*>(&qWebEngineVersion)); },
      cef::qt::HelperFault,
      cef::qt::PrepareEnvironment,
  };
  return &module;
}
