#include "pkg/base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace kivo::base {
namespace {

constexpr int kGzipWindowBits = 15 + 16;
constexpr std::size_t kGrowth = 64 * 1024;
// deflate cannot expand data by more than this ratio (258-byte matches coded
// in two bits); a trailer claiming more is not believed.
constexpr std::size_t kMaxRatio = 1032;
// A member's header and trailer alone take this many bytes.
constexpr std::size_t kMinMember = 18;

Error ZlibError(const z_stream& z, int code, const char* fallback) {
  return Error(std::string("gzip: ") + (z.msg != nullptr ? z.msg : (code == Z_MEM_ERROR ? "out of memory" : fallback)));
}

// zlib counts in uInt; feed and drain in pieces so any size works.
uInt Piece(std::size_t n) { return static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max())); }

// The size the last member's trailer gives (ISIZE, the length modulo 2^32),
// bounded by the limit and by what the input can possibly hold.
std::size_t ExpectedSize(std::span<const std::uint8_t> bytes, std::size_t limit) {
  if (bytes.size() < kMinMember) return 0;
  const std::uint8_t* t = bytes.data() + bytes.size() - 4;
  const std::size_t isize = t[0] | (t[1] << 8) | (t[2] << 16) | (std::size_t{t[3]} << 24);
  const std::size_t possible =
      bytes.size() > std::numeric_limits<std::size_t>::max() / kMaxRatio ? limit : bytes.size() * kMaxRatio;
  return std::min({isize, limit, possible});
}

class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (started_) inflateEnd(&z_);
  }

  Result<void> Start() {
    int code = inflateInit2(&z_, kGzipWindowBits);
    if (code != Z_OK) return Fail(ZlibError(z_, code, "cannot start decompression"));
    started_ = true;
    return {};
  }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool started_ = false;
};

}  // namespace

bool IsGzip(std::span<const std::uint8_t> bytes) { return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B; }

Result<std::vector<std::uint8_t>> Gzip(std::span<const std::uint8_t> bytes) {
  z_stream z{};
  int code = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) return Fail(ZlibError(z, code, "cannot start compression"));
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(bytes.size())));
  std::size_t inPos = 0;
  do {
    if (z.avail_in == 0 && inPos < bytes.size()) {
      z.next_in = const_cast<Bytef*>(bytes.data() + inPos);
      z.avail_in = Piece(bytes.size() - inPos);
      inPos += z.avail_in;
    }
    if (z.total_out == out.size()) out.resize(out.size() + kGrowth);
    z.next_out = out.data() + z.total_out;
    z.avail_out = Piece(out.size() - z.total_out);
    code = deflate(&z, inPos == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
  } while (code == Z_OK || code == Z_BUF_ERROR);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (code != Z_STREAM_END) return Fail(ZlibError(z, code, "compression failed"));
  return out;
}

Result<std::vector<std::uint8_t>> Gunzip(std::span<const std::uint8_t> bytes, std::size_t limit) {
  Inflater inflater;
  if (auto ok = inflater.Start(); !ok) return Fail(std::move(ok.error()));
  z_stream& z = inflater.z();
  std::vector<std::uint8_t> out(ExpectedSize(bytes, limit));
  std::size_t inPos = 0;
  std::size_t outPos = 0;
  for (;;) {
    if (z.avail_in == 0 && inPos < bytes.size()) {
      z.next_in = const_cast<Bytef*>(bytes.data() + inPos);
      z.avail_in = Piece(bytes.size() - inPos);
      inPos += z.avail_in;
    }
    const bool inputLeft = z.avail_in > 0 || inPos < bytes.size();
    // With the expected size filled, one spare byte tells whether more comes
    // before any growth is paid for.
    std::uint8_t spare = 0;
    const bool full = outPos == out.size();
    z.next_out = full ? &spare : out.data() + outPos;
    z.avail_out = full ? 1 : Piece(out.size() - outPos);
    const uInt room = z.avail_out;
    int code = inflate(&z, Z_NO_FLUSH);
    const std::size_t made = room - z.avail_out;
    if (full && made > 0) {
      if (out.size() >= limit) return Fail(Errorf("gzip: output exceeds the limit of {} bytes", limit));
      out.resize(std::min(limit, out.size() + std::max(kGrowth, out.size() / 2)));
      out[outPos] = spare;
    }
    outPos += made;
    if (code == Z_STREAM_END) {
      // Members may follow one another; whatever follows the last must be another member.
      if (z.avail_in == 0 && inPos == bytes.size()) break;
      code = inflateReset(&z);
    } else if (code == Z_BUF_ERROR && !inputLeft) {
      return Fail("gzip: unexpected end of stream");
    }
    if (code != Z_OK && code != Z_BUF_ERROR) return Fail(ZlibError(z, code, "damaged stream"));
  }
  out.resize(outPos);
  return out;
}

}  // namespace kivo::base
