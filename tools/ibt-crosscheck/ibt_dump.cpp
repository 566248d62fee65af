// ibt-dump: what our readers see in a telemetry file or a copy of the live
// memory, as JSON, for the cross-check against an independent reader.
//   ibt-dump ibt FILE      variable headers, every record's values, session fields
//   ibt-dump memory FILE   variable headers and the frozen newest buffer
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/json.h"
#include "pkg/ibtTelemetry/ibt.h"
#include "pkg/irsdk/irsdk.h"

namespace {

using namespace kivo;
using nlohmann::json;

// JSON has no NaN or infinity, so those become null.
json Number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Copies a chosen subset of the session info under the same key names; CarSetup is passed on
// whole. With no drivers or sessions the arrays are empty but still there.
json SessionFields(const irsdk::SessionInfo& info) {
  json drivers = json::array();
  for (const auto& d : info.DriverInfo.Drivers) {
    drivers.push_back({{"CarIdx", d.CarIdx},
                       {"UserName", d.UserName},
                       {"CarPath", d.CarPath},
                       {"CarID", d.CarID},
                       {"CarScreenName", d.CarScreenName},
                       {"CarNumber", d.CarNumber},
                       {"UserID", d.UserID}});
  }
  json sessions = json::array();
  for (const auto& s : info.SessionInfo.Sessions) {
    sessions.push_back({{"SessionNum", s.SessionNum},
                        {"SessionType", s.SessionType},
                        {"SessionTrackRubberState", s.SessionTrackRubberState}});
  }
  const auto& w = info.WeekendInfo;
  return {{"TrackName", w.TrackName},
          {"TrackID", w.TrackID},
          {"TrackDisplayName", w.TrackDisplayName},
          {"TrackLength", w.TrackLength},
          {"SubSessionID", w.SubSessionID},
          {"DriverCarIdx", info.DriverInfo.DriverCarIdx},
          {"DriverSetupName", info.DriverInfo.DriverSetupName},
          {"Drivers", drivers},
          {"Sessions", sessions},
          {"CarSetup", info.CarSetup}};
}

// Builds the whole document before printing it, so a failed read leaves standard output empty: the
// message goes to standard error and the exit code is 1.
int DumpIbt(const char* path) {
  auto file = ibtTelemetry::IbtFile::Open(path);
  // The comma operator prints the message and then yields 1 as the return value; the same form is
  // used for the other errors.
  if (!file) return std::cerr << file.error().message() << "\n", 1;
  auto ibt = ibtTelemetry::ReadIbtFile(*file);
  if (!ibt) return std::cerr << path << ": " << ibt.error().message() << "\n", 1;
  json out;
  out["header"] = {{"version", ibt->Header.Version},
                   {"tickRate", ibt->Header.TickRate},
                   {"numVars", ibt->Header.NumVars},
                   {"bufLen", ibt->Header.BufLen}};
  json vars = json::object();
  for (const auto& [name, v] : ibt->VarHeaders) {
    vars[name] = {{"type", v.Type},
                  {"offset", v.Offset},
                  {"count", v.Count},
                  {"countAsTime", v.CountAsTime != 0},
                  {"unit", ibtTelemetry::Text(v.Unit)},
                  {"desc", ibtTelemetry::Text(v.Desc)}};
  }
  out["vars"] = vars;
  // The number of records is worked out from the file's size as well as its headers.
  const std::int64_t count = ibtTelemetry::RecordCount(*ibt, file->Size().value());
  std::vector<std::uint8_t> records;
  // All records are read into one buffer up front, so memory use grows with the length of the
  // recording.
  if (auto ok = ibtTelemetry::ReadRecords(*file, *ibt, 0, count, records); !ok) {
    return std::cerr << ok.error().message() << "\n", 1;
  }
  json all = json::array();
  const auto len = static_cast<std::size_t>(ibt->Header.BufLen);
  for (std::int64_t k = 0; k < count; ++k) {
    // Records lie end to end, BufLen bytes each. With a BufLen of 1000, record 2 covers bytes 2000
    // to 2999, and variable offsets count from the start of that slice.
    auto rec = std::span(records).subspan(static_cast<std::size_t>(k) * len, len);
    json values = json::object();
    for (const auto& [name, v] : ibt->VarHeaders) {
      // A variable with a count of 1 still becomes a one-element array, so a consumer can treat
      // single values and arrays alike.
      json elems = json::array();
      for (std::int32_t i = 0; i < v.Count; ++i) {
        auto value = ibtTelemetry::ValueAt(rec, v, i);
        // Three outcomes stay distinct: a finite value is a number, NaN or infinity is null, and a
        // value the reader could not return is the string "unreadable".
        elems.push_back(value ? Number(*value) : json("unreadable"));
      }
      values[name] = elems;
    }
    all.push_back(values);
  }
  out["recordCount"] = count;
  out["records"] = all;
  // Without session info the "session" key is left out rather than set to null.
  if (ibt->SessionInfo) out["session"] = SessionFields(*ibt->SessionInfo);
  std::cout << kivo::base::DumpJson(out) << "\n";
  return 0;
}

// Turns whichever type the scalar holds into a JSON number: booleans become 1 or 0, so they
// compare equal to a reader that gives plain integers, floating-point values go through Number and
// may become null, and the rest are widened to 64 bits.
json ScalarJson(const irsdk::Scalar& s) {
  return std::visit(
      [](auto v) -> json {
        if constexpr (std::is_same_v<decltype(v), bool>) {
          return v ? 1 : 0;
        } else if constexpr (std::is_floating_point_v<decltype(v)>) {
          return Number(static_cast<double>(v));
        } else {
          return static_cast<std::int64_t>(v);
        }
      },
      s);
}

int DumpMemory(const char* path) {
  auto sdk = irsdk::IRSDK::New();
  if (auto ok = sdk->ConnectFromFile(path); !ok) return std::cerr << ok.error().message() << "\n", 1;
  // Freezing comes before the tick and the values are read, so that they all describe one buffer.
  // The result is checked for an error only; whether the buffer changed does not matter for a
  // single dump.
  auto changed = sdk->FreezeVarBuffer();
  if (!changed) return std::cerr << changed.error().message() << "\n", 1;
  json out;
  out["frozenTick"] = sdk->TickCount().value();
  json vars = json::object();
  json values = json::object();
  for (const auto& v : sdk->GetVarHeaders()) {
    vars[v.Name] = {{"type", static_cast<int>(v.Type)}, {"offset", v.Offset}, {"count", v.Count},
                    {"countAsTime", v.CountAsTime},     {"unit", v.Unit},     {"desc", v.Desc}};
    auto value = sdk->GetVar(v.Name);
    // One variable that fails to read ends the dump with exit code 1, before anything is printed.
    if (!value) return std::cerr << value.error().message() << "\n", 1;
    json elems = json::array();
    // A read that succeeds but holds no value leaves an empty array, which differs from an array
    // holding null.
    if (value->has_value()) {
      // The value is either one scalar or a vector of them; both end up as an array, the same
      // shape as in the ibt dump.
      if (const auto* one = std::get_if<irsdk::Scalar>(&**value)) {
        elems.push_back(ScalarJson(*one));
      } else {
        for (const auto& s : std::get<std::vector<irsdk::Scalar>>(**value)) elems.push_back(ScalarJson(s));
      }
    }
    values[v.Name] = elems;
  }
  out["vars"] = vars;
  out["values"] = values;
  std::cout << kivo::base::DumpJson(out) << "\n";
  return 0;
}

}  // namespace

// The exit code is 0 for a finished dump, 1 for a file that could not be read and 2 for wrong
// usage, so a calling script can tell them apart.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "ibt") return DumpIbt(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "memory") return DumpMemory(argv[2]);
  std::cerr << "usage: ibt-dump ibt|memory FILE\n";
  return 2;
}
