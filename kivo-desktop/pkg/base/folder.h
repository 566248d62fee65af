// Files in folders that someone else may be able to change (a game's folders,
// a shared library of them): the folder is reached one element at a time and
// no element, nor the file itself, is followed when it is a link, so a link
// planted there cannot send a read or a write anywhere else.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/file.h"

namespace kivo::base {

// A link stood where a file or folder was opened without following links.
inline constexpr Sentinel kIsLink{"is a link, not followed"};

// Fails unless `folder` is a folder (not a link) that this user owns and no
// one else can write: one where nobody else can plant or swap a name.
Result<void> CheckPrivateFolder(const std::filesystem::path& folder);

// The folder `relative` below `root`: `root` itself is opened as named (links
// up to it are the user's own setup), every element under it must be a real
// folder, and a link there is refused with kIsLink. Missing elements (and
// `root`) are made when `create` is set, else base::kNotFound.
Result<File> OpenFolderBelow(const std::filesystem::path& root, const std::filesystem::path& relative, bool create);

// The regular file `name` (a bare name) in an opened folder, read-only and
// without blocking on a pipe; a link at the name is refused with kIsLink.
Result<File> OpenReadAt(const File& folder, std::string_view name);
// Its whole content.
Result<std::string> ReadFileAt(const File& folder, std::string_view name);

// WriteFileAtomic (file.h) for the file `name` in an opened folder: the
// temporary name is made anew without following links, flushed, renamed over
// `name` (a link there is replaced, never followed) and the folder flushed.
// The new file gets `mode`.
Result<void> WriteFileAtomicAt(const File& folder, std::string_view name, std::string_view data,
                               std::string_view tempName, mode_t mode = 0644);

}  // namespace kivo::base
