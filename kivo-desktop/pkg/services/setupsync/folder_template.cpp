#include "pkg/services/setupsync/folder_template.h"

#include "pkg/base/json.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>

namespace kivo::setupsync {
namespace {

struct TagName {
  std::string_view Field;
  std::string_view Shown;
};

constexpr std::array<TagName, 5> kTags{{
    {"TrackName", "Track Name"},
    {"CarName", "Car Name"},
    {"TrackPath", "Track Path"},
    {"CarPath", "Car Path"},
    {"SeasonName", "Season"},
}};

constexpr std::string_view kUnknownSeason = "Unknown Season";

struct Rune {
  char32_t Value;
  std::size_t Size;
};

// One code point at `at`; a byte that starts no valid sequence reads as U+FFFD.
Rune DecodeRune(std::string_view text, std::size_t at) {
  utf8proc_int32_t value = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                            static_cast<utf8proc_ssize_t>(text.size() - at), &value);
  if (n <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(value), static_cast<std::size_t>(n)};
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (r < 0x100) return false;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto rune = DecodeRune(text, at);
    if (!IsSpace(rune.Value)) {
      begin = std::min(begin, at);
      end = at + rune.Size;
    }
    at += rune.Size;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string_view TrimChars(std::string_view text, std::string_view chars) {
  auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

// Simple case folding against a lower-case ASCII word: besides ASCII, only
// U+017F (long s) and U+212A (Kelvin sign) fold onto ASCII letters.
bool EqualFoldAscii(std::string_view text, std::string_view lower_word) {
  std::size_t at = 0;
  for (char want : lower_word) {
    if (at >= text.size()) return false;
    auto rune = DecodeRune(text, at);
    at += rune.Size;
    char32_t r = rune.Value;
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    if (r == 0x17F) r = 's';
    if (r == 0x212A) r = 'k';
    if (r != static_cast<char32_t>(want)) return false;
  }
  return at == text.size();
}

struct TagMatch {
  std::size_t Begin;
  std::size_t End;
};

// Every "{{" + shortest run without a line break + "}}", leftmost first.
std::vector<TagMatch> FindTagMatches(std::string_view text) {
  std::vector<TagMatch> matches;
  std::size_t from = 0;
  while (true) {
    auto open = text.find("{{", from);
    if (open == std::string_view::npos) break;
    auto close = text.find("}}", open + 2);
    auto newline = text.find('\n', open + 2);
    if (close == std::string_view::npos) break;
    if (newline != std::string_view::npos && newline < close) {
      from = open + 1;
      continue;
    }
    matches.push_back({open, close + 2});
    from = close + 2;
  }
  return matches;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The field name of a well-formed tag "{{.Word}}", or empty.
std::string_view TagWord(std::string_view match) {
  if (match.size() < 6 || !match.starts_with("{{.") || !match.ends_with("}}")) return {};
  auto word = match.substr(3, match.size() - 5);
  if (!std::all_of(word.begin(), word.end(), IsWordChar)) return {};
  return word;
}

const TagName* KnownTag(std::string_view word) {
  for (const auto& tag : kTags) {
    if (tag.Field == word) return &tag;
  }
  return nullptr;
}

std::string RemoveTagMatches(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (auto match : FindTagMatches(text)) {
    out.append(text.substr(at, match.Begin - at));
    at = match.End;
  }
  out.append(text.substr(at));
  return out;
}

bool IsForbidden(char32_t r) {
  switch (r) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return r <= 0x1F || (r >= 0x7F && r <= 0x9F);
  }
}

// One character as a double-quoted string with backslash escapes.
std::string QuoteRune(char32_t r) {
  switch (r) {
    case '"':
      return R"("\"")";
    case '\\':
      return R"("\\")";
    case '\a':
      return R"("\a")";
    case '\b':
      return R"("\b")";
    case '\f':
      return R"("\f")";
    case '\n':
      return R"("\n")";
    case '\r':
      return R"("\r")";
    case '\t':
      return R"("\t")";
    case '\v':
      return R"("\v")";
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) return fmt::format("\"\\x{:02x}\"", static_cast<unsigned>(r));
  if (r >= 0x80 && r <= 0x9F) return fmt::format("\"\\u{:04x}\"", static_cast<unsigned>(r));
  std::array<utf8proc_uint8_t, 4> bytes{};
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), bytes.data());
  return "\"" + std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(n)) + "\"";
}

std::optional<char32_t> FirstForbidden(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto rune = DecodeRune(text, at);
    if (IsForbidden(rune.Value)) return rune.Value;
    at += rune.Size;
  }
  return std::nullopt;
}

