#include "pkg/kivotelemetry/gzip.h"

#include <limits>
#include <string>
#include <utility>

#include <zlib.h>

namespace kivo::kivotelemetry {
namespace {

constexpr int kGzipWindowBits = 15 + 16;
constexpr std::size_t kChunk = 64 * 1024;

Error ZlibError(const z_stream& z, int code, const char* fallback) {
  return Error(std::string("gzip: ") + (z.msg != nullptr ? z.msg : (code == Z_MEM_ERROR ? "out of memory" : fallback)));
}

// zlib counts in uInt; feed and drain in pieces so any size works.
uInt Piece(std::size_t n) { return static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max())); }

}  // namespace

bool IsGzip(std::span<const std::uint8_t> bytes) { return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B; }

Result<Bytes> Gzipped(std::span<const std::uint8_t> bytes) {
  z_stream z{};
  int code = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) return Fail(ZlibError(z, code, "cannot start compression"));
  Bytes out(deflateBound(&z, static_cast<uLong>(bytes.size())));
  std::size_t in_pos = 0;
  do {
    if (z.avail_in == 0 && in_pos < bytes.size()) {
      z.next_in = const_cast<Bytef*>(bytes.data() + in_pos);
      z.avail_in = Piece(bytes.size() - in_pos);
      in_pos += z.avail_in;
    }
    if (z.total_out == out.size()) out.resize(out.size() + kChunk);
    z.next_out = out.data() + z.total_out;
    z.avail_out = Piece(out.size() - z.total_out);
    code = deflate(&z, in_pos == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
  } while (code == Z_OK || code == Z_BUF_ERROR);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (code != Z_STREAM_END) return Fail(ZlibError(z, code, "compression failed"));
  return out;
}

Result<Bytes> Uncompressed(std::span<const std::uint8_t> bytes) {
  if (!IsGzip(bytes)) return Bytes(bytes.begin(), bytes.end());
  z_stream z{};
  int code = inflateInit2(&z, kGzipWindowBits);
  if (code != Z_OK) return Fail(ZlibError(z, code, "cannot start decompression"));
  Bytes out(std::max<std::size_t>(bytes.size() * 4, kChunk));
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  for (;;) {
    if (z.avail_in == 0 && in_pos < bytes.size()) {
      z.next_in = const_cast<Bytef*>(bytes.data() + in_pos);
      z.avail_in = Piece(bytes.size() - in_pos);
      in_pos += z.avail_in;
    }
    bool input_left = z.avail_in > 0 || in_pos < bytes.size();
    if (out_pos == out.size()) out.resize(out.size() * 2);
    z.next_out = out.data() + out_pos;
    z.avail_out = Piece(out.size() - out_pos);
    uInt room = z.avail_out;
    code = inflate(&z, Z_NO_FLUSH);
    out_pos += room - z.avail_out;
    if (code == Z_STREAM_END) {
      // Members may follow one another; whatever follows the last must be another member.
      if (z.avail_in == 0 && in_pos == bytes.size()) break;
      code = inflateReset(&z);
    } else if (code == Z_BUF_ERROR && !input_left) {
      inflateEnd(&z);
      return Fail("gzip: unexpected end of stream");
    }
    if (code != Z_OK && code != Z_BUF_ERROR) {
      Error err = ZlibError(z, code, "damaged stream");
      inflateEnd(&z);
      return Fail(std::move(err));
    }
  }
  inflateEnd(&z);
  out.resize(out_pos);
  return out;
}

}  // namespace kivo::kivotelemetry
