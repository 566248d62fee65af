/*
 * Answers a layout request in two stages: the service's listing gives the track's version, then a
 * non-zero version leads to the published layout and zero leads to a layout built from the
 * recorded path. Either branch first deletes the other kind's copy, so a later failed listing
 * cannot bring back a layout of the wrong kind. Failed requests and unusable answers fall back to
 * the kept copy and return it beside the error. Requests pass through Send and its capped sink,
 * writes through WriteCopy. The files under dir_ are the only state that changes between calls.
 */
#include "pkg/simdata/track_layouts.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/random.h"
#include "pkg/base/record_json.h"
#include "pkg/requests/client.h"
#include "pkg/simdata/lookups.h"

namespace kivo::simdata {
namespace {

// A path copy holds an answer of up to kAnswerLimit bytes and its ETag.
constexpr std::uintmax_t kCacheFileLimit = 2 * kAnswerLimit;

struct ListingEntry {
  std::int64_t TrackID = 0;
  std::int64_t Version = 0;
};

struct Listing {
  std::vector<ListingEntry> Layouts;
};

// The path is kept as the service sent it, not as the layout built from it, so CachedPath has to
// build the layout again on each read.
struct PathCopyJson {
  std::string Etag;
  nlohmann::ordered_json Path;
};

template <class R, class F>
requires base::FieldsOf<R, ListingEntry>
void VisitFields(R& r, F&& f) {
  f("trackId", r.TrackID);
  f("version", r.Version);
}

template <class R, class F>
requires base::FieldsOf<R, Listing>
void VisitFields(R& r, F&& f) { f("layouts", r.Layouts); }

// PathResult writes these two keys by hand, so a key renamed here must be renamed there too, or
// new copies will not read back.
template <class R, class F>
requires base::FieldsOf<R, PathCopyJson>
void VisitFields(R& r, F&& f) {
  f("etag", r.Etag);
  f("path", r.Path);
}

// Keeps the status, the header fields and up to kAnswerLimit bytes of a 200
// answer's body; the rest of a longer body is not read.
class LimitedSink final : public httpclient::BodySink {
 public:
  Result<void> OnHead(const httpclient::ResponseHead& head) override {
    status = head.status;
    headers = head.headers;
    return {};
  }
  Result<bool> OnData(std::string_view chunk) override {
    // Error bodies are dropped unread; callers report the status alone.
    if (status != 200) return false;
    // The subtraction cannot wrap, because at most `room` bytes are ever appended. With 10 bytes
    // of room, a 9-byte chunk asks for more, while a chunk of 10 or more fills the body and ends
    // the reading.
    std::size_t room = kAnswerLimit - body.size();
    body.append(chunk.substr(0, room));
    return chunk.size() < room;
  }

  int status = 0;
  httpclient::Headers headers;
  std::string body;
};

class RequestsAuthenticated final : public Authenticated {
 public:
  explicit RequestsAuthenticated(std::shared_ptr<const requests::Client> client) : client_(std::move(client)) {}
  Result<httpclient::ResponseHead> SendAuthenticated(const httpclient::Client& client, httpclient::Request request,
                                                     httpclient::BodySink& sink) const override {
    return client_->SendAuthenticated(client, std::move(request), sink);
  }

