// The overlay pages on disk: the embedded page tree copied into the app cache
// folder's "overlay-web", in a folder named by a hash of its content, so an
// unchanged build reuses an earlier run's copy and old copies are removed.
#pragma once

#include <filesystem>
#include <memory>

#include "pkg/base/error.h"
#include "pkg/base/filetree.h"

namespace kivo::overlays {

struct WebRoot {
  std::filesystem::path Folder;
  std::unique_ptr<base::FileTree> Files;
};

// With KIVO_OVERLAY_WEB_ROOT set (not empty) that folder is used as it is and
// nothing is hashed, copied or removed.
Result<WebRoot> PrepareWebRoot(const base::FileTree& embedded, const std::filesystem::path& cache_dir);

// The copy's folder name: the first 16 hex digits of SHA-256 over each
// path (byte order), a zero byte and the file's content; dot-files are left out.
Result<std::string> WebTreeDigest(const base::FileTree& tree, std::vector<std::string>* paths = nullptr);

}  // namespace kivo::overlays
