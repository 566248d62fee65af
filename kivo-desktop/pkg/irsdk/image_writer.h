// The writing half of the memory layout: lays out header, buffer descriptors,
// session info, variable table and sample buffers in a caller's bytes, and
// publishes samples with the tick and begin-word protocol that readers check.
// Used by the stand-in sim and by tests; one writer per image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kivo::irsdk {

// How the sample buffers are laid out and written.
enum class Publishing {
  // Buffers BufLen apart right after the table, the image ending with the
  // last one; the begin word is set before each sample is written.
  kPacked,
  // As the sim does: rooms of fixed size for a table of 4096 variables and
  // 24 KiB per buffer, the image rounded up to whole pages; the begin word is
  // never written and stays 0.
  kSimLike,
};

struct ImageSpec {
  std::int32_t Version = 2;
  std::int32_t TickRate = 60;
  std::int32_t NumBuf = 3;
  std::int32_t BufLen = 0;
  std::int32_t NumVars = 0;
  std::int32_t SessionInfoLen = 0;  // room for the session-info text
  irsdk::Publishing Publishing = Publishing::kPacked;
};

class ImageWriter {
 public:
  // Offsets follow the sim's own: session info right after the descriptor
  // slots, then the variable table, then the buffers.
  explicit ImageWriter(const ImageSpec& spec);

  std::size_t Size() const;
  std::int32_t VarHeaderOffset() const;
  std::int32_t SessionInfoOffset() const { return 112; }
  std::int32_t BufOffset(int i) const;

  // Writes the header and descriptors (all ticks 0) and the variable table
  // (NumVars x 144 bytes) into `image`, which is Size() bytes.
  void Lay(std::span<std::uint8_t> image, std::span<const std::uint8_t> varTable) const;
  void SetStatus(std::span<std::uint8_t> image, bool connected) const;
  // Writes the text, NUL-padded to the area, and bumps SessionInfoUpdate.
  void WriteSessionInfo(std::span<std::uint8_t> image, std::string_view text) const;
  // Copies one sample into the buffer holding the oldest tick: begin word
  // first (unless sim-like), bytes, then the tick. Returns the buffer used.
  int Publish(std::span<std::uint8_t> image, std::span<const std::uint8_t> sample, std::int32_t tick) const;

 private:
  ImageSpec spec_;
};

}  // namespace kivo::irsdk
