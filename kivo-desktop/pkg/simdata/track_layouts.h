// Track layouts from the sim-data service, with a copy of each kept on disk:
// a published layout is downloaded only when its listed version differs from
// the copy's, and a track with no published layout gets one built from its
// recorded path, revalidated with its ETag. Get may be called from several
// tasks at once: cache files are replaced whole by a move.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpclient/client.h"
#include "pkg/simdata/track_layout.h"

namespace kivo::requests {
class Client;
}

namespace kivo::simdata {

inline constexpr Sentinel kNoLayout{"the track has no published layout"};

// Sends a request on `client` with the user's ID token, whatever the answer's status.
class Authenticated {
 public:
  virtual ~Authenticated() = default;
  virtual Result<httpclient::ResponseHead> SendAuthenticated(const httpclient::Client& client,
                                                             httpclient::Request request,
                                                             httpclient::BodySink& sink) const = 0;
};

// The program's authenticated client as the seam.
std::shared_ptr<const Authenticated> AuthenticatedBy(std::shared_ptr<const requests::Client> client);

// A client of the layouts' own: 30 s for each request, the build's connection settings.
httpclient::Client LayoutsClient();

// What Get found: a layout alone is current; with an error it is a kept copy
// (or a fresh layout whose copy could not be written); neither means the
// track has no layout.
struct LayoutResult {
  std::optional<TrackLayout> layout;
  std::optional<Error> error;
};

class TrackLayouts {
 public:
  // `simdata_url` joins a path onto the sim-data service; `dir` is the cache folder.
  TrackLayouts(std::shared_ptr<const Authenticated> auth, std::function<std::string(std::string_view)> simdata_url,
               std::filesystem::path dir, httpclient::Client http = LayoutsClient());

  LayoutResult Get(const Context& ctx, std::int64_t sim_id, std::int64_t track_id) const;

 private:
  struct Answer;
  struct PathCopy;

  Result<std::int64_t> ListedVersion(const Context& ctx, std::int64_t track_id) const;
  LayoutResult LayoutOfVersion(const Context& ctx, std::int64_t sim_id, std::int64_t track_id,
                               std::int64_t version) const;
  Result<TrackLayout> Download(const Context& ctx, std::int64_t sim_id, std::int64_t track_id) const;
  LayoutResult PathResult(const Context& ctx, std::int64_t sim_id, std::int64_t track_id) const;

  // GET `path`, with the sim and track ids in the query when given.
  Result<Answer> Send(const Context& ctx, std::string_view path,
                      std::optional<std::pair<std::int64_t, std::int64_t>> ids,
                      std::optional<std::string> if_none_match = std::nullopt) const;

  std::filesystem::path LayoutFile(std::int64_t sim_id, std::int64_t track_id) const;
  std::filesystem::path PathFile(std::int64_t sim_id, std::int64_t track_id) const;
  std::optional<TrackLayout> CachedLayout(std::int64_t sim_id, std::int64_t track_id) const;
  std::optional<PathCopy> CachedPath(std::int64_t sim_id, std::int64_t track_id) const;
  Result<void> WriteCopy(const std::filesystem::path& file, std::string_view data) const;

  std::shared_ptr<const Authenticated> auth_;
  std::function<std::string(std::string_view)> simdata_url_;
  std::filesystem::path dir_;
  httpclient::Client http_;
};

}  // namespace kivo::simdata
