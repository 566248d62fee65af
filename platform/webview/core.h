// What both backends share: the framework's own bound methods, the threads
// bound calls run on, and the single-instance start. Internal to the
// framework.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/mutex.h"
#include "pkg/base/task_group.h"
#include "webview/app.h"
#include "webview/models.h"
#include "webview/single_instance.h"

namespace kivo::webview {

// http and https addresses only, so a page cannot start other handlers.
Result<void> CheckWebURL(std::string_view url);

// openURL, openFile and clipboard.setText over `app`.
Service RuntimeService(App& app);

// Bound calls run at once, each on a thread of its own (base::TaskGroup):
// one past it is answered "too many calls at once".
inline constexpr std::size_t kMaxCalls = 64;

// The single-instance start for `options`: nothing without single_instance;
// with another instance running, hands over and ends the process.
Result<std::unique_ptr<SingleInstance>> StartSingleInstance(const AppOptions& options,
                                                            std::function<HandOver(SecondInstanceData)> on_message);

}  // namespace kivo::webview
