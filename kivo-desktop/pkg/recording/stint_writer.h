// One stint being written: samples are appended row by row and written 64 to
// a block; Close finishes the file and registers it with the store. As the
// file grows it is synced ahead on a task of the writer's own (WriteBehind).
// Not thread-safe: one task at a time uses a writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/recording/file_io.h"
#include "pkg/recording/stint_info.h"
#include "pkg/recording/write_behind.h"

namespace kivo::recording {

class Store;

class StintWriter {
 public:
  StintWriter(const StintWriter&) = delete;
  StintWriter& operator=(const StintWriter&) = delete;
  // Discards the stint unless it was closed.
  ~StintWriter();

  // Adds one row: time t and one value per channel. A NaN time, or one not
  // after the last accepted time, is ignored. Fails with "recording: stint
  // finished" once done, "recording: %d values for %d channels", or the
  // first write error, which every later call returns too.
  Result<void> Append(double t, std::span<const double> values);
  // Keeps the file to be written by Close, after the samples.
  void Attach(AttachedFile file);
  // Writes what is pending and the attached files, patches the header,
  // waits for an early sync and syncs (either's error fails the close),
  // renames the file into place, registers the stint and tells the
  // subscribers. An attached file over the readers' 1 GiB limit is left out
  // with an error logged. Without any sample it only discards. On failure
  // the file is deleted and the error returned. Does nothing once done.
  Result<void> Close();
  // Abandons the stint and deletes its file; does nothing once done.
  void Discard();
  StintInfo Info() const { return info_; }

 private:
  friend class Store;
  StintWriter(std::shared_ptr<Store> store, StintInfo info, std::filesystem::path dir, std::filesystem::path temp,
              base::File f);

  Result<void> write(std::span<const std::uint8_t> bytes);
  void grew(std::size_t bytes);
  Result<void> writeBlock();
  Result<void> finish();

  std::shared_ptr<Store> store_;
  StintInfo info_;
  std::filesystem::path dir_;
  std::filesystem::path temp_;
  base::File f_;
  std::unique_ptr<BufferedWriter> out_;
  WriteBehind behind_;  // after f_, whose descriptor its syncs use
  std::uint64_t at_ = 0;
  std::vector<double> times_;
  // The block's samples so far, row by row: each a value per channel.
  std::vector<double> rows_;
  std::vector<AttachedFile> files_;
  bool done_ = false;
  std::optional<Error> err_;
};

}  // namespace kivo::recording
