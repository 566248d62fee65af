/*
 * Starts or stops a game's services through one helper that goes on after a failure, collects each
 * error and adds a summary only if there was one.
 */
#include "pkg/games/game.h"

#include <fmt/format.h>

namespace kivo::games {
namespace {

// Calls `step` on each filled, implemented service in order.
template <class... Slots>
ServiceErrors Each(std::string_view verb, const auto& step, const std::shared_ptr<Slots>&... slots) {
  ServiceErrors out;
  auto one = [&](const auto& service) {
    if (!service || !service->IsImplemented()) return;
    if (Result<void> done = step(*service); !done) out.failures.push_back(std::move(done.error()));
  };
  (one(slots), ...);
  if (!out.failures.empty()) out.summary = Errorf("Error {} {} services", verb, out.failures.size());
  return out;
}

}  // namespace

ServiceErrors StartServices(const Services& s) {
  return Each(
      "starting", [](auto& service) { return service.Start(); }, s.TelemetryUpload, s.TelemetryStream, s.Live,
      s.Recorder);
}

// Not the reverse of the start order: live and recorder stop first, then the two telemetry
// services in the order they were started.
ServiceErrors StopServices(const Services& s) {
  return Each(
      "stopping", [](auto& service) { return service.Stop(); }, s.Live, s.Recorder, s.TelemetryUpload,
      s.TelemetryStream);
}

}  // namespace kivo::games
