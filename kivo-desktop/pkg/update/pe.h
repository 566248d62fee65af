// A reader of the parts of a PE (Windows program) file that the updater check
// needs: the headers' layout, the certificate table, the ranges the
// Authenticode digest covers and the version resource's "ProductVersion".
// Every offset and size the file gives is checked against the file itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace kivo::update {

using Bytes = std::span<const std::uint8_t>;

struct PeSection {
  std::uint32_t VirtualAddress = 0;
  std::uint32_t VirtualSize = 0;
  std::uint32_t RawOffset = 0;
  std::uint32_t RawSize = 0;
};

struct PeLayout {
  std::uint64_t ChecksumOffset = 0;   // the optional header's CheckSum field
  std::uint64_t CertDirOffset = 0;    // the certificate table's data directory entry
  std::uint32_t CertTableOffset = 0;  // a file offset, not a virtual address
  std::uint32_t CertTableSize = 0;
  std::uint32_t ResourceRva = 0;
  std::uint32_t ResourceSize = 0;
  std::uint32_t HeadersSize = 0;
  std::vector<PeSection> Sections;
};

// The headers of `file`, or an error naming what does not fit.
Result<PeLayout> ParsePe(Bytes file);

// The byte ranges the Authenticode digest covers, in order: everything but
// the checksum, the certificate table's directory entry and the table itself.
// The table must be the file's end, so nothing can ride along unsigned.
struct ByteRange {
  std::uint64_t Offset = 0;
  std::uint64_t Size = 0;
};
Result<std::vector<ByteRange>> DigestRanges(Bytes file, const PeLayout& layout);

// The DER text of the first PKCS#7 signature in the certificate table.
Result<Bytes> SignatureBlob(Bytes file, const PeLayout& layout);

// The "ProductVersion" string of the version resource (the first language
// entry that has one), as UTF-8.
Result<std::string> ProductVersion(Bytes file);

}  // namespace kivo::update
