/*
 * Lays out and updates a memory image in bytes that the caller owns; the writer itself keeps just
 * the spec. Lay comes first, since it clears everything, including status and ticks. Afterwards
 * SetStatus, WriteSessionInfo and Publish change their own parts, each storing the word that
 * readers watch with release order. The offset methods build on one another, so layout and
 * publishing agree on every position.
 */
#include "pkg/irsdk/image_writer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pkg/irsdk/layout.h"

namespace kivo::irsdk {
namespace {

std::int32_t& I32(std::span<std::uint8_t> image, std::size_t at) {
  return *reinterpret_cast<std::int32_t*>(image.data() + at);
}

void Store(std::span<std::uint8_t> image, std::size_t at, std::int32_t v) {
  std::atomic_ref<std::int32_t>(I32(image, at)).store(v, std::memory_order_release);
}

// The sim's own rooms: what its images show.
constexpr std::int32_t kSimVarRoom = 4096;
constexpr std::int32_t kSimBufRoom = 24 * 1024;
constexpr std::int32_t kPage = 4096;

std::int32_t RoundUp(std::int32_t n, std::int32_t to) { return (n + to - 1) / to * to; }

}  // namespace

ImageWriter::ImageWriter(const ImageSpec& spec) : spec_(spec) {}

std::int32_t ImageWriter::VarHeaderOffset() const { return SessionInfoOffset() + spec_.SessionInfoLen; }

std::int32_t ImageWriter::BufOffset(int i) const {
  const bool simLike = spec_.Publishing == Publishing::kSimLike;
  const std::int32_t tableRoom = simLike ? std::max(spec_.NumVars, kSimVarRoom) : spec_.NumVars;
  const std::int32_t first = VarHeaderOffset() + static_cast<std::int32_t>(kVarHeaderSize) * tableRoom;
  // With 100 bytes of session room and 2 variables the table ends at 112 + 100 + 288 = 500, so
  // buffer 0 starts at 512; with BufLen 64, buffer 1 starts at 576.
  if (!simLike) return RoundUp(first, 16) + spec_.BufLen * i;
  // A sample of 30000 bytes outgrows the 24576-byte room, so the buffers then lie 32768 bytes
  // apart.
  return first + std::max(kSimBufRoom, RoundUp(spec_.BufLen, kPage)) * i;
}

std::size_t ImageWriter::Size() const {
  // The offset one past the last buffer is where the buffers end.
  std::int32_t end = BufOffset(spec_.NumBuf);
  return static_cast<std::size_t>(spec_.Publishing == Publishing::kSimLike ? RoundUp(end, kPage) : end);
}

void ImageWriter::Lay(std::span<std::uint8_t> image, std::span<const std::uint8_t> varTable) const {
  std::fill(image.begin(), image.end(), std::uint8_t{0});
  // The order fixes the byte offsets used below: status is at 4 and the session-info counter at
  // 12.
  std::int32_t header[] = {spec_.Version,        0,
                           spec_.TickRate,       0,
                           spec_.SessionInfoLen, SessionInfoOffset(),
                           spec_.NumVars,        VarHeaderOffset(),
                           spec_.NumBuf,         spec_.BufLen};
  std::memcpy(image.data(), header, sizeof header);
  for (int i = 0; i < spec_.NumBuf; ++i) I32(image, kHeaderSize + kVarBufHeaderSize * i + 4) = BufOffset(i);
  std::memcpy(image.data() + VarHeaderOffset(), varTable.data(),
              std::min<std::size_t>(varTable.size(), kVarHeaderSize * spec_.NumVars));
}

void ImageWriter::SetStatus(std::span<std::uint8_t> image, bool connected) const { Store(image, 4, connected ? 1 : 0); }

void ImageWriter::WriteSessionInfo(std::span<std::uint8_t> image, std::string_view text) const {
  auto area =
      image.subspan(static_cast<std::size_t>(SessionInfoOffset()), static_cast<std::size_t>(spec_.SessionInfoLen));
  std::fill(area.begin(), area.end(), std::uint8_t{0});
  std::memcpy(area.data(), text.data(), std::min(text.size(), area.size()));
  // Bumped after the text is in place, so a reader that sees the new count finds the new text.
  Store(image, 12, I32(image, 12) + 1);
}

int ImageWriter::Publish(std::span<std::uint8_t> image, std::span<const std::uint8_t> sample, std::int32_t tick) const {
  int target = 0;
  for (int i = 1; i < spec_.NumBuf; ++i) {
    // On equal ticks the lower index stays. On a fresh image with three buffers, ticks 1, 2 and 3
    // go to buffers 0, 1 and 2, and tick 4 goes to buffer 0 again.
    if (I32(image, kHeaderSize + kVarBufHeaderSize * i) < I32(image, kHeaderSize + kVarBufHeaderSize * target)) {
      target = i;
    }
  }
  const std::size_t desc = kHeaderSize + kVarBufHeaderSize * target;
  if (spec_.Publishing == Publishing::kPacked) {
    Store(image, desc + 8, tick);  // begin word: a write is in progress
    std::atomic_thread_fence(std::memory_order_release);
  }
  std::memcpy(image.data() + BufOffset(target), sample.data(),
              std::min<std::size_t>(sample.size(), static_cast<std::size_t>(spec_.BufLen)));
  std::atomic_thread_fence(std::memory_order_release);
  // Stored last: the new tick is what tells readers that the sample is complete.
  Store(image, desc, tick);
  return target;
}

}  // namespace kivo::irsdk
