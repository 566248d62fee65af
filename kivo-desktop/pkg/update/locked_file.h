// A program file held so that what was verified is what runs. Linux has no
// share modes, so the file is copied into sealed anonymous memory: neither
// this program nor any other can change that copy while it is open.
#pragma once

#include <filesystem>
#include <string>

#include "pkg/base/error.h"
#include "pkg/update/pe.h"

namespace kivo::update {

class LockedFile {
 public:
  // Copies the file at `path`; a missing file fails with base::FileNotFound().
  static Result<LockedFile> Open(const std::filesystem::path& path);

  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  ~LockedFile();

  Bytes Content() const;
  // A path other processes of this user (and root) can run the copy by
  // while this object is open.
  std::string ProcPath() const;

 private:
  LockedFile(int fd, std::string content) : fd_(fd), content_(std::move(content)) {}

  int fd_ = -1;
  std::string content_;
};

}  // namespace kivo::update
