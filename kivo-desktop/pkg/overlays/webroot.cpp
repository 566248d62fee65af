/*
 * Puts the embedded pages on disk and hands back their folder with a tree to read it. One pass
 * over the embedded tree gives both the digest that names the folder and the sorted file list the
 * copy is made from, so both cover the same files. A copy is built aside and renamed into place,
 * and other entries are removed only once a complete copy is there.
 */
#include "pkg/overlays/webroot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>

#include <openssl/evp.h>

#include "pkg/base/encoding.h"
#include "pkg/base/file.h"

namespace kivo::overlays {

namespace {

namespace fs = std::filesystem;

constexpr const char* kWebFolder = "overlay-web";
// Written after all the pages, so a copy that has it was written to the end.
constexpr const char* kComplete = ".complete";

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::vector<std::string>> FilePaths(const base::FileTree& tree) {
  std::vector<std::string> paths;
  auto walked = tree.Walk([&](const std::string& path, bool is_dir) -> Result<void> {
    // Only the last part of the path is tested, so a file inside a dot-folder still counts if the
    // walk reports it.
    if (!is_dir && !BaseName(path).starts_with('.')) paths.push_back(path);
    return {};
  });
  if (!walked) return Fail(std::move(walked.error()));
  // The digest runs over the files in this order, so sorting makes it independent of the walk's
  // order.
  std::ranges::sort(paths);
  return paths;
}

// Works like mkdir -p, taking a part that already exists as success: for /a/b it tries /, /a and
// then /a/b.
Result<void> MakeFolders(const fs::path& folder) {
  fs::path built;
  for (const fs::path& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Errorf("mkdir {}: {}", built.string(), std::strerror(errno)));
    }
  }
  return {};
}

Result<void> WriteNew(const fs::path& path, std::string_view data) {
  auto file = base::File::CreateTruncate(path, 0644);
  if (!file) return Fail(std::move(file.error()));
  std::span bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  if (auto ok = file->Write(bytes); !ok) return ok;
  // Closing can still report a failed write, so its result is passed on.
  return file->Close();
}

Result<void> BuildCopy(const base::FileTree& tree, const std::vector<std::string>& paths, const fs::path& copy) {
  const fs::path tmp = copy.string() + ".tmp";
  std::error_code ignored;
  // Files left by an interrupted run would otherwise end up in the new copy.
  fs::remove_all(tmp, ignored);
  if (auto ok = MakeFolders(tmp); !ok) return ok;
  for (const std::string& path : paths) {
    auto content = tree.Read(path);
    if (!content) return Fail(std::move(content.error()));
    const fs::path target = tmp / fs::path(path).make_preferred();
    if (auto ok = MakeFolders(target.parent_path()); !ok) return ok;
    if (auto ok = WriteNew(target, *content); !ok) return ok;
  }
  if (auto ok = WriteNew(tmp / kComplete, ""); !ok) return ok;
  // A rename cannot replace a folder that has files in it, so an incomplete copy has to go first.
  fs::remove_all(copy, ignored);
  std::error_code err;
  fs::rename(tmp, copy, err);
  if (err) return Fail(Errorf("rename {}: {}", tmp.string(), err.message()));
  return {};
}

// Failures are swallowed, since a leftover entry does not stop the pages from being used.
void RemoveOthers(const fs::path& web, const std::string& keep) {
  std::error_code err;
  fs::directory_iterator it(web, err);
  if (err) return;
  // Gathered before anything is deleted, so the folder does not change under the iterator.
  std::vector<fs::path> others;
  for (const auto& entry : it) {
    if (entry.path().filename() != keep) others.push_back(entry.path());
  }
  for (const fs::path& other : others) fs::remove_all(other, err);
}

}  // namespace

Result<std::string> WebTreeDigest(const base::FileTree& tree, std::vector<std::string>* paths_out) {
  auto paths = FilePaths(tree);
  if (!paths) return Fail(std::move(paths.error()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: cannot start a digest");
  for (const std::string& path : *paths) {
    auto content = tree.Read(path);
    if (!content) return Fail(std::move(content.error()));
    // The zero byte keeps path and content apart: file "a" holding "bc" and file "ab" holding "c"
    // would otherwise feed the same bytes.
    EVP_DigestUpdate(ctx.get(), path.data(), path.size() + 1);  // the path's terminating zero byte
    EVP_DigestUpdate(ctx.get(), content->data(), content->size());
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  if (paths_out != nullptr) *paths_out = std::move(*paths);
  return base::HexEncode(std::span<const std::uint8_t>(digest.data(), 8));
}

Result<WebRoot> PrepareWebRoot(const base::FileTree& embedded, const fs::path& cache_dir) {
  if (const char* dev = std::getenv("KIVO_OVERLAY_WEB_ROOT"); dev != nullptr && *dev != '\0') {
    return WebRoot{dev, base::NewFolderTree(dev)};
  }
  std::vector<std::string> paths;
  auto name = WebTreeDigest(embedded, &paths);
  if (!name) return Fail(std::move(name.error()));
  const fs::path web = cache_dir / kWebFolder;
  const fs::path copy = web / *name;
  struct stat st {};
  bool complete = ::stat((copy / kComplete).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!complete) {
    if (auto ok = MakeFolders(web); !ok) return Fail(std::move(ok.error()));
    if (auto ok = BuildCopy(embedded, paths, copy); !ok) return Fail(std::move(ok.error()));
  }
  // Runs on reuse too, so leftovers go even when nothing was copied.
  RemoveOthers(web, *name);
  return WebRoot{copy, base::NewFolderTree(copy)};
}

}  // namespace kivo::overlays
