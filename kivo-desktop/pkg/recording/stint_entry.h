// One finished stint as the store holds it; private to the store's sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/recording/rec_file.h"
#include "pkg/recording/store.h"

namespace kivo::recording {

struct Store::stint {
  stint(StintInfo i, std::filesystem::path p) : info(std::move(i)), path(std::move(p)) {}

  std::mutex mu;
  const StintInfo info;  // never changes: readable without mu
  const std::filesystem::path path;
  std::optional<recordingFile> file;  // guarded by mu
  std::int64_t cachedBlock = -1;      // guarded by mu
  std::string cachedNames;            // guarded by mu
  decodedBlock cached;                // guarded by mu
  // Set by Prune under mu once the stint left the store: a reader that found
  // the entry before must not reopen its file.
  bool removed = false;  // guarded by mu

  // REQUIRES: mu held.
  Result<recordingFile*> openLocked() {
    if (!file) {
      auto f = openRecordingFile(path, info.ID);
      if (!f) return Fail(f.error());
      file.emplace(std::move(*f));
    }
    if (auto ok = file->index(); !ok) return Fail(ok.error());
    return &*file;
  }
};

}  // namespace kivo::recording
