// The script every page loads from "/kivo/runtime.js": it defines the frozen
// global `kivo` (call, on, openURL, openFile, clipboard.setText) over the
// window's transport, the same in both backends. Headless, clipboard.setText
// writes the browser's clipboard.
#pragma once

#include <string_view>

namespace kivo::webview {

inline constexpr std::string_view kRuntimePath = "/kivo/runtime.js";
// Headless: the page address's fragment key that hands the per-run token to
// the page, and the header its calls and event stream carry it in.
inline constexpr std::string_view kTokenKey = "token";
inline constexpr std::string_view kTokenHeader = "X-Kivo-Token";
// Headless: the event the runtime delivers when the program's event stream
// ends, with "closed" (the program has quit) or "refused" (no valid token).
inline constexpr std::string_view kDisconnectedEvent = "kivo:disconnected";

// The framework's own methods behind openURL, openFile and clipboard.setText.
inline constexpr std::string_view kOpenURLMethod = "webview.Runtime.OpenURL";
inline constexpr std::string_view kOpenFileMethod = "webview.Runtime.OpenFile";
inline constexpr std::string_view kSetClipboardTextMethod = "webview.Runtime.SetClipboardText";

std::string_view RuntimeScript();

}  // namespace kivo::webview
