// A page the browser is given as a file of this user's own rather than as an
// address on its command line, which every user can read: the sign-in's
// address carries its state and challenge.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::login {

class PageFile {
 public:
  // Writes `text` to a new file of a random name in `folder`, readable by
  // this user alone. The folder must be this user's and writable by no one
  // else; a name already taken is never opened, a link never followed.
  static Result<std::unique_ptr<PageFile>> Write(const std::filesystem::path& folder, std::string_view text);

  // Removes the file.
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  explicit PageFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kivo::login
