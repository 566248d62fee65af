// Which real engine a program runs, chosen and loaded once at its first use,
// each one a module beside the program (loaded as the desktop program loads
// its window module, with the same checks): KIVO_OVERLAY_ENGINE=qt or webkit
// names one; otherwise WebKit composites where a GPU is found, and Qt
// WebEngine, which draws in software for less than WebKit on Mesa's software
// GL, where none is and its helper process can run. A named Qt WebEngine
// whose helper cannot run refuses to start. Where the chosen module cannot
// load (its toolkit is not installed), the other one runs; where neither
// can, the runtime refuses to start. The choice is made at the program's
// first word to the runtime, which should be CefPrepareEnvironment, first
// thing in main: what it says is told at the runtime's next use, once the
// program can hear it.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cef/runtime/internal.h"
#include "cef/runtime/module.h"
#include "pkg/base/module_file.h"

namespace cef {
namespace {

constexpr char kEngineVariable[] = "KIVO_OVERLAY_ENGINE";

struct EngineKind {
  std::string_view name;  // as KIVO_OVERLAY_ENGINE names it
  const char* title;
  const char* file;  // the module, beside the program
};

// The engines, the one a GPU serves best first.
constexpr EngineKind kWebKit{"webkit", "WebKitGTK", "kivo-engine-webkit.so"};
constexpr EngineKind kQt{"qt", "Qt WebEngine", "kivo-engine-qt.so"};
constexpr const EngineKind* kEngines[] = {&kWebKit, &kQt};

const EngineKind* Named(std::string_view name) {
  for (const EngineKind* kind : kEngines)
    if (kind->name == name) return kind;
  return nullptr;
}

const EngineKind& Other(const EngineKind& kind) { return &kind == &kWebKit ? kQt : kWebKit; }

// A GPU the system's GL can render on: a DRM render node this user may open
// for reading and writing (without one, Mesa's GL is its software one).
bool HasRenderNode() {
  DIR* dir = opendir("/dev/dri");
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir))
    if (std::string_view(entry->d_name).starts_with("renderD") &&
        faccessat(dirfd(dir), entry->d_name, R_OK | W_OK, 0) == 0)
      found = true;
  closedir(dir);
  return found;
}

// The kind's module from the program's folder; null with `why` said.
const internal::EngineModule* Load(const EngineKind& kind, std::string& why) {
  const std::filesystem::path dir = kivo::base::ProgramFolder(why);
  if (dir.empty()) return nullptr;
  void* handle = kivo::base::OpenModuleFile(dir, kind.file, why);
  if (!handle) return nullptr;
  auto entry = reinterpret_cast<const internal::EngineModule* (*)()>(dlsym(handle, internal::kEngineModuleEntry));
  const internal::EngineModule* module = entry ? entry() : nullptr;
  if (!module || module->version != internal::kEngineModuleVersion || module->size != sizeof(internal::EngineModule)) {
    why = (dir / kind.file).string() + " is not this build's engine module";
    return nullptr;
  }
  return module;
}

// Where no engine loads: the runtime refuses to start.
class NoEngine final : public internal::Engine {
 public:
  bool Start(const CefSettings&, CefRefPtr<CefApp>, int& exitCode) override {
    internal::ReportStartup(LOGSEVERITY_ERROR, "no browser engine could be loaded");
    exitCode = 1;
    return false;
  }
  void Stop() override {}
  bool PostUi(std::function<void()>) override { return false; }
  bool OnUi() override { return false; }
  bool CreateBrowser(const CefWindowInfo&, CefRefPtr<CefClient>, const std::string&,
                     const CefBrowserSettings&) override {
    return false;
  }
  int RunSubProcess(const std::string&, CefRefPtr<CefApp>) override { return 1; }
};

struct Choice {
  const internal::EngineModule* module = nullptr;
  std::vector<std::pair<cef_log_severity_t, std::string>> said;  // told at the runtime's next use
};

Choice Choose() {
  Choice choice;
  auto say = [&choice](cef_log_severity_t severity, std::string text) {
    choice.said.emplace_back(severity, std::move(text));
  };
  const char* named = std::getenv(kEngineVariable);
  const EngineKind* kind = Named(named ? named : "");
  const bool automatic = kind == nullptr;
  if (automatic) kind = HasRenderNode() ? &kWebKit : &kQt;
  std::string why;
  const internal::EngineModule* module = Load(*kind, why);
  if (module && automatic && kind == &kQt) {
    if (const std::string fault = module->fault(); !fault.empty()) {
      say(LOGSEVERITY_ERROR, fault + ": WebKitGTK draws instead");
      kind = &kWebKit;
      module = Load(*kind, why);
    }
  }
  if (!module) {
    const EngineKind& other = Other(*kind);
    say(LOGSEVERITY_ERROR, std::string(kind->title) + " cannot run: " + why + "; " + other.title + " draws instead");
    kind = &other;
    module = Load(*kind, why);
    if (!module) say(LOGSEVERITY_ERROR, std::string(kind->title) + " cannot run either: " + why);
  }
  if (named && automatic)
    say(LOGSEVERITY_WARNING, std::string(kEngineVariable) + "=" + named +
                                 " names no engine (qt, webkit): chosen as if unset, " + kind->title + " draws");
  choice.module = module;
  return choice;
}

const Choice& Chosen() {
  static const Choice choice = Choose();
  return choice;
}

const internal::EngineModule* Module() {
  static std::once_flag told;
  std::call_once(told, [] {
    for (const auto& [severity, text] : Chosen().said) internal::ReportStartup(severity, text);
  });
  return Chosen().module;
}

// The program's threads when it prepared the environment; -1 before.
std::atomic<int> g_threadsAtPrepare{-1};

int Threads() {
  std::error_code error;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
    ++n;
  return n;
}

}  // namespace

namespace internal {

std::string EnvironmentFault() {
  const int threads = g_threadsAtPrepare.load();
  if (threads < 0) return "the program did not prepare the engine's environment before its threads started";
  if (threads > 1)
    return "the program prepared the engine's environment while " + std::to_string(threads) + " threads ran";
  return {};
}

Engine& GetEngine() {
  static NoEngine none;
  const EngineModule* module = Module();
  return module ? module->engine() : none;
}

}  // namespace internal

void CefPrepareEnvironment() {
  g_threadsAtPrepare.store(Threads());
  if (const internal::EngineModule* module = Chosen().module) module->prepare();
}

CefString CefEngineVersion() {
  const internal::EngineModule* module = Module();
  return module ? module->describe() : "no engine";
}

CefString CefRuntimeLibraryPath() {
  const internal::EngineModule* module = Module();
  return module ? module->library() : "";
}

}  // namespace cef
