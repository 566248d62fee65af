// Datapack file records from the member service: decoding the file list,
// which folder kind a file type goes to, the per-car rules, the tag a synced
// file carries and the download address. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/services/setupsync/folder_template.h"
#include "pkg/settings/settings_handler.h"

namespace kivo::setupsync {

struct FileSeason {
  std::int64_t Year = 0;
  std::int64_t Quarter = 0;
  std::string Name;
};

struct FilestoreMetadata {
  std::string FileName;  // the file's id at the member service
  std::string DisplayName;
  std::int64_t TrackId = 0;
  std::int64_t CarId = 0;
  std::int64_t SimId = 0;
  std::int64_t FileType = 0;
  std::string DatapackId;
  std::string SessionId;
  std::optional<FileSeason> Season;
};

inline constexpr std::int64_t kIracingSimId = 2;

Result<std::vector<FilestoreMetadata>> DecodeFileList(std::string_view body);

// 1 setups; 2 and 3 lapfiles; 4 replays; anything else none.
std::optional<FolderId> KindOfFileType(std::int64_t file_type);

// The files whose car's rule lets their type through, in list order; a car
// without a rule lets nothing through.
std::vector<FilestoreMetadata> FilterMetadata(const std::vector<FilestoreMetadata>& files,
                                              const settings::FilterList& rules);

// The file's own season name when it has one, else `current`.
std::string SeasonNameOf(const FilestoreMetadata& file, std::string_view current);

// The ids a synced file's path is built from: season id 0 and its season name.
FileNamingDataIds NamingIdsOf(const FilestoreMetadata& file, std::string_view current_season);

// The tag's JSON: {"fileId","fileType","namingData":{"carId","trackId","seasonId","seasonName"}},
// zero and empty values left out of namingData.
std::string EncodeTag(const FilestoreMetadata& file, const FileNamingDataIds& ids);

// A tag read back from a file.
struct Tag {
  std::string FileId;
  std::int64_t FileType = 0;
  std::optional<FileNamingDataIds> NamingData;  // absent in a malformed tag
};
Result<Tag> DecodeTag(std::string_view json);

// `base` + "/" + each segment percent-encoded; an empty, "." or ".." segment
// is refused so that a server id cannot change the endpoint.
Result<std::string> DownloadUrl(std::string_view base, std::string_view datapack_id, std::string_view session_id,
                                std::string_view file_name);

}  // namespace kivo::setupsync
