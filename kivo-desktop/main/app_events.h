// The services' events to the page: each event's one value becomes the
// event's only argument. Detach before the application goes, so that a
// service's late event is dropped instead of reaching a destroyed app.
#pragma once

#include <mutex>

#include "pkg/activitylog/log.h"
#include "pkg/base/mutex.h"
#include "webview/app.h"

namespace kivo::main {

class AppEvents final : public activitylog::Emitter {
 public:
  explicit AppEvents(webview::App* app) : app_(app) {}
  void Emit(std::string_view event, const nlohmann::ordered_json& data) override;
  void Detach();

 private:
  base::Mutex mu_;
  webview::App* app_ KIVO_GUARDED_BY(mu_);
};

}  // namespace kivo::main
