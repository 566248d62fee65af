/*
 * Starts the embedded browser engine from the host's directories and flags, and shuts it down
 * again. Initialize checks that the engine's files exist, publishes the data port that
 * IsAllowedRequest reads, starts the engine and then registers the widget file handler. Shutdown
 * first gives open browsers a bounded time to close. g_initialized turns a repeated Initialize or
 * an unneeded Shutdown into a no-op; it is a plain bool, so these calls must not overlap on
 * different threads.
 */
#include "cef_host.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "log.h"
#include "overlay_app.h"
#include "pkg/base/mutex.h"
#include "text.h"
#include "widget_scheme.h"

namespace kivo::overlay_host {

using namespace cef;

std::atomic<std::int32_t> g_openBrowsers{0};

namespace {
bool g_initialized = false;
std::atomic<std::uint16_t> g_dataPort{0};

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A port on 127.0.0.1 that is free now, for the engine to listen on; 0 when
// none can be had. Neither engine takes a port of its own choosing, nor any
// other channel than TCP, so the port is drawn here and not fixed.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // sin_port is still 0, so bind lets the kernel pick a free port and getsockname reads back which
  // one.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  // Closed before returning, because the engine has to bind the port itself.
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// The faults the runtime reports while it starts, in order, from any thread:
// why it did not.
class Faults {
 public:
  void Add(const std::string& text) {
    std::lock_guard lock(mu_);
    // Joins the faults in order of arrival: "a" and then "b" read "a; b".
    text_ += (text_.empty() ? "" : "; ") + text;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable base::Mutex mu_;
  std::string text_ KIVO_GUARDED_BY(mu_);
};

// Where the developer finds the inspector, and who else can.
void LogInspector(int port) {
  if (port == 0) {
    Log(kWarn, "Host: no free loopback port for the inspector: it stays off");
    return;
  }
  Log(kWarn, "Host: the inspector listens on http://127.0.0.1:%d without authentication: every local user can reach it",
      port);
}
}  // namespace

std::string PathToUtf8(const std::u16string& path) { return Utf16ToUtf8(path); }
std::u16string Utf8ToWide(const std::string& text) { return Utf8ToUtf16(text); }

bool IsAllowedRequest(const std::string& address) {
  if (address.starts_with("kivo-widget://stage/") || (address.size() > 10 && address.starts_with("devtools://")))
    return true;
  const std::uint16_t port = g_dataPort.load();
  return port != 0 && address.starts_with("ws://127.0.0.1:" + std::to_string(port) + "/");
}

CefSettings CefHost::SettingsFor(const Host& host) {
  const std::string program = PathToUtf8(host.programDir);
  const std::string cache = PathToUtf8(host.cacheDir);
  CefSettings s;
  s.no_sandbox = true;
  s.browser_subprocess_path = program + "/" + kHelperFileName;
  // The engine runs its message loop on a thread of its own, so Shutdown can sleep on the calling
  // thread while browsers close.
  s.multi_threaded_message_loop = true;
  s.windowless_rendering_enabled = true;
  s.persist_session_cookies = false;
  s.root_cache_path = cache;
  s.resources_dir_path = program;
  s.locales_dir_path = program + "/locales";
  s.log_file = cache + "/cef.log";
  s.log_severity = LOGSEVERITY_WARNING;
  // Remote debugging has no authentication: only when the desktop program
  // asks (a development build whose developer asked).
  s.remote_debugging_port = host.devtools ? FreeLoopbackPort() : 0;
  s.background_color = 0;
  return s;
}

std::string CefHost::RuntimeLibrary(const Host& host) {
  const std::string library = CefRuntimeLibraryPath();
  // An absolute path is kept as it is; a bare name is looked up in the program directory.
  return library.starts_with('/') ? library : PathToUtf8(host.programDir) + "/" + library;
}

bool CefHost::Initialized() { return g_initialized; }

std::expected<void, std::string> CefHost::Initialize(const Host& host) {
  if (g_initialized) return {};
  // Before the runtime's first use, which chooses its engine.
  auto faults = std::make_shared<Faults>();
  CefSetStartupReport([faults](cef_log_severity_t severity, const std::string& text) {
    Log(severity >= LOGSEVERITY_ERROR ? kError : kWarn, "Host: %s", LogText(text).c_str());
    if (severity >= LOGSEVERITY_ERROR) faults->Add(text);
  });
  const std::string program = PathToUtf8(host.programDir);
  // Checked before the engine starts, so that a missing file is reported by its path and not as a
  // bare exit code.
  for (const std::string& file : {program + "/" + kHelperFileName, RuntimeLibrary(host)})
    if (!Exists(file)) {
      Log(kError, "Host: the browser engine's %s is missing", LogText(file).c_str());
      return std::unexpected(file + " is missing");
    }
  const CefSettings settings = SettingsFor(host);
  // Stored before the engine starts, so the allow-list already knows the port when the first
  // request comes.
  g_dataPort.store(host.dataPort);
  CefRefPtr<OverlayApp> app(new OverlayApp());
  if (!CefInitialize(CefMainArgs{}, settings, app, nullptr)) {
    const int code = CefGetExitCode();
    Log(kError, "Host: the browser engine did not start (exit code %d)", code);
    // The reported errors say more than the code, which is used only when there are none: code 5
    // gives "its start ended with exit code 5".
    const std::string why = faults->Text();
    return std::unexpected(why.empty() ? "its start ended with exit code " + std::to_string(code) : why);
  }
  // CEF accepts scheme handler factories only once CefInitialize has succeeded.
  CefRegisterSchemeHandlerFactory(kWidgetScheme, "stage", new WidgetSchemeHandlerFactory(host.webRoot));
  g_initialized = true;
  // The port is drawn anew on each SettingsFor call, so it is logged from the settings the engine
  // was started with.
  if (host.devtools) LogInspector(settings.remote_debugging_port);
  Log(kInfo, "Host: %s initialized, web root %s", CefEngineVersion().c_str(),
      LogText(PathToUtf8(host.webRoot)).c_str());
  return {};
}

void CefHost::Shutdown(int exitCode) {
  if (!g_initialized) return;
  // Polls every 10 ms for at most 3 seconds, so a browser that does not close delays the exit but
  // cannot block it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (g_openBrowsers.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (const int open = g_openBrowsers.load(); open > 0) Log(kWarn, "Host: %d browser(s) still open at shutdown", open);
  CefShutdownBeforeExit(exitCode, [](const std::string& why) { Log(kError, "Host: %s", why.c_str()); });
  g_initialized = false;
}

}  // namespace kivo::overlay_host
