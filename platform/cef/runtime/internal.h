// The runtime's side of the engine seam: the engine each backend gives (the
// fake, or a real engine's module), process start-up as every process runs
// it, start-up reports, and the resource path from the client's request
// hooks to the scheme handler factories. Engine modules call these in the
// program that loaded them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cef/cef.h"

namespace cef::internal {

// What the application object did while one process started.
struct ProcessRecord {
  std::string type;  // "" for the browser process
  std::vector<std::pair<std::string, std::string>> switches;
  std::vector<std::pair<std::string, int>> schemes;
};

// Runs OnBeforeCommandLineProcessing and OnRegisterCustomSchemes as a
// process of the type does at its start.
ProcessRecord StartProcess(const std::string& type, CefRefPtr<CefApp> app);

class Engine {
 public:
  virtual ~Engine() = default;
  // Starts the UI thread; false with an exit code when the runtime refuses.
  virtual bool Start(const CefSettings& settings, CefRefPtr<CefApp> app, int& exitCode) = 0;
  // Ends every browser and joins the UI thread; a thread that cannot be
  // joined ends the process through EndProcessAtStop.
  virtual void Stop() = 0;
  virtual bool PostUi(std::function<void()> task) = 0;
  virtual bool OnUi() = 0;
  virtual bool CreateBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client, const std::string& url,
                             const CefBrowserSettings& settings) = 0;
  // A sub-process of the runtime, run to its end.
  virtual int RunSubProcess(const std::string& type, CefRefPtr<CefApp> app) = 0;
};

// The program's engine: the fake linked into a test, or the real engine
// module the runtime loaded at its first use (engines.cpp).
Engine& GetEngine();

// Ends the process when the engine's Stop cannot end its thread: `why` told
// to stderr and CefShutdownBeforeExit's last words, stdio flushed, and
// the process ended with its exit code (1 after a plain CefShutdown).
[[noreturn]] void EndProcessAtStop(const std::string& why);

// Why a real engine cannot trust the process environment it set in
// CefPrepareEnvironment: the program never ran that, or ran it with other
// threads about (setenv races their getenv); empty when it ran first.
std::string EnvironmentFault();

// A start-up fault, told to the program's CefSetStartupReport or to stderr.
void ReportStartup(cef_log_severity_t severity, const std::string& text);

// The factory registered for the scheme and domain, or null.
CefRefPtr<CefSchemeHandlerFactory> FindSchemeFactory(const std::string& scheme, const std::string& domain);
void ClearSchemeFactories();

// The client's request hooks on one load; false when they cancel it. Both
// real engines ask them for the loads their own schemes do not serve.
bool AllowLoad(CefRefPtr<CefClient> client, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
               CefRefPtr<CefRequest> request);

// One resource request as the browser makes it: the client's request hooks
// first, then the scheme's factory.
struct Resolved {
  bool blocked = false;                   // the client cancelled it
  CefRefPtr<CefResourceHandler> handler;  // null: failed (no factory, no file)
};
Resolved ResolveRequest(CefRefPtr<CefClient> client, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                        const std::string& url);

CefRefPtr<CefRequest> NewRequest(const std::string& url);

// A task that runs a callable; for the backends' own posts.
CefRefPtr<CefTask> MakeTask(std::function<void()> fn);

}  // namespace cef::internal
