// Steps 8 and 9: the live hub and the recording store, which the program can do without.
#include "main/program.h"
#include "pkg/live/hub.h"
#include "pkg/recording/store.h"

namespace kivo::main {

namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

}  // namespace

StepResult OpenRecordings(Program& p) {
  p.hub = std::make_shared<live::Hub>();
  recording::Options options;
  options.Logger = p.logger;
  options.MaxAge = 30 * 24h;
  options.MaxBytes = 5 * kGiB;
  options.KeepMaxAge = 7 * 24h;
  options.KeepMaxBytes = kGiB;
  options.Identity = [user = p.user] {
    std::string id = user->UserID();
    return std::pair{id, !id.empty()};
  };
  auto store = recording::Store::Open(p.paths.GetAppCachePath() / "recordings", std::move(options));
  if (!store) {
    p.logger->Error("Recordings unavailable", {{"error", store.error().message()}});
    return {};
  }
  p.store = std::move(*store);
  return {};
}

}  // namespace kivo::main
