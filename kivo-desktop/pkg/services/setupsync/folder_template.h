// Folder templates of setup sync: the three folder kinds, the checks and
// normalisation of what the user types, the naming data that fills the tags,
// and the paths that a parsed template gives a file.
//
// Everything here is a pure function or an immutable value: parsed templates
// are never changed after parsing and may be executed from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace kivo::setupsync {

enum class FolderId : int { kSetups = 0, kLapfiles = 1, kReplays = 2 };

struct FolderKind {
  FolderId Id;
  std::string_view Noun;
  std::string_view BaseFolder;  // below the documents folder, "/"-separated
  std::string_view IracingFolder;
  std::string_view SubFolderTag;  // empty for replays
  std::string_view LocationText;
  std::string_view ExampleFile;
  std::string_view DefaultTemplate;
};

// The fixed table, in FolderId order.
const std::vector<FolderKind>& FolderKinds();
const FolderKind& Kind(FolderId id);

// Values that fill the tags, each already cleaned.
struct FileNamingData {
  std::string CarPath;
  std::string CarName;
  std::string TrackPath;
  std::string TrackName;
  std::string SeasonName;
};

// The values shown in examples while the user edits a template.
const FileNamingData& ExampleNamingData();

// One car or track of the sim data.
struct SimDataEntry {
  std::string IracingPath;
  std::string DisplayName;
};

// Car and track look-ups by decimal id; the sim-data cache implements it.
class SimDataLookup {
 public:
  virtual ~SimDataLookup() = default;
  virtual std::optional<SimDataEntry> Car(std::string_view id) const = 0;
  virtual std::optional<SimDataEntry> Track(std::string_view id) const = 0;
};

// Season id -> season name, from the file list.
using SeasonTable = std::map<std::int64_t, std::string>;

struct FileNamingDataIds {
  std::int64_t CarId = 0;
  std::int64_t TrackId = 0;
  std::int64_t SeasonId = 0;
  std::string SeasonName;

  // `sim_data` may be null (nothing loaded yet).
  Result<FileNamingData> GetFileNamingData(const SimDataLookup* sim_data, const SeasonTable& seasons) const;
  // The season choice of GetFileNamingData, uncleaned.
  std::string GetSeasonName(const SeasonTable& seasons) const;
};

// A template parsed for one kind: base folder, fixed sub-folder and the user's
// template, cleaned with "\" separators.
class FolderTemplate {
 public:
  static Result<FolderTemplate> Parse(const FolderKind& kind, std::string_view normalised);

  const std::string& Text() const { return text_; }
  // The relative path ("\"-separated) with every tag replaced, HTML-escaped.
  std::string Execute(const FileNamingData& data) const;
  // The file's path below `documents`. A filled-in element loses its trailing
  // spaces and dots, as Windows stores it. Fails when an element would be ".",
  // ".." or nothing once trimmed, or carry a character Windows refuses, or when
  // the path would leave the kind's base folder.
  Result<std::filesystem::path> FilePath(const std::filesystem::path& documents, const FileNamingData& data,
                                         std::string_view file_name) const;

 private:
  enum class Field { kNone, kTrackName, kCarName, kTrackPath, kCarPath, kSeasonName };
  struct Piece {
    std::string Literal;
    Field Tag = Field::kNone;
  };

  const FolderKind* kind_ = nullptr;
  std::string text_;
  std::vector<Piece> pieces_;
};

// The whole path of a synced file: naming data from the ids, then the template.
Result<std::filesystem::path> FilePath(const FolderTemplate& tmpl, const std::filesystem::path& documents,
                                       const SimDataLookup* sim_data, const SeasonTable& seasons,
                                       const FileNamingDataIds& ids, std::string_view file_name);

struct FolderExample {
  std::string Template;
  std::string Path;
};

// The checks, the example naming data and the kind's example file.
Result<FolderExample> MakeFolderExample(const FolderKind& kind, const std::filesystem::path& documents,
                                        std::string_view typed);

// What a stored template becomes at start. The message quotes a template
// past kMaxFolderTemplate only by its start.
struct LoadedFolder {
  std::string Template;
  std::string Message;  // empty when the stored text is used as it is
  bool ResetToDefault = false;
};
LoadedFolder LoadFolderTemplate(const FolderKind& kind, std::string_view stored);

// The longest template taken, typed or stored: far more than any folder
// path Windows can hold, and little enough that checking it costs nothing.
inline constexpr std::size_t kMaxFolderTemplate = 1024;

// The checks and normalisation of a typed template; the first failing check's
// message is the error. Text past kMaxFolderTemplate is refused first.
Result<std::string> CheckFolder(std::string_view typed, const FolderKind& kind);
std::vector<std::string> SplitFolders(std::string_view text);
std::optional<std::vector<std::string>> AfterIracingFolder(const std::vector<std::string>& elements,
                                                           const FolderKind& kind);
Result<void> CheckTags(std::string_view text);
Result<void> CheckFolderName(std::string_view element);

// Every known tag replaced by "‹" + its shown name + "›".
std::string DisplayForm(std::string_view text);

// "\" and "/" become spaces, then accents are removed.
std::string SanitiseFilePathElement(std::string_view text);
// Decomposition to NFD, nonspacing marks dropped, not recomposed.
std::string RemoveAccents(std::string_view text);

}  // namespace kivo::setupsync
