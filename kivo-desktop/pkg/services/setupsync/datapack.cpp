/*
 * Turns the member service's JSON file list into records, keeps those a car's rule allows, and
 * builds a file's naming ids, JSON tag and download address. The VisitFields templates tie JSON
 * keys to struct members for the decoding and encoding functions further down. No state is kept
 * between calls, and a failed decode or a refused address comes back as a failed Result.
 */
#include "pkg/services/setupsync/datapack.h"

#include <fmt/format.h>

#include "pkg/base/json.h"
#include "pkg/base/record_json.h"

namespace kivo::setupsync {

template <class R, class F>
requires base::FieldsOf<R, FileSeason>
void VisitFields(R& r, F&& f) {
  f("year", r.Year);
  f("quarter", r.Quarter);
  f("name", r.Name);
}

template <class R, class F>
requires base::FieldsOf<R, FilestoreMetadata>
void VisitFields(R& r, F&& f) {
  f("fileName", r.FileName);
  f("displayName", r.DisplayName);
  f("trackId", r.TrackId);
  f("carId", r.CarId);
  f("simId", r.SimId);
  f("fileType", r.FileType);
  f("datapackId", r.DatapackId);
  f("sessionId", r.SessionId);
  f("season", r.Season, base::kOmitEmpty);
}

template <class R, class F>
requires base::FieldsOf<R, FileNamingDataIds>
void VisitFields(R& r, F&& f) {
  // The order of these calls is the key order in the written tag, which the tests compare as exact
  // text.
  f("carId", r.CarId, base::kOmitEmpty);
  f("trackId", r.TrackId, base::kOmitEmpty);
  f("seasonId", r.SeasonId, base::kOmitEmpty);
  f("seasonName", r.SeasonName, base::kOmitEmpty);
}

template <class R, class F>
requires base::FieldsOf<R, Tag>
void VisitFields(R& r, F&& f) {
  f("fileId", r.FileId);
  f("fileType", r.FileType);
  // Written even when every id inside is empty, giving "namingData":{}, so a reader can tell empty
  // ids from a missing object.
  f("namingData", r.NamingData);
}

namespace {

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

Result<std::string> Segment(std::string_view segment) {
  // Encoding can't neutralise dot segments, because '.' is unreserved and would pass through
  // unchanged. Only the exact names are refused, so "..a" is accepted.
  if (segment.empty() || segment == "." || segment == "..") {
    return Fail(Errorf("{} can't be part of a download address", base::Quote(segment)));
  }
  std::string out;
  for (char c : segment) {
    if (Unreserved(c)) {
      out += c;
    } else {
      // Works byte by byte, so a two-byte UTF-8 "é" becomes %C3%A9. Without the cast, a signed
      // char 0xC3 would format as a negative number.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<FilestoreMetadata>> DecodeFileList(std::string_view body) {
  return base::DecodeJson<std::vector<FilestoreMetadata>>(body);
}

std::optional<FolderId> KindOfFileType(std::int64_t file_type) {
  switch (file_type) {
    case 1:
      return FolderId::kSetups;
    case 2:
    case 3:
      return FolderId::kLapfiles;
    case 4:
      return FolderId::kReplays;
    default:
      return std::nullopt;
  }
}

std::vector<FilestoreMetadata> FilterMetadata(const std::vector<FilestoreMetadata>& files,
                                              const settings::FilterList& rules) {
  std::vector<FilestoreMetadata> kept;
  for (const auto& file : files) {
    auto rule = rules.find(file.CarId);
    auto kind = KindOfFileType(file.FileType);
    // Must come before the dereferences of rule and kind below. An unknown file type is dropped
    // whatever the car's rule says.
    if (rule == rules.end() || !kind) continue;
    bool wanted = (*kind == FolderId::kSetups && rule->second.DownloadSetups) ||
                  (*kind == FolderId::kLapfiles && rule->second.DownloadLapfiles) ||
                  (*kind == FolderId::kReplays && rule->second.DownloadReplays);
    if (wanted) kept.push_back(file);
  }
  return kept;
}

std::string SeasonNameOf(const FilestoreMetadata& file, std::string_view current) {
  if (file.Season && !file.Season->Name.empty()) return file.Season->Name;
  return std::string(current);
}

FileNamingDataIds NamingIdsOf(const FilestoreMetadata& file, std::string_view current_season) {
  // Filled by position: swapping the car and track ids would still compile.
  return FileNamingDataIds{file.CarId, file.TrackId, 0, SeasonNameOf(file, current_season)};
}

std::string EncodeTag(const FilestoreMetadata& file, const FileNamingDataIds& ids) {
  return base::EncodeJson(Tag{file.FileName, file.FileType, ids});
}

Result<Tag> DecodeTag(std::string_view json) { return base::DecodeJson<Tag>(json); }

Result<std::string> DownloadUrl(std::string_view base, std::string_view datapack_id, std::string_view session_id,
                                std::string_view file_name) {
  std::string url(base);
  while (url.ends_with('/')) url.pop_back();
  for (auto segment : {datapack_id, session_id, file_name}) {
    auto encoded = Segment(segment);
    if (!encoded) return Fail(encoded.error());
    url += '/';
    url += *encoded;
  }
  return url;
}

}  // namespace kivo::setupsync
