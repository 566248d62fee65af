#include "pkg/recording/stint_writer.h"

#include <cmath>
#include <limits>
#include <system_error>

#include "pkg/recording/block.h"
#include "pkg/recording/rec_file.h"
#include "pkg/recording/store.h"

namespace kivo::recording {

namespace {

constexpr std::size_t kBlockSamples = 64;
// Writes of a MiB: a long stint (an hour's file converted) costs the system
// a sixteenth of the calls 64 KiB took. Nothing reads a stint before it is closed.
constexpr std::size_t kWriteBytes = std::size_t{1} << 20;

}  // namespace

StintWriter::StintWriter(std::shared_ptr<Store> store, StintInfo info, std::filesystem::path dir,
                         std::filesystem::path temp, base::File f)
    : store_(std::move(store)),
      info_(std::move(info)),
      dir_(std::move(dir)),
      temp_(std::move(temp)),
      f_(std::move(f)),
      out_(std::make_unique<BufferedWriter>(f_, kWriteBytes)),
      behind_(f_) {
  times_.reserve(kBlockSamples);
  rows_.reserve(kBlockSamples * info_.Channels.size());
}

StintWriter::~StintWriter() { Discard(); }

Result<void> StintWriter::write(std::span<const std::uint8_t> bytes) {
  if (err_) return Fail(*err_);
  if (auto ok = out_->Write(bytes); !ok) {
    err_ = ok.error();
    return ok;
  }
  grew(bytes.size());
  return {};
}

void StintWriter::grew(std::size_t bytes) {
  at_ += bytes;
  behind_.Grew(out_->Written());
}

// The block is encoded straight into the writer's buffer.
Result<void> StintWriter::writeBlock() {
  const auto size = static_cast<std::size_t>(blockSize(info_.Channels, times_.size()));
  auto room = err_ ? Fail(*err_) : out_->Claim(size);
  if (room) {
    EncodeRows(*room, info_.Channels, times_, rows_);
    grew(size);
  } else if (!err_) {
    err_ = room.error();
  }
  times_.clear();
  rows_.clear();
  if (!room) return Fail(std::move(room.error()));
  return {};
}

Result<void> StintWriter::Append(double t, std::span<const double> values) {
  if (done_) return Fail("recording: stint finished");
  if (values.size() != info_.Channels.size()) {
    return Fail(Errorf("recording: {} values for {} channels", values.size(), info_.Channels.size()));
  }
  if (std::isnan(t) || (!std::isnan(info_.End) && t <= info_.End)) {
    if (err_) return Fail(*err_);
    return {};
  }
  if (std::isnan(info_.Start)) info_.Start = t;
  info_.End = t;
  times_.push_back(t);
  rows_.insert(rows_.end(), values.begin(), values.end());
  if (times_.size() == kBlockSamples) return writeBlock();
  if (err_) return Fail(*err_);
  return {};
}

void StintWriter::Attach(AttachedFile file) { files_.push_back(std::move(file)); }

// The last block is written only when samples are pending: a stint of
// exactly 64·k samples has written them all, and an empty block would make
// the whole file unreadable.
Result<void> StintWriter::finish() {
  if (!times_.empty()) {
    if (auto ok = writeBlock(); !ok) return ok;
  }
  if (err_) return Fail(*err_);
  const std::uint64_t filesAt = at_;
  std::uint32_t written = 0;
  for (const AttachedFile& file : files_) {
    // A file no reader would accept is left out; the samples are kept.
    auto record = encodeFile(file);
    if (!record) {
      store_->log_->Error("Dropped an attached file of a stint",
                          {{"stint", info_.ID}, {"file", file.Name}, {"error", record.error().message()}});
      continue;
    }
    if (auto ok = write(*record); !ok) return ok;
    ++written;
  }
  if (auto ok = out_->Flush(); !ok) return ok;
  info_.Files = written;
  auto patch = encodePatch(info_.Start, info_.End, written, static_cast<std::int64_t>(filesAt));
  if (auto ok = f_.WriteAt(kPatchAt, patch); !ok) return ok;
  if (auto ok = behind_.Finish(); !ok) return ok;
  return f_.Sync();
}

Result<void> StintWriter::Close() {
  if (done_) return {};
  if (std::isnan(info_.Start)) {
    Discard();
    return {};
  }
  if (auto ok = finish(); !ok) {
    Discard();
    return ok;
  }
  done_ = true;
  std::error_code ignored;
  if (auto ok = f_.Close(); !ok) {
    std::filesystem::remove(temp_, ignored);
    return ok;
  }
  std::filesystem::path final = temp_;
  final.replace_extension();  // "<ID>.rec.tmp" -> "<ID>.rec"
  std::error_code ec;
  std::filesystem::rename(temp_, final, ec);
  if (ec) {
    std::filesystem::remove(temp_, ignored);
    return Fail(Errorf("rename {} {}: {}", temp_.string(), final.string(), ec.message()));
  }
  store_->registerStint(dir_, final, info_);
  return {};
}

void StintWriter::Discard() {
  if (done_) return;
  done_ = true;
  (void)behind_.Finish();  // the file is removed next
  (void)f_.Close();
  std::error_code ignored;
  std::filesystem::remove(temp_, ignored);
}

}  // namespace kivo::recording
