// Read-only file trees: a folder on disk or files embedded in the program, seen
// through one interface so a page server can use either.
//
// Paths are relative and '/'-separated ("widgets/clock/main.js"); "" or "."
// names the tree's root. Absolute paths, empty elements and "." or ".."
// elements are rejected, so no path leads outside the tree. Missing entries
// fail with an error that wraps kNotFound (pkg/base/file.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace kivo::base {

struct DirEntry {
  std::string name;
  bool isDir = false;
  std::uint64_t size = 0;  // 0 for folders

  bool operator==(const DirEntry&) const = default;
};

// One file of an embedded tree; `data` points into the program image.
struct EmbeddedFile {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

// Trees are immutable once made and safe to use from several threads.
class FileTree {
 public:
  virtual ~FileTree() = default;

  // The folder's entries, sorted by name (byte order).
  virtual Result<std::vector<DirEntry>> List(std::string_view dir) const = 0;

  // A copy of the file's content; the same for both kinds of tree, so a caller
  // holds nothing that depends on the tree's lifetime.
  virtual Result<std::string> Read(std::string_view path) const = 0;

  // The tree rooted at folder `dir`.
  virtual Result<std::unique_ptr<FileTree>> Sub(std::string_view dir) const = 0;

  // Calls fn for every entry below the root, folders before their contents and
  // siblings in List order. Stops at and returns the first error fn returns.
  Result<void> Walk(const std::function<Result<void>(const std::string& path, bool isDir)>& fn) const;
};

// True for "" / "." (the root) and for relative paths of valid elements.
bool ValidTreePath(std::string_view path);

// The folder at `root` (read on every call, so it may change underneath).
std::unique_ptr<FileTree> NewFolderTree(std::filesystem::path root);

// The files of `files`, whose paths and bytes must outlive the tree (the table
// made by kivo_embed_tree lives for the whole program). Folders exist through
// the files in them, so an empty folder is not part of an embedded tree.
std::unique_ptr<FileTree> NewEmbeddedTree(std::span<const EmbeddedFile> files);

}  // namespace kivo::base