 private:
  std::shared_ptr<const requests::Client> client_;
};

// A missing file is the usual case and no failure. Other errors are dropped too, so a caller
// cannot rely on the file being gone.
void RemoveFile(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// The file's bytes when it is a regular file of a size a copy can have.
std::optional<std::string> ReadCacheFile(const std::filesystem::path& file) {
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  // The type is checked before the file is opened, since opening a FIFO with no writer would block
  // the caller.
  if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kCacheFileLimit) return std::nullopt;
  auto data = base::ReadFile(file);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

// The body is empty for any status but 200.
struct TrackLayouts::Answer {
  int status = 0;
  httpclient::Headers headers;
  std::string body;
};

// An empty etag means the answer came without one, and the copy then cannot be revalidated.
struct TrackLayouts::PathCopy {
  TrackLayout layout;
  std::string etag;
};

std::shared_ptr<const Authenticated> AuthenticatedBy(std::shared_ptr<const requests::Client> client) {
  return std::make_shared<RequestsAuthenticated>(std::move(client));
}

httpclient::Client LayoutsClient() {
  return httpclient::Client(std::make_shared<httpclient::Transport>(httpclient::BuildOptions()),
                            httpclient::kShortLimit);
}

TrackLayouts::TrackLayouts(std::shared_ptr<const Authenticated> auth,
                           std::function<std::string(std::string_view)> simdata_url, std::filesystem::path dir,
                           httpclient::Client http)
    : auth_(std::move(auth)), simdata_url_(std::move(simdata_url)), dir_(std::move(dir)), http_(std::move(http)) {}

LayoutResult TrackLayouts::Get(const Context& ctx, std::int64_t sim_id, std::int64_t track_id) const {
  auto version = ListedVersion(ctx, track_id);
  // Without a listing it is unknown which kind of layout is current, so no file is touched. The
  // published copy is preferred, and the path copy is tried only when that one is absent or
  // unusable.
  if (!version) {
    std::optional<TrackLayout> kept = CachedLayout(sim_id, track_id);
    if (!kept) {
      if (auto path = CachedPath(sim_id, track_id)) kept = std::move(path->layout);
    }
    return {std::move(kept), std::move(version.error())};
  }
  if (*version != 0) return LayoutOfVersion(ctx, sim_id, track_id, *version);
  // Must go before the path is asked for: a failed listing prefers this file, so leaving it would
  // revive a layout the service no longer lists.
  RemoveFile(LayoutFile(sim_id, track_id));
  return PathResult(ctx, sim_id, track_id);
}

Result<std::int64_t> TrackLayouts::ListedVersion(const Context& ctx, std::int64_t track_id) const {
  auto answer = Send(ctx, "track-layouts", std::nullopt);
  if (!answer) return Fail(Wrap(std::move(answer.error()), "listing track layouts"));
  if (answer->status != 200) return Fail(Errorf("listing track layouts: status {}", answer->status));
  auto listing = base::DecodeJson<Listing>(answer->body);
  if (!listing) return Fail(Wrap(std::move(listing.error()), "listing track layouts"));
  // The first entry for the track wins if the listing repeats it.
  for (const auto& entry : listing->Layouts) {
    if (entry.TrackID == track_id) return entry.Version;
  }
  // An unlisted track looks the same to Get as one listed with version 0.
  return 0;
}

LayoutResult TrackLayouts::LayoutOfVersion(const Context& ctx, std::int64_t sim_id, std::int64_t track_id,
                                           std::int64_t version) const {
  RemoveFile(PathFile(sim_id, track_id));
  std::optional<TrackLayout> cached = CachedLayout(sim_id, track_id);
  // Any difference counts, not just a higher number: with version 3 on disk, a listed 3 sends no
  // request, while a listed 4 or 2 downloads again.
  if (cached && cached->Version == version) return {std::move(cached), std::nullopt};
  auto fresh = Download(ctx, sim_id, track_id);
  if (!fresh) {
    // A 404 is an answer, not a failure: the copy is out of date and the result has neither layout
    // nor error. Every other failure keeps the file and returns the older copy with the error.
    if (Is(fresh.error(), kNoLayout)) {
      RemoveFile(LayoutFile(sim_id, track_id));
      return {};
    }
    return {std::move(cached), std::move(fresh.error())};
  }
  // Writes the answer's own text, so CachedLayout reads it back with the same parser. This must
  // precede the moves out of `fresh` below.
  if (auto written = WriteCopy(LayoutFile(sim_id, track_id), fresh->Raw); !written) {
    return {std::move(*fresh), Wrap(std::move(written.error()), "keeping a copy of the track layout")};
  }
  return {std::move(*fresh), std::nullopt};
}

Result<TrackLayout> TrackLayouts::Download(const Context& ctx, std::int64_t sim_id, std::int64_t track_id) const {
  auto answer = Send(ctx, "track-layout", std::pair(sim_id, track_id));
  if (!answer) return Fail(std::move(answer.error()));
  if (answer->status == 404) return Fail(kNoLayout);
  if (answer->status != 200) return Fail(Errorf("downloading the track layout: status {}", answer->status));
  auto layout = ParseTrackLayout(answer->body);
  if (!layout) return Fail(Wrap(std::move(layout.error()), "downloading the track layout"));
  // The file name is made from the requested ids, and CachedLayout refuses a file whose contents
  // name others, so a mismatched answer must not be stored.
  if (layout->TrackID != track_id || layout->SimID != sim_id) {
    return Fail(Errorf("asked for track {} in sim {}, got track {} in sim {}", track_id, sim_id, layout->TrackID,
                       layout->SimID));
  }
  return layout;
}

LayoutResult TrackLayouts::PathResult(const Context& ctx, std::int64_t sim_id, std::int64_t track_id) const {
  std::optional<PathCopy> copy = CachedPath(sim_id, track_id);
  std::optional<TrackLayout> kept;
  std::optional<std::string> etag;
  if (copy) {
    kept = std::move(copy->layout);
    // An empty tag stays unset, so Send leaves out If-None-Match and the service is asked for the
    // full path.
    if (!copy->etag.empty()) etag = std::move(copy->etag);
  }
  auto answer = Send(ctx, "track-path", std::pair(sim_id, track_id), std::move(etag));
  if (!answer) return {std::move(kept), std::move(answer.error())};
  switch (answer->status) {
    case 200:
      break;
    case 304:
      // A 304 carries no body, so without a copy there is nothing to build from.
      if (!kept) return {std::nullopt, Error("downloading the track's path: not modified, with no copy")};
      return {std::move(kept), std::nullopt};
    case 404:
      RemoveFile(PathFile(sim_id, track_id));
      return {};
    default:
      return {std::move(kept), Errorf("downloading the track's path: status {}", answer->status)};
  }

  auto path = ParseTrackPath(answer->body);
  // Only the track is compared. The sim in the answer is not, and the layout takes the sim that
  // was asked for.
  if (path && path->TrackID != track_id) {
    path = Fail(Errorf("asked for track {}, got track {}", track_id, path->TrackID));
  }
  // Parse, mismatch and build errors are joined here so that all of them get the same prefix and
  // fall back to the kept copy.
  Result<TrackLayout> fresh = path ? BuildLayoutFromPath(*path, sim_id) : Fail(std::move(path.error()));
  if (!fresh) return {std::move(kept), Wrap(std::move(fresh.error()), "downloading the track's path")};

  // The second parse is dereferenced unchecked, relying on ParseTrackPath having accepted the same
  // text above. A missing ETag is stored as an empty string.
  nlohmann::ordered_json file = {{"etag", std::string(answer->headers.Get("ETag").value_or(""))},
                                 {"path", *base::ParseOrderedJson(answer->body)}};
  if (auto written = WriteCopy(PathFile(sim_id, track_id), base::DumpJson(file)); !written) {
    return {std::move(*fresh), Wrap(std::move(written.error()), "keeping a copy of the track's path")};
  }
  return {std::move(*fresh), std::nullopt};
}

// Fails only when no answer came; every HTTP status is returned for the caller to judge. Ids 2 and
// 5 give the query `?simId=2&trackId=5`.
Result<TrackLayouts::Answer> TrackLayouts::Send(const Context& ctx, std::string_view path,
                                                std::optional<std::pair<std::int64_t, std::int64_t>> ids,
                                                std::optional<std::string> if_none_match) const {
  httpclient::Request request;
  request.url = simdata_url_(path);
  if (ids) {
    request.url +=
        "?" + httpclient::FormEncode({{"simId", std::to_string(ids->first)}, {"trackId", std::to_string(ids->second)}});
  }
  if (if_none_match) request.headers.Set("If-None-Match", std::move(*if_none_match));
  request.ctx = ctx;
  // The sink cuts the answer at kAnswerLimit itself, and keeps what it cut.
  request.body_limit = kAnswerLimit + 1;
  // Otherwise an answer declaring a longer body would be refused before the sink could cut it.
  request.refuse_declared_past_limit = false;
  LimitedSink sink;
  auto head = auth_->SendAuthenticated(http_, std::move(request), sink);
  if (!head) return Fail(std::move(head.error()));
  return Answer{sink.status, std::move(sink.headers), std::move(sink.body)};
}

// Sim 2 and track 5 give `2-5.json`, and PathFile gives `2-5.path.json`, so both kinds can lie
// side by side.
std::filesystem::path TrackLayouts::LayoutFile(std::int64_t sim_id, std::int64_t track_id) const {
  return dir_ / fmt::format("{}-{}.json", sim_id, track_id);
}

std::filesystem::path TrackLayouts::PathFile(std::int64_t sim_id, std::int64_t track_id) const {
  return dir_ / fmt::format("{}-{}.path.json", sim_id, track_id);
}

std::optional<TrackLayout> TrackLayouts::CachedLayout(std::int64_t sim_id, std::int64_t track_id) const {
  auto data = ReadCacheFile(LayoutFile(sim_id, track_id));
  if (!data) return std::nullopt;
  auto layout = ParseTrackLayout(*data);
  if (!layout || layout->TrackID != track_id || layout->SimID != sim_id) return std::nullopt;
  return std::move(*layout);
}

// Any step that fails counts as having no copy, and the file is left for a later write to replace.
// The stored path is dumped back to text because ParseTrackPath takes text.
std::optional<TrackLayouts::PathCopy> TrackLayouts::CachedPath(std::int64_t sim_id, std::int64_t track_id) const {
  auto data = ReadCacheFile(PathFile(sim_id, track_id));
  if (!data) return std::nullopt;
  auto copy = base::DecodeJson<PathCopyJson>(*data);
  if (!copy) return std::nullopt;
  auto path = ParseTrackPath(base::DumpJson(copy->Path));
  if (!path || path->TrackID != track_id) return std::nullopt;
  auto layout = BuildLayoutFromPath(*path, sim_id);
  if (!layout) return std::nullopt;
  return PathCopy{std::move(*layout), std::move(copy->Etag)};
}

Result<void> TrackLayouts::WriteCopy(const std::filesystem::path& file, std::string_view data) const {
  std::error_code ec;
  // The error is not looked at: if the parents are missing, mkdir fails next and reports it.
  if (dir_.has_parent_path()) std::filesystem::create_directories(dir_.parent_path(), ec);
  // EEXIST is accepted because the folder usually exists already, and another task may create it
  // at the same moment.
  if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Errorf("creating {}: {}", dir_, std::generic_category().message(errno)));
  }
  // A name of its own for each write, so that writers of one file never meet.
  std::string temp = fmt::format("{}.{}.tmp", file.filename().string(), base::RandomHex(8));
  return base::WriteFileAtomic(file, data, temp);
}

}  // namespace kivo::simdata