// con, prn, aux, nul, com0-9¹²³, lpt0-9¹²³, optionally followed by "." and anything.
bool IsReservedName(std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  auto rest_ok = [](std::string_view rest) { return rest.empty() || rest.front() == '.'; };
  if (name.size() < 3) return false;
  auto head = lower(name.substr(0, 3));
  auto rest = name.substr(3);
  if (head == "con" || head == "prn" || head == "aux" || head == "nul") return rest_ok(rest);
  if (head != "com" && head != "lpt") return false;
  if (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') return rest_ok(rest.substr(1));
  for (std::string_view digit : {"\u00b9", "\u00b2", "\u00b3"}) {
    if (rest.starts_with(digit)) return rest_ok(rest.substr(digit.size()));
  }
  return false;
}

std::string JoinBackslash(const std::vector<std::string>& elements) {
  std::string out;
  for (const auto& element : elements) {
    if (!out.empty()) out += '\\';
    out += element;
  }
  return out;
}

// Joins and cleans with "\" separators: empty and "." elements drop out.
std::string CleanJoin(std::initializer_list<std::string_view> parts) {
  std::vector<std::string> elements;
  for (auto part : parts) {
    for (auto& element : SplitFolders(part)) {
      if (element != ".") elements.push_back(std::move(element));
    }
  }
  return JoinBackslash(elements);
}

void AppendHtmlEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\0':
        out += "\xef\xbf\xbd";
        break;
      case '"':
        out += "&#34;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

// Whether a filled-in element can be a folder name on every file system the
// synced files may live on.
// A filled-in element as Windows stores it: trailing spaces and dots dropped.
// Nothing when the element would climb, vanish or carry a refused character.
std::optional<std::string> SafeElement(std::string_view element) {
  if (element == "." || element == ".." || FirstForbidden(element)) return std::nullopt;
  auto end = element.find_last_not_of(" .");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(element.substr(0, end + 1));
}

Error NotInsideIracing(const FolderKind& kind) {
  return Errorf(
      "That isn't inside iRacing's {} folder. Setup sync saves {} in {}, where iRacing finds them: type only the "
      "folders that go after that.",
      kind.IracingFolder, kind.Noun, kind.LocationText);
}

bool StartsAbsolute(std::string_view text) {
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  if (text.size() >= 2 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) && text[1] == ':')
    return true;
  return text.size() >= 2 && is_sep(text[0]) && is_sep(text[1]);
}

}  // namespace

const std::vector<FolderKind>& FolderKinds() {
  static const std::vector<FolderKind> kinds{
      {FolderId::kSetups, "setups", "iRacing/setups", "setups", "{{.CarPath}}", "iRacing\\setups\\\u2039car\u203a\\",
       "setup.sto", "Tilv Academy/{{.TrackName}}"},
      {FolderId::kLapfiles, "lapfiles", "iRacing/lapfiles", "lapfiles", "{{.TrackPath}}",
       "iRacing\\lapfiles\\\u2039track\u203a\\", "lapfile.blap", "Tilv Academy/{{.CarName}}"},
      {FolderId::kReplays, "replays", "iRacing/replay", "replay", "", "iRacing\\replay\\", "replay.rpy",
       "Tilv Academy/{{.CarName}}"},
  };
  return kinds;
}

const FolderKind& Kind(FolderId id) { return FolderKinds().at(static_cast<std::size_t>(id)); }

const FileNamingData& ExampleNamingData() {
  static const FileNamingData data{"ferrari499p", "Ferrari 499P", "watkinsglen 2021 fullcourse",
                                   "Watkins Glen International (Boot)", "2025 S3"};
  return data;
}

std::vector<std::string> SplitFolders(std::string_view text) {
  std::vector<std::string> elements;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto sep = text.find_first_of("\\/", at);
    if (sep == std::string_view::npos) sep = text.size();
    if (sep > at) elements.emplace_back(text.substr(at, sep - at));
    at = sep + 1;
  }
  return elements;
}

std::optional<std::vector<std::string>> AfterIracingFolder(const std::vector<std::string>& elements,
                                                           const FolderKind& kind) {
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    if (!EqualFoldAscii(elements[i], "iracing") || !EqualFoldAscii(elements[i + 1], kind.IracingFolder)) continue;
    std::vector<std::string> rest(elements.begin() + static_cast<std::ptrdiff_t>(i + 2), elements.end());
    if (!kind.SubFolderTag.empty() && !rest.empty()) rest.erase(rest.begin());
    return rest;
  }
  return std::nullopt;
}

Result<void> CheckTags(std::string_view text) {
  for (auto match : FindTagMatches(text)) {
    auto matched = text.substr(match.Begin, match.End - match.Begin);
    if (!KnownTag(TagWord(matched))) {
      return Fail(
          Errorf("\"{}\" isn't a tag. The tags are Track Name, Car Name, Track Path, Car Path and Season.", matched));
    }
  }
  auto rest = RemoveTagMatches(text);
  if (rest.find("{{") != std::string::npos || rest.find("}}") != std::string::npos) {
    return Fail("\"{{\" and \"}}\" are only for tags.");
  }
  return {};
}

