// What is known of a recorded stint, its channels and attached files, and the
// upload tests on it. Plain values: safe to copy and to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/channels/channels.h"
#include "pkg/channels/weather.h"

namespace kivo::recording {

// One recorded channel.
struct ChannelInfo {
  std::string Name;
  channels::Type Type{};

  bool operator==(const ChannelInfo&) const = default;
};

struct StintInfo {
  // The file name without ".rec"; not stored in the file.
  std::string ID;
  std::string Sim;
  std::string SessionKey;
  std::int64_t SessionNum = 0;
  std::int64_t CarID = 0;
  std::int64_t TrackID = 0;
  std::string CarName;
  std::string TrackName;
  std::string Source;
  // The signed-in user who recorded it; empty when nobody was.
  std::string RecordedBy;
  bool UploadAllowed = false;
  // No value is "no time at all", older than any real time.
  std::optional<base::WallTime> RecordedAt;
  // The session's date in the simulator, Unix seconds.
  std::int64_t SimDate = 0;
  channels::SessionWeather SessionWeather = channels::UnknownSessionWeather();
  // In column order.
  std::vector<ChannelInfo> Channels;
  // Car constants by name.
  std::map<std::string, double> Constants;
  // Session times of the first and last sample, seconds.
  double Start = 0;
  double End = 0;
  // Number of attached files.
  std::int64_t Files = 0;

  // True when one of Channels has exactly this name.
  bool HasChannel(std::string_view name) const;
  // RecordedBy is set, UploadAllowed is true and the stint has "latitude"
  // and "longitude".
  bool UploadableByRecorder() const;
  // `userId` is not empty, equals RecordedBy and UploadableByRecorder holds.
  bool Uploadable(std::string_view userId) const;
};

// A file stored with a stint (car setup, the sim's lap files). Type,
// Compression and SetupData are kept exactly as given.
struct AttachedFile {
  std::uint16_t Type = 0;
  std::uint16_t Compression = 0;
  std::string Name;
  std::string DisplayName;
  std::string SetupData;
  std::vector<std::uint8_t> Data;

  bool operator==(const AttachedFile&) const = default;
};

}  // namespace kivo::recording
