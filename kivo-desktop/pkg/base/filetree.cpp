/*
 * Serves two kinds of read-only tree behind one interface. The folder tree turns a path into a
 * place on disk and asks the file system on each call; the embedded tree builds lookup maps in its
 * constructor and answers from them afterwards. Both check a path with ValidTreePath before using
 * it and list names in byte order, so the recursive walk, which needs nothing but List, gives the
 * same sequence for the same files.
 */
#include "pkg/base/filetree.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "pkg/base/file.h"

namespace kivo::base {
namespace {

namespace fs = std::filesystem;

bool IsRoot(std::string_view path) { return path.empty() || path == "."; }

// The root adds no slash: "" and "stage" give "stage", since "/stage" would fail ValidTreePath
// when the walk lists it.
std::string Join(std::string_view dir, std::string_view name) {
  if (IsRoot(dir)) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

Error InvalidPath(std::string_view path) { return Errorf("invalid tree path \"{}\"", path); }

Error NotFound(std::string_view op, std::string_view path) { return Wrap(kNotFound, fmt::format("{} {}", op, path)); }

// A folder is passed to fn before its contents and its subtree is finished before the next
// sibling, so the sequence is not that of sorted full paths: "clock/main.js" comes before
// "clock-face.txt" although '-' sorts before '/'.
Result<void> WalkFrom(const FileTree& tree, const std::string& dir,
                      const std::function<Result<void>(const std::string&, bool)>& fn) {
  auto entries = tree.List(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const DirEntry& entry : *entries) {
    std::string path = Join(dir, entry.name);
    if (auto ok = fn(path, entry.isDir); !ok) return ok;
    if (entry.isDir) {
      if (auto ok = WalkFrom(tree, path, fn); !ok) return ok;
    }
  }
  return {};
}

class FolderTree : public FileTree {
 public:
  explicit FolderTree(fs::path root) : root_(std::move(root)) {}

  Result<std::vector<DirEntry>> List(std::string_view dir) const override {
    if (!ValidTreePath(dir)) return Fail(InvalidPath(dir));
    std::error_code ec;
    fs::directory_iterator it(Resolve(dir), ec);
    if (ec == std::errc::no_such_file_or_directory) return Fail(NotFound("list", dir));
    if (ec) return Fail(Errorf("list {}: {}", dir, ec.message()));
    std::vector<DirEntry> entries;
    // A failed increment makes the iterator the end and stops the loop, so ec has to be checked
    // afterwards or a partial listing would pass as complete.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      DirEntry entry{it->path().filename().string()};
      // An entry whose type cannot be told, such as a dangling link, stays listed as a file of
      // size 0 instead of failing the listing. Links are followed, so a link to a folder counts as
      // one.
      std::error_code statError;
      entry.isDir = it->is_directory(statError);
      if (!entry.isDir && it->is_regular_file(statError)) entry.size = it->file_size(statError);
      entries.push_back(std::move(entry));
    }
    if (ec) return Fail(Errorf("list {}: {}", dir, ec.message()));
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Result<std::string> Read(std::string_view path) const override {
    if (!ValidTreePath(path) || IsRoot(path)) return Fail(InvalidPath(path));
    return ReadFile(Resolve(path));
  }

  Result<std::unique_ptr<FileTree>> Sub(std::string_view dir) const override {
    if (!ValidTreePath(dir)) return Fail(InvalidPath(dir));
    std::error_code ec;
    fs::path folder = Resolve(dir);
    if (!fs::is_directory(folder, ec)) {
      if (!fs::exists(folder, ec)) return Fail(NotFound("open", dir));
      return Fail(Errorf("open {}: not a folder", dir));
    }
    return NewFolderTree(std::move(folder));
  }

 private:
  // Callers validate first: joining an absolute path with / would discard root_ altogether.
  fs::path Resolve(std::string_view path) const { return IsRoot(path) ? root_ : root_ / fs::path(path); }

  fs::path root_;
};

class EmbeddedTree : public FileTree {
 public:
  // byPath_ points into files_, so a tree is never copied.
  EmbeddedTree(const EmbeddedTree&) = delete;
  EmbeddedTree& operator=(const EmbeddedTree&) = delete;

  // Enters a file and its parent folders. "widgets/clock/main.js" puts "widgets" under "", "clock"
  // under "widgets" and "main.js" under "widgets/clock". start is the offset after the last slash,
  // so start - 1 is where the parent's path ends. A folder shared by several files is entered
  // once, as emplace keeps the first entry.
  explicit EmbeddedTree(std::vector<EmbeddedFile> files) : files_(std::move(files)) {
    // The root exists even for an empty table, so listing it gives no entries rather than
    // kNotFound.
    dirs_[""];
    for (const EmbeddedFile& file : files_) {
      std::string_view path = file.path;
      byPath_.emplace(path, &file);
      std::size_t start = 0;
      for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
        std::string parent(path.substr(0, start == 0 ? 0 : start - 1));
        std::string name(path.substr(start, slash - start));
        dirs_[parent].emplace(name, DirEntry{name, true, 0});
        dirs_[std::string(path.substr(0, slash))];
        start = slash + 1;
      }
      std::string name(path.substr(start));
      dirs_[std::string(path.substr(0, start == 0 ? 0 : start - 1))].emplace(name, DirEntry{name, false, file.size});
    }
  }

  Result<std::vector<DirEntry>> List(std::string_view dir) const override {
    if (!ValidTreePath(dir)) return Fail(InvalidPath(dir));
    auto it = dirs_.find(IsRoot(dir) ? std::string_view() : dir);
    if (it == dirs_.end()) {
      if (byPath_.contains(dir)) return Fail(Errorf("list {}: not a folder", dir));
      return Fail(NotFound("list", dir));
    }
    std::vector<DirEntry> entries;
    entries.reserve(it->second.size());
    for (const auto& [name, entry] : it->second) entries.push_back(entry);
    return entries;
  }

  Result<std::string> Read(std::string_view path) const override {
    if (!ValidTreePath(path) || IsRoot(path)) return Fail(InvalidPath(path));
    auto it = byPath_.find(path);
    if (it == byPath_.end()) {
      if (dirs_.contains(path)) return Fail(Errorf("read {}: is a folder", path));
      return Fail(NotFound("read", path));
    }
    const EmbeddedFile& file = *it->second;
    if (file.size == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(file.data), file.size);
  }

  Result<std::unique_ptr<FileTree>> Sub(std::string_view dir) const override {
    if (!ValidTreePath(dir)) return Fail(InvalidPath(dir));
    if (IsRoot(dir)) return std::make_unique<EmbeddedTree>(files_);
    if (!dirs_.contains(dir)) {
      if (byPath_.contains(dir)) return Fail(Errorf("open {}: not a folder", dir));
      return Fail(NotFound("open", dir));
    }
    // The trailing slash keeps "widgets/clock-face.txt" out of the tree for "widgets/clock";
    // cutting the 14 characters of the prefix leaves "main.js".
    std::string prefix = std::string(dir) + "/";
    std::vector<EmbeddedFile> inside;
    for (const EmbeddedFile& file : files_) {
      if (file.path.starts_with(prefix)) inside.push_back({file.path.substr(prefix.size()), file.data, file.size});
    }
    return std::make_unique<EmbeddedTree>(std::move(inside));
  }

 private:
  // Must not change after construction, as byPath_ holds pointers to its elements.
  std::vector<EmbeddedFile> files_;
  std::map<std::string_view, const EmbeddedFile*, std::less<>> byPath_;  // views into files_' paths
  std::map<std::string, std::map<std::string, DirEntry>, std::less<>> dirs_;
};

}  // namespace

Result<void> FileTree::Walk(const std::function<Result<void>(const std::string& path, bool isDir)>& fn) const {
  return WalkFrom(*this, "", fn);
}

// Compares whole elements, so "b..c" passes while ".." fails. A leading, trailing or doubled slash
// shows up as an empty element. A NUL is refused because system calls would take the path to end
// there.
bool ValidTreePath(std::string_view path) {
  if (IsRoot(path)) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view element =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (element.empty() || element == "." || element == ".." || element.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The folder is not checked here; if it is absent, the first List or Read reports it.
std::unique_ptr<FileTree> NewFolderTree(std::filesystem::path root) {
  return std::make_unique<FolderTree>(std::move(root));
}

std::unique_ptr<FileTree> NewEmbeddedTree(std::span<const EmbeddedFile> files) {
  return std::make_unique<EmbeddedTree>(std::vector<EmbeddedFile>(files.begin(), files.end()));
}

}  // namespace kivo::base