Result<void> CheckFolderName(std::string_view element) {
  if (element == "..") return Fail("Folders can't go up a level with \"..\".");
  auto without_tags = RemoveTagMatches(element);
  if (auto bad = FirstForbidden(without_tags)) {
    return Fail(Errorf("Folder names can't contain {} (Windows doesn't allow < > : \" | ? *).", QuoteRune(*bad)));
  }
  if (element.ends_with(' ') || (element.ends_with('.') && element != ".")) {
    return Fail(Errorf("Folder names can't end with a space or a dot (\"{}\").", element));
  }
  if (FindTagMatches(element).empty() && IsReservedName(TrimSpace(element))) {
    return Fail(Errorf("Windows doesn't allow a folder called \"{}\".", element));
  }
  return {};
}

Result<std::string> CheckFolder(std::string_view typed, const FolderKind& kind) {
  if (typed.size() > kMaxFolderTemplate) {
    return Fail(Errorf("The folder is too long: setup sync takes at most {} characters.", kMaxFolderTemplate));
  }
  auto trimmed = TrimSpace(TrimChars(TrimSpace(typed), "\""));
  auto elements = SplitFolders(trimmed);
  std::string tmpl;
  if (auto rest = AfterIracingFolder(elements, kind)) {
    tmpl = JoinBackslash(*rest);
    elements = std::move(*rest);
  } else {
    bool names_iracing =
        std::any_of(elements.begin(), elements.end(), [](const auto& e) { return EqualFoldAscii(e, "iracing"); });
    if (StartsAbsolute(trimmed) || names_iracing) return Fail(NotInsideIracing(kind));
    tmpl = std::string(trimmed);
  }
  tmpl = std::string(TrimChars(tmpl, "\\/"));
  if (auto ok = CheckTags(tmpl); !ok) return Fail(ok.error());
  for (const auto& element : elements) {
    if (auto ok = CheckFolderName(element); !ok) return Fail(ok.error());
  }
  return tmpl;
}

std::string DisplayForm(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (auto match : FindTagMatches(text)) {
    const auto* tag = KnownTag(TagWord(text.substr(match.Begin, match.End - match.Begin)));
    if (!tag) continue;
    out.append(text.substr(at, match.Begin - at));
    out += "\u2039";
    out += tag->Shown;
    out += "\u203a";
    at = match.End;
  }
  out.append(text.substr(at));
  return out;
}

std::string RemoveAccents(std::string_view text) {
  utf8proc_uint8_t* decomposed = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        static_cast<utf8proc_ssize_t>(text.size()), &decomposed, UTF8PROC_DECOMPOSE);
  if (n < 0) return std::string(text);
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(decomposed, &std::free);
  std::string_view nfd(reinterpret_cast<const char*>(decomposed), static_cast<std::size_t>(n));
  std::string out;
  for (std::size_t at = 0; at < nfd.size();) {
    auto rune = DecodeRune(nfd, at);
    if (utf8proc_category(static_cast<utf8proc_int32_t>(rune.Value)) != UTF8PROC_CATEGORY_MN) {
      out.append(nfd.substr(at, rune.Size));
    }
    at += rune.Size;
  }
  return out;
}

std::string SanitiseFilePathElement(std::string_view text) {
  std::string replaced(text);
  std::replace(replaced.begin(), replaced.end(), '\\', ' ');
  std::replace(replaced.begin(), replaced.end(), '/', ' ');
  return RemoveAccents(replaced);
}

std::string FileNamingDataIds::GetSeasonName(const SeasonTable& seasons) const {
  if (!SeasonName.empty()) return SeasonName;
  auto found = seasons.find(SeasonId);
  if (SeasonId == 0 || found == seasons.end()) return std::string(kUnknownSeason);
  return found->second;
}

Result<FileNamingData> FileNamingDataIds::GetFileNamingData(const SimDataLookup* sim_data,
                                                            const SeasonTable& seasons) const {
  if (!sim_data) return Fail("No car or track metadata yet");
  auto track = sim_data->Track(std::to_string(TrackId));
  if (!track) return Fail("No track metadata found");
  auto car = sim_data->Car(std::to_string(CarId));
  if (!car) return Fail("No car metadata found");
  return FileNamingData{SanitiseFilePathElement(car->IracingPath), SanitiseFilePathElement(car->DisplayName),
                        SanitiseFilePathElement(track->IracingPath), SanitiseFilePathElement(track->DisplayName),
                        SanitiseFilePathElement(GetSeasonName(seasons))};
}

