// One finished stint as the store holds it; private to the store's sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/mutex.h"
#include "pkg/recording/rec_file.h"
#include "pkg/recording/store.h"

namespace kivo::recording {

struct Store::stint {
  stint(StintInfo i, std::filesystem::path p) : info(std::move(i)), path(std::move(p)) {}

  base::Mutex mu;
  const StintInfo info;  // never changes: readable without mu
  const std::filesystem::path path;
  std::optional<recordingFile> file KIVO_GUARDED_BY(mu);
  std::int64_t cachedBlock KIVO_GUARDED_BY(mu) = -1;
  std::string cachedNames KIVO_GUARDED_BY(mu);
  decodedBlock cached KIVO_GUARDED_BY(mu);
  // Set by Prune under mu once the stint left the store: a reader that found
  // the entry before must not reopen its file.
  bool removed KIVO_GUARDED_BY(mu) = false;

  Result<recordingFile*> openLocked() KIVO_REQUIRES(mu) {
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
