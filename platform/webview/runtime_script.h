// The script every page loads from "/kivo/runtime.js": it defines the frozen
// global `kivo` (call, on, openURL, openFile, clipboard.setText) over the
// window's transport, the same in both backends.
#pragma once

#include <string_view>

namespace kivo::webview {

inline constexpr std::string_view kRuntimePath = "/kivo/runtime.js";

// The framework's own methods behind openURL, openFile and clipboard.setText.
inline constexpr std::string_view kOpenURLMethod = "webview.Runtime.OpenURL";
inline constexpr std::string_view kOpenFileMethod = "webview.Runtime.OpenFile";
inline constexpr std::string_view kSetClipboardTextMethod = "webview.Runtime.SetClipboardText";

std::string_view RuntimeScript();

}  // namespace kivo::webview
