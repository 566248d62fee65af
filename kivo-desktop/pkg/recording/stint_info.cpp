#include "pkg/recording/stint_info.h"

#include <algorithm>
#include <array>

namespace kivo::recording {

namespace {

// What telemetry upload needs of a stint to place its laps on a map.
constexpr std::array<std::string_view, 2> kUploadChannels = {"latitude", "longitude"};

}  // namespace

bool StintInfo::HasChannel(std::string_view name) const {
  return std::ranges::any_of(Channels, [&](const ChannelInfo& c) { return c.Name == name; });
}

bool StintInfo::UploadableByRecorder() const {
  if (RecordedBy.empty() || !UploadAllowed) return false;
  return std::ranges::all_of(kUploadChannels, [&](std::string_view name) { return HasChannel(name); });
}

bool StintInfo::Uploadable(std::string_view userId) const {
  return !userId.empty() && userId == RecordedBy && UploadableByRecorder();
}

}  // namespace kivo::recording
