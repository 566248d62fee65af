// Which of the real engines a program runs, chosen once at its first use:
// KIVO_OVERLAY_ENGINE=qt or webkit names one; otherwise WebKit composites
// where a GPU is found, and Qt WebEngine, which draws in software for less
// than WebKit on Mesa's software GL, where none is and its helper process
// can run. A named Qt WebEngine whose helper cannot run refuses to start.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "cef/internal.h"

namespace cef {
namespace {

constexpr char kEngineVariable[] = "KIVO_OVERLAY_ENGINE";

bool ChooseQt() {
  const char* named = std::getenv(kEngineVariable);
  const std::string_view name = named ? named : "";
  if (name == "qt") return true;
  if (name == "webkit") return false;
  bool qt = !internal::HasRenderNode();
  if (qt) {
    if (const std::string fault = internal::QtHelperFault(); !fault.empty()) {
      internal::ReportStartup(LOGSEVERITY_ERROR, fault + ": WebKitGTK draws instead");
      qt = false;
    }
  }
  if (named)
    internal::ReportStartup(LOGSEVERITY_WARNING, std::string(kEngineVariable) + "=" + named +
                                                     " names no engine (qt, webkit): chosen as if unset, " +
                                                     (qt ? "Qt WebEngine" : "WebKitGTK") + " draws");
  return qt;
}

bool UsesQt() {
  static const bool qt = ChooseQt();
  return qt;
}

}  // namespace

namespace internal {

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

Engine& GetEngine() { return UsesQt() ? QtEngine() : WebKitEngine(); }

CefString LibraryOf(const void* symbol) {
  Dl_info info;
  if (dladdr(symbol, &info) && info.dli_fname) return info.dli_fname;
  return {};
}
}  // namespace internal

CefString CefEngineVersion() { return UsesQt() ? internal::QtVersion() : internal::WebKitVersion(); }

CefString CefRuntimeLibraryPath() { return UsesQt() ? internal::QtLibrary() : internal::WebKitLibrary(); }

}  // namespace cef
