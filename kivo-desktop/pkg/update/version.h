// Program versions: four numbers, or "dev" for a development build, and the
// latest-versions answer of the updates service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/record_json.h"

namespace kivo::update {

struct VersionInformation {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Revision = 0;
  std::int64_t Build = 0;
  bool devBuild = false;  // never in JSON

  // True when this is a dev build, or its numbers are lower than `other`'s
  // from the left; `other`'s dev flag is not looked at.
  bool IsLower(const VersionInformation& other) const;
  // "dev", or "major.minor.revision.build".
  std::string ToString() const;
  bool operator==(const VersionInformation&) const = default;
};

// "dev", or exactly four signed decimal numbers joined by points; anything
// else is "Invalid version name".
Result<VersionInformation> VersionInformationFromString(std::string_view text);

template <class R, class F>
requires base::FieldsOf<R, VersionInformation>
void VisitFields(R& r, F&& f) {
  f("major", r.Major);
  f("minor", r.Minor);
  f("revision", r.Revision);
  f("build", r.Build);
}

struct VersionResponse {
  VersionInformation LatestVersion;
  VersionInformation MinimumVersion;
};

template <class R, class F>
requires base::FieldsOf<R, VersionResponse>
void VisitFields(R& r, F&& f) {
  f("latestVersion", r.LatestVersion);
  f("minimumVersion", r.MinimumVersion);
}

}  // namespace kivo::update
