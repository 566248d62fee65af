// The embedded browser runtime in the host's browser process: started once
// with the host's fixed settings, the kivo-widget file server registered,
// shut down after the stage browser closed; and the allow-list the stage's
// client asks for every resource request.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "browser_runtime.h"
#include "cef/cef.h"

namespace kivo::overlay_host {

inline constexpr char kHelperFileName[] = "KivoOverlayHelper";

// Raised when a browser exists, lowered when it is about to close (UI thread).
extern std::atomic<std::int32_t> g_openBrowsers;

class CefHost final : public BrowserRuntime {
 public:
  std::expected<void, std::string> Initialize(const Host& host) override;
  void Shutdown(int exitCode) override;
  static bool Initialized();
  // The settings Initialize passes, for the host's record.
  static cef::CefSettings SettingsFor(const Host& host);
  // The runtime's library as Initialize looks for it.
  static std::string RuntimeLibrary(const Host& host);
};

// True for "kivo-widget://stage/...", "devtools://..." longer than 10 bytes,
// and the data server's WebSocket: "ws://127.0.0.1:<port>/...".
bool IsAllowedRequest(const std::string& address);

std::string PathToUtf8(const std::u16string& path);
std::u16string Utf8ToWide(const std::string& text);

}  // namespace kivo::overlay_host
