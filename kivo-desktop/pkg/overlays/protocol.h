// The wire forms the data server and the overlay pages speak: decoded
// requests, the "FRM1", "HIS1" and "REF1" binary messages and the JSON texts
// of the events. Plain functions, no state; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/overlays/comparison_lap.h"
#include "pkg/overlays/track_layout.h"

namespace kivo::overlays {

inline constexpr int kProtocol = 9;
// Incoming messages longer than this end their connection.
inline constexpr std::size_t kMaxRequestBytes = 65536;

// A page's request; absent keys read as zero, empty or false.
struct Request {
  std::int64_t Id = 0;
  std::string Type;
  std::vector<std::string> Channels;
  double MaxHz = 0;
  std::uint32_t Subscription = 0;
  double From = 0;
  double To = 0;
  double At = 0;
  std::vector<std::string> Names;
  std::int64_t SessionNum = 0;
  double Time = 0;
};

// Nothing when the text is not a JSON object (or null) whose known keys all
// have their types; integers must be integer literals in range.
std::optional<Request> DecodeRequest(std::string_view text);

struct Timeline {
  std::string Mode = "live";  // "live" or "replay"
  std::int64_t SessionNum = 0;
  bool Seekable = false;

  bool operator==(const Timeline&) const = default;
};

// {"id":…,"message":…,"type":"error"}
std::string ErrorReply(std::int64_t id, std::string_view message);

// "FRM1": subscription id, sequence number, session time, one f32 per value.
std::string EncodeFrame(std::uint32_t subscription, std::uint32_t sequence, double session_time,
                        std::span<const float> values);

// "HIS1": the low 32 bits of the request id, the JSON header's length, the
// header and the sample block.
std::string EncodeHistory(std::int64_t id, std::string_view header, std::span<const std::uint8_t> block);

// "REF1": the lap's JSON object's length, the object, the lap telemetry.
Result<std::string> EncodeReference(const ComparisonLap& lap);

// The JSON text without whitespace outside strings; nothing when it is not JSON.
std::optional<std::string> CompactJson(std::string_view text);

// {"trackLayout":<the layout's Raw, compacted, or null>,"type":"trackLayout"}
std::string TrackLayoutEvent(const std::optional<TrackLayout>& layout);

}  // namespace kivo::overlays