Result<FolderTemplate> FolderTemplate::Parse(const FolderKind& kind, std::string_view normalised) {
  FolderTemplate parsed;
  parsed.kind_ = &kind;
  parsed.text_ = CleanJoin({kind.BaseFolder, kind.SubFolderTag, normalised});
  std::string_view text = parsed.text_;
  std::size_t at = 0;
  for (auto match : FindTagMatches(text)) {
    auto matched = text.substr(match.Begin, match.End - match.Begin);
    auto word = TagWord(matched);
    if (word.empty()) return Fail(Errorf("template: {}: bad action {}", kind.Noun, matched));
    if (!KnownTag(word)) return Fail(Errorf("template: {}: can't evaluate field {}", kind.Noun, word));
    parsed.pieces_.push_back({std::string(text.substr(at, match.Begin - at)), Field::kNone});
    auto index = static_cast<int>(KnownTag(word) - kTags.data()) + 1;
    parsed.pieces_.push_back({"", static_cast<Field>(index)});
    at = match.End;
  }
  if (text.find("{{", at) != std::string_view::npos) {
    return Fail(Errorf("template: {}: unclosed action", kind.Noun));
  }
  parsed.pieces_.push_back({std::string(text.substr(at)), Field::kNone});
  return parsed;
}

std::string FolderTemplate::Execute(const FileNamingData& data) const {
  std::string out;
  for (const auto& piece : pieces_) {
    switch (piece.Tag) {
      case Field::kNone:
        out += piece.Literal;
        break;
      case Field::kTrackName:
        AppendHtmlEscaped(out, data.TrackName);
        break;
      case Field::kCarName:
        AppendHtmlEscaped(out, data.CarName);
        break;
      case Field::kTrackPath:
        AppendHtmlEscaped(out, data.TrackPath);
        break;
      case Field::kCarPath:
        AppendHtmlEscaped(out, data.CarPath);
        break;
      case Field::kSeasonName:
        AppendHtmlEscaped(out, data.SeasonName);
        break;
    }
  }
  return out;
}

Result<std::filesystem::path> FolderTemplate::FilePath(const std::filesystem::path& documents,
                                                       const FileNamingData& data, std::string_view file_name) const {
  auto elements = SplitFolders(Execute(data));
  for (auto& element : elements) {
    auto safe = SafeElement(element);
    if (!safe) return Fail(Errorf("folder name {} can't be used", base::Quote(element)));
    element = std::move(*safe);
  }
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) {
    return Fail("file name can't be used");
  }
  auto base = SplitFolders(kind_->BaseFolder);
  if (elements.size() < base.size() || !std::equal(base.begin(), base.end(), elements.begin())) {
    return Fail("path leaves the base folder");
  }
  auto path = documents;
  for (const auto& element : elements) path /= element;
  path /= std::string(file_name);
  return path;
}

Result<std::filesystem::path> FilePath(const FolderTemplate& tmpl, const std::filesystem::path& documents,
                                       const SimDataLookup* sim_data, const SeasonTable& seasons,
                                       const FileNamingDataIds& ids, std::string_view file_name) {
  auto data = ids.GetFileNamingData(sim_data, seasons);
  if (!data) return Fail(data.error());
  return tmpl.FilePath(documents, *data, file_name);
}

Result<FolderExample> MakeFolderExample(const FolderKind& kind, const std::filesystem::path& documents,
                                        std::string_view typed) {
  auto normalised = CheckFolder(typed, kind);
  if (!normalised) return Fail(normalised.error());
  auto parsed = FolderTemplate::Parse(kind, *normalised);
  if (!parsed) return Fail(parsed.error());
  auto path = documents;
  for (const auto& element : SplitFolders(parsed->Execute(ExampleNamingData()))) path /= element;
  path /= std::string(kind.ExampleFile);
  return FolderExample{*normalised, path.string()};
}

namespace {

// A stored template as a message shows it: one past the limit by its first
// characters, cut where a character begins.
std::string Quoted(std::string_view stored) {
  constexpr std::size_t kShown = 64;
  if (stored.size() <= kMaxFolderTemplate) return std::string(stored);
  std::size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(stored[end]) & 0xc0) == 0x80) --end;
  return fmt::format("{}… ({} characters)", stored.substr(0, end), stored.size());
}

}  // namespace

LoadedFolder LoadFolderTemplate(const FolderKind& kind, std::string_view stored) {
  auto checked = CheckFolder(stored, kind);
  if (!checked) {
    return {std::string(kind.DefaultTemplate),
            fmt::format("Your {} folder was set to {}, which setup sync can't use, so it's back to the default, {}. {}",
                        kind.Noun, Quoted(stored), DisplayForm(kind.DefaultTemplate), checked.error().message()),
            true};
  }
  if (*checked == stored) return {*checked, "", false};
  return {*checked,
          fmt::format("Your {} folder was set to {}: it's now {}, inside {}", kind.Noun, stored, DisplayForm(*checked),
                      kind.LocationText),
          false};
}

}  // namespace kivo::setupsync
