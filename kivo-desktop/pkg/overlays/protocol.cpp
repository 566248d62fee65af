/*
 * Turns request text into typed requests, and typed values into the bytes and JSON texts sent to
 * the pages. DecodeRequest parses the text once, then takes the known keys through ReadMember with
 * a reader for each type, so one wrong type refuses the whole request. The binary encoders begin
 * with a four-character tag, append fixed fields through Put with no padding between them, and end
 * with the part of variable length.
 */
#include "pkg/overlays/protocol.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "pkg/base/json.h"

namespace kivo::overlays {
namespace {

// Put copies a value in the machine's own byte order, so a big-endian build would write every
// field reversed; this stops it from compiling.
static_assert(std::endian::native == std::endian::little, "the wire is little-endian");

template <class T>
void Put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// Decoding of one member: false when it is there with the wrong type.
bool ReadInt(const nlohmann::json& v, std::int64_t& out) {
  // The JSON library also answers true to is_number_integer for unsigned values, so those are left
  // to the next branch, which checks their range. A literal such as 7.5 is neither and ends in
  // false.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 is the largest value let through; one more would not fit the signed
    // result.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

bool ReadU32(const nlohmann::json& v, std::uint32_t& out) {
  std::int64_t n = 0;
  // The check is made in 64 bits, before the cast: there, -1 would wrap to 4294967295 and
  // 4294967296 to 0.
  if (!ReadInt(v, n) || n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool ReadNumber(const nlohmann::json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool ReadText(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool ReadTexts(const nlohmann::json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.reserve(v.size());
  for (const auto& item : v) {
    // Items read before a wrong one stay in out, which does no harm because DecodeRequest then
    // drops the whole request.
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool ReadMember(const nlohmann::json& obj, std::string_view key, auto& out, auto read) {
  auto it = obj.find(key);
  // An absent key and an explicit null both leave the field at its default and count as success.
  if (it == obj.end() || it->is_null()) return true;
  return read(*it, out);
}

}  // namespace

std::optional<Request> DecodeRequest(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return std::nullopt;
  Request r;
  // The text null gives a request of defaults, while an array, a string or a number is refused by
  // the next check.
  if (parsed->is_null()) return r;
  if (!parsed->is_object()) return std::nullopt;
  const auto& o = *parsed;
  // The chain stops at the first wrong type. Keys that are not named here are ignored.
  bool ok = ReadMember(o, "id", r.Id, ReadInt) && ReadMember(o, "type", r.Type, ReadText) &&
            ReadMember(o, "channels", r.Channels, ReadTexts) && ReadMember(o, "maxHz", r.MaxHz, ReadNumber) &&
            ReadMember(o, "subscription", r.Subscription, ReadU32) && ReadMember(o, "from", r.From, ReadNumber) &&
            ReadMember(o, "to", r.To, ReadNumber) && ReadMember(o, "at", r.At, ReadNumber) &&
            ReadMember(o, "names", r.Names, ReadTexts) && ReadMember(o, "sessionNum", r.SessionNum, ReadInt) &&
            ReadMember(o, "time", r.Time, ReadNumber);
  if (!ok) return std::nullopt;
  return r;
}

std::string ErrorReply(std::int64_t id, std::string_view message) {
  return base::DumpJson(nlohmann::json{{"id", id}, {"message", message}, {"type", "error"}});
}

std::string EncodeFrame(std::uint32_t subscription, std::uint32_t sequence, double session_time,
                        std::span<const float> values) {
  std::string out;
  // 20 is the fixed part: 4 bytes each for tag, subscription and sequence, and 8 for the time. Two
  // values make 28 bytes.
  out.reserve(20 + 4 * values.size());
  out.append("FRM1");
  Put(out, subscription);
  Put(out, sequence);
  Put(out, session_time);
  for (float v : values) Put(out, v);
  return out;
}

std::string EncodeHistory(std::int64_t id, std::string_view header, std::span<const std::uint8_t> block) {
  std::string out;
  out.reserve(12 + header.size() + block.size());
  out.append("HIS1");
  // Only the low half of the id is sent, so -3 goes out as 4294967293.
  Put(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(id)));
  Put(out, static_cast<std::uint32_t>(header.size()));
  out.append(header);
  out.append(reinterpret_cast<const char*>(block.data()), block.size());
  return out;
}

Result<std::string> EncodeReference(const ComparisonLap& lap) {
  // JSON has no NaN or infinity, so such a lap time could not be written as a number.
  if (!std::isfinite(lap.LapTime)) return Fail("the lap time is not a number");
  if (lap.Telemetry.empty()) return Fail("the lap has no telemetry");
  auto info = base::DumpJson(
      nlohmann::json{{"id", lap.Id}, {"label", lap.Label}, {"lapTime", lap.LapTime}, {"source", lap.Source}});
  std::string out;
  out.reserve(8 + info.size() + lap.Telemetry.size());
  out.append("REF1");
  Put(out, static_cast<std::uint32_t>(info.size()));
  out.append(info);
  out.append(reinterpret_cast<const char*>(lap.Telemetry.data()), lap.Telemetry.size());
  return out;
}

std::optional<std::string> CompactJson(std::string_view text) {
  // The parse is only a check, and its result is dropped: copying the text itself keeps its key
  // order and number spelling. The loop relies on it, since it needs quotes that pair up.
  if (!base::ParseJson(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied without a look at what it is, so an escaped
      // quote does not end the string and the spaces after it are kept.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

std::string TrackLayoutEvent(const std::optional<TrackLayout>& layout) {
  std::optional<std::string> body;
  if (layout) body = CompactJson(layout->Raw);
  // A Raw that is not JSON gives null just as a missing layout does, so the event stays valid
  // JSON.
  return "{\"trackLayout\":" + body.value_or("null") + ",\"type\":\"trackLayout\"}";
}

}  // namespace kivo::overlays
