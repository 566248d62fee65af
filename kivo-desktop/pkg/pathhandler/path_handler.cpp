/*
 * Resolves the user's documents, data and config folders from the environment and creates the
 * program's own two folders on the way. Lookup and creation alternate, so a failed cache or config
 * lookup leaves the folders made before it on disk. The handler goes to the caller only once every
 * step has succeeded.
 */
#include "pkg/pathhandler/path_handler.h"

#include <system_error>

namespace kivo::pathhandler {

namespace {

// One separator between parts and none at the end.
std::filesystem::path Clean(const std::filesystem::path& path) {
  std::filesystem::path clean = path.lexically_normal();
  // Normalising "data/./sub/" gives "data/sub/", whose filename is empty; its parent is
  // "data/sub". The root "/" has no relative part and stays.
  if (clean.has_relative_path() && !clean.has_filename()) clean = clean.parent_path();
  return clean;
}

// Creates `path` with its parents (0777 before the umask).
Result<void> MakeFolder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Turns an existing non-folder into an error even if create_directories reported none; an error
  // from is_directory itself is kept in ec.
  if (!ec && !std::filesystem::is_directory(path, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return Fail(Errorf("mkdir {}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace

Result<PathHandler> NewPathHandler(std::string_view company, std::string_view appName, std::string_view appId,
                                   const Environment& env) {
  PathHandler handler;

  Result<std::filesystem::path> documents = DocumentsDir(env);
  if (!documents) return Fail(documents.error());
  handler.documentsPath_ = Clean(*documents);

  std::filesystem::path appDocuments = Clean(handler.documentsPath_ / appName);
  if (Result<void> made = MakeFolder(appDocuments); !made) return Fail(made.error());
  handler.appDocumentsPath_ = appDocuments;

  Result<std::filesystem::path> cache = DataHome(env);
  if (!cache) return Fail(cache.error());
  handler.cachePath_ = Clean(*cache);

  // Joining with an absolute part would discard cachePath_, so company and appId must be relative.
  std::filesystem::path appCache = Clean(handler.cachePath_ / company / appId);
  if (Result<void> made = MakeFolder(appCache); !made) return Fail(made.error());
  handler.appCachePath_ = appCache;

  Result<std::filesystem::path> config = ConfigHome(env);
  if (!config) return Fail(config.error());
  handler.configPath_ = Clean(*config);

  return handler;
}

}  // namespace kivo::pathhandler
