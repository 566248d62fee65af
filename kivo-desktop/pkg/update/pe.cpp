/*
 * Turns the bytes of a PE image into checked offsets, spans and one version string. ParsePe fills
 * the PeLayout that DigestRanges and SignatureBlob take along with the same bytes; ProductVersion
 * calls ParsePe itself. The version lookup goes down the three levels of the resource directory to
 * a data entry, maps its address to file bytes through the section table, then searches nested
 * version blocks by key. Damage to headers or directories is an error, while a damaged version
 * block just ends the search below its parent.
 */
#include "pkg/update/pe.h"

#include <algorithm>
#include <optional>

#include "pkg/base/bytes.h"

namespace kivo::update {
namespace {

constexpr std::uint16_t kPe32 = 0x10b;
constexpr std::uint16_t kPe32Plus = 0x20b;
constexpr std::uint32_t kResourceDirIndex = 2;
constexpr std::uint32_t kCertDirIndex = 4;
constexpr std::uint16_t kCertTypePkcsSignedData = 0x0002;
constexpr std::uint32_t kVersionResourceType = 16;
// Set in an entry's offset when it leads to another directory rather than to a data entry; the low
// 31 bits are then the directory's offset.
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000u;

// Subtracts instead of adding, so huge values can't wrap round: with a total of 100, offset 90
// leaves room for 10 bytes, and offset 101 is refused before the subtraction could underflow.
bool Fits(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return offset <= total && size <= total - offset;
}

// Reads `count` entries of 40 bytes from where `in` stands, so the caller must seek to the table
// first.
Result<void> ReadSections(base::ByteReader& in, std::uint16_t count, std::uint64_t file_size, PeLayout& layout) {
  for (std::uint16_t i = 0; i < count; ++i) {
    auto name = in.Skip(8);
    auto vsize = in.U32LE();
    auto va = in.U32LE();
    auto raw_size = in.U32LE();
    auto raw_offset = in.U32LE();
    auto rest = in.Skip(16);
    if (!name || !vsize || !va || !raw_size || !raw_offset || !rest) {
      return Fail("its section table lies outside the file");
    }
    // The file stores the raw size before the raw offset and PeSection holds them the other way
    // round, hence the swap.
    const PeSection s{*va, *vsize, *raw_offset, *raw_size};
    // A section without raw bytes takes nothing from the file, so its offset doesn't matter. AtRva
    // relies on this check when it cuts spans.
    if (s.RawSize != 0 && !Fits(s.RawOffset, s.RawSize, file_size)) {
      return Fail(Errorf("its section {} lies outside the file", i + 1));
    }
    layout.Sections.push_back(s);
  }
  return {};
}

}  // namespace

Result<PeLayout> ParsePe(Bytes file) {
  base::ByteReader in(file);
  auto mz = in.Chars(2);
  if (!mz || *mz != "MZ") return Fail("it isn't a Windows program");
  if (!in.Seek(0x3c)) return Fail("it isn't a Windows program");
  auto pe_offset = in.U32LE();
  if (!pe_offset || !in.Seek(*pe_offset)) return Fail("its PE header lies outside the file");
  auto signature = in.Chars(4);
  // The length is given because the literal holds NULs, at which a plain C string would end.
  if (!signature || *signature != std::string_view("PE\0\0", 4)) return Fail("it has no PE header");
  if (!in.Skip(2)) return Fail("its PE header lies outside the file");
  auto sections = in.U16LE();
  auto skip = in.Skip(12);
  auto optional_size = in.U16LE();
  auto characteristics = in.U16LE();
  if (!sections || !skip || !optional_size || !characteristics) return Fail("its PE header lies outside the file");

  const std::uint64_t optional = in.Offset();
  // The stated size of the optional header, not its kind, decides where the section table starts.
  const std::uint64_t section_table = optional + *optional_size;
  auto magic = in.U16LE();
  if (!magic || (*magic != kPe32 && *magic != kPe32Plus)) return Fail("its optional header is of no known kind");
  const bool plus = *magic == kPe32Plus;
  // PE32+ has wider fields ahead of the directory count, which moves it from 92 to 108. The header
  // size at 60 and the checksum at 64 lie at the same place in both kinds.
  const std::uint64_t dir_count_offset = optional + (plus ? 108 : 92);
  const std::uint64_t dirs = dir_count_offset + 4;
  if (section_table > file.size() || dirs > section_table) return Fail("its optional header lies outside the file");

  PeLayout layout;
  layout.ChecksumOffset = optional + 64;
  if (!in.Seek(optional + 60)) return Fail("its optional header lies outside the file");
  auto headers_size = in.U32LE();
  if (!headers_size || !in.Seek(dir_count_offset)) return Fail("its optional header lies outside the file");
  layout.HeadersSize = *headers_size;
  auto dir_count = in.U32LE();
  // At least five entries are needed for index 4 to exist. Sixteen entries take 128 bytes, which
  // must end by the section table; the 64-bit product keeps a huge count from wrapping.
  if (!dir_count || *dir_count <= kCertDirIndex || dirs + std::uint64_t{*dir_count} * 8 > section_table) {
    return Fail("it has no certificate table entry");
  }
  // Reads one pair of 32-bit values. For the resources that is a virtual address and a size, for
  // the certificates a file offset and a size.
  auto read_dir = [&](std::uint32_t index, std::uint32_t& first, std::uint32_t& second) -> Result<void> {
    if (!in.Seek(dirs + index * 8)) return Fail("its data directory lies outside the file");
    auto a = in.U32LE();
    auto b = in.U32LE();
    if (!a || !b) return Fail("its data directory lies outside the file");
    first = *a;
    second = *b;
    return {};
  };
  layout.CertDirOffset = dirs + kCertDirIndex * 8;
  if (auto ok = read_dir(kResourceDirIndex, layout.ResourceRva, layout.ResourceSize); !ok) return Fail(ok.error());
  if (auto ok = read_dir(kCertDirIndex, layout.CertTableOffset, layout.CertTableSize); !ok) return Fail(ok.error());
  // Zero for both values passes here, so an unsigned program still parses and can give its
  // version; DigestRanges and SignatureBlob refuse it later.
  if (!Fits(layout.CertTableOffset, layout.CertTableSize, file.size())) {
    return Fail("its certificate table lies outside the file");
  }
  if (!in.Seek(section_table)) return Fail("its section table lies outside the file");
  if (auto ok = ReadSections(in, *sections, file.size(), layout); !ok) return Fail(ok.error());
  return layout;
}

// For a checksum at 216, a directory entry at 296 and a table at 5000, the ranges are 0 to 216,
// 220 to 296 and 304 to 5000.
Result<std::vector<ByteRange>> DigestRanges(Bytes file, const PeLayout& layout) {
  if (layout.CertTableSize == 0) return Fail("it has no signature");
  if (std::uint64_t{layout.CertTableOffset} + layout.CertTableSize != file.size()) {
    return Fail("data follows its signature");
  }
  // Without this the size of the last range could wrap below zero.
  if (layout.CertTableOffset < layout.CertDirOffset + 8) return Fail("its certificate table overlaps its headers");
  return std::vector<ByteRange>{
      {0, layout.ChecksumOffset},
      {layout.ChecksumOffset + 4, layout.CertDirOffset - layout.ChecksumOffset - 4},
      {layout.CertDirOffset + 8, layout.CertTableOffset - layout.CertDirOffset - 8},
  };
}

// Expects a layout that ParsePe made from this same `file`, since the table's range isn't checked
// again before the span is cut.
Result<Bytes> SignatureBlob(Bytes file, const PeLayout& layout) {
  if (layout.CertTableSize == 0) return Fail("it has no signature");
  base::ByteReader in(file.subspan(layout.CertTableOffset, layout.CertTableSize));
  auto length = in.U32LE();
  auto revision = in.U16LE();
  auto type = in.U16LE();
  if (!length || !revision || !type || *length < 8 || *length > layout.CertTableSize) {
    return Fail("its certificate table is cut short");
  }
  if (*type != kCertTypePkcsSignedData) return Fail(Errorf("its certificate is of type {}, not PKCS#7", *type));
  // The table may only pad the one certificate to eight bytes; anything more
  // would be bytes that no signature covers.
  if (layout.CertTableSize > (std::uint64_t{*length} + 7) / 8 * 8) {
    return Fail("its certificate table holds bytes after its signature");
  }
  // The stated length includes the 8-byte header, so 1001 gives 993 bytes, and the table may be up
  // to 1008 bytes long. The lower bound of 8 above keeps this subtraction from wrapping.
  return file.subspan(layout.CertTableOffset + 8, *length - 8);
}

namespace {

// The file bytes from `rva` to the end of the section that holds it.
std::optional<Bytes> AtRva(Bytes file, const PeLayout& layout, std::uint32_t rva) {
  // The raw size is the limit, not the virtual one, because addresses past it have no bytes in the
  // file. With a section at 0x4000, raw offset 0x1200 and raw size 0x600, address 0x4100 gives
  // file bytes 0x1300 to 0x1800.
  for (const PeSection& s : layout.Sections) {
    if (rva >= s.VirtualAddress && rva - s.VirtualAddress < s.RawSize) {
      const std::uint64_t start = s.RawOffset + std::uint64_t{rva - s.VirtualAddress};
      return file.subspan(start, s.RawOffset + std::uint64_t{s.RawSize} - start);
    }
  }
  return std::nullopt;
}

// An entry as stored, flags included; callers test and mask `offset` themselves.
struct DirEntry {
  std::uint32_t id = 0;
  std::uint32_t offset = 0;
};

// The entries of the resource directory at `offset` (relative to the start of the resources).
Result<std::vector<DirEntry>> DirectoryAt(Bytes resources, std::uint32_t offset) {
  base::ByteReader in(resources);
  if (!in.Seek(offset) || !in.Skip(12)) return Fail("its resource directory lies outside the file");
  auto named = in.U16LE();
  auto ids = in.U16LE();
  if (!named || !ids) return Fail("its resource directory lies outside the file");
  std::vector<DirEntry> entries;
  // Named entries and numbered ones follow each other in one run. Two 16-bit counts can't overflow
  // the int sum, and a count larger than the data ends in a failed read.
  for (int i = 0; i < *named + *ids; ++i) {
    auto id = in.U32LE();
    auto to = in.U32LE();
    if (!id || !to) return Fail("its resource directory lies outside the file");
    entries.push_back({*id, *to});
  }
  return entries;
}

std::string Utf8FromUtf16(std::span<const std::uint16_t> units) {
  std::string out;
  auto put = [&](std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t u = units[i];
    if (u >= 0xd800 && u < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
      // The pair 0xd83d 0xde00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600, which `put` writes as
      // four bytes.
      put(0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u < 0xe000) {
      // A surrogate without its partner has no UTF-8 form, so the replacement character stands in
      // and the next unit is still read by itself.
      put(0xfffd);
    } else {
      put(u);
    }
  }
  return out;
}

// One block of a version resource: a key, a value and child blocks, each
// starting on a 32-bit boundary of the resource.
struct Block {
  std::string key;
  // Counted in UTF-16 units when `type` is 1, otherwise in bytes.
  std::uint16_t value_length = 0;
  std::uint16_t type = 0;
  std::uint64_t value = 0;     // offset of the value
  std::uint64_t children = 0;  // offset of the first child
  // One past the block's last byte, never beyond the parent's end.
  std::uint64_t end = 0;
};

// Rounds up, so 13 becomes 16 and 16 stays. Offsets must count from the start of the whole
// resource for the boundaries to be right.
std::uint64_t Align4(std::uint64_t offset) { return (offset + 3) & ~std::uint64_t{3}; }

// UTF-16 text at `offset` up to a NUL or `end`, and the offset after it.
std::optional<std::pair<std::string, std::uint64_t>> TextAt(Bytes data, std::uint64_t offset, std::uint64_t end) {
  std::vector<std::uint16_t> units;
  // Cutting the data at `end` stops the loop there when no NUL comes first. `end` must not exceed
  // the data's size.
  base::ByteReader in(data.first(end));
  if (!in.Seek(offset)) return std::nullopt;
  while (auto unit = in.U16LE()) {
    if (*unit == 0) break;
    units.push_back(*unit);
  }
  return std::pair{Utf8FromUtf16(units), in.Offset()};
}

// For a root at 0, six bytes of lengths and type and 32 of key end at 38, so the value starts at
// 40; with 52 bytes of value the children start at 92.
std::optional<Block> BlockAt(Bytes data, std::uint64_t offset, std::uint64_t parent_end) {
  base::ByteReader in(data.first(parent_end));
  if (!in.Seek(offset)) return std::nullopt;
  auto length = in.U16LE();
  auto value_length = in.U16LE();
  auto type = in.U16LE();
  if (!length || !value_length || !type || *length < 6 || offset + *length > parent_end) return std::nullopt;
  Block block;
  block.end = offset + *length;
  block.value_length = *value_length;
  block.type = *type;
  auto key = TextAt(data, in.Offset(), block.end);
  if (!key) return std::nullopt;
  block.key = std::move(key->first);
  // A last block may lack its padding, so rounding up could step past the end; the clamp keeps
  // later offsets inside the block.
  block.value = std::min(Align4(key->second), block.end);
  const std::uint64_t value_bytes = block.type == 1 ? std::uint64_t{*value_length} * 2 : *value_length;
  block.children = std::min(Align4(block.value + value_bytes), block.end);
  return block;
}

std::vector<Block> Children(Bytes data, const Block& parent) {
  std::vector<Block> children;
  // Each accepted block is at least 6 bytes long, so `at` moves forward and the loop ends. A block
  // that doesn't parse ends the list but keeps the children before it.
  for (std::uint64_t at = parent.children; at < parent.end;) {
    auto child = BlockAt(data, at, parent.end);
    if (!child) break;
    at = Align4(child->end);
    children.push_back(std::move(*child));
  }
  return children;
}

std::optional<std::string> ProductVersionIn(Bytes info) {
  auto root = BlockAt(info, 0, info.size());
  if (!root || root->key != "VS_VERSION_INFO") return std::nullopt;
  for (const Block& file_info : Children(info, *root)) {
    if (file_info.key != "StringFileInfo") continue;
    for (const Block& table : Children(info, file_info)) {
      for (const Block& entry : Children(info, table)) {
        if (entry.key != "ProductVersion") continue;
        // Reads up to the NUL or the block's end, without using the stated value length.
        if (auto text = TextAt(info, entry.value, entry.end)) return text->first;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> ProductVersion(Bytes file) {
  auto layout = ParsePe(file);
  if (!layout) return Fail(std::move(layout.error()));
  if (layout->ResourceRva == 0) return Fail("it has no resources");
  auto resources = AtRva(file, *layout, layout->ResourceRva);
  if (!resources) return Fail("its resources lie outside the file");
  auto types = DirectoryAt(*resources, 0);
  if (!types) return Fail(std::move(types.error()));
  // The levels are type, name and language. Going down exactly three, rather than following links
  // freely, means a directory that points back to itself can't cause an endless walk.
  for (const DirEntry& type : *types) {
    if (type.id != kVersionResourceType || !(type.offset & kSubdirectoryFlag)) continue;
    auto names = DirectoryAt(*resources, type.offset & ~kSubdirectoryFlag);
    if (!names) return Fail(std::move(names.error()));
    for (const DirEntry& name : *names) {
      if (!(name.offset & kSubdirectoryFlag)) continue;
      auto languages = DirectoryAt(*resources, name.offset & ~kSubdirectoryFlag);
      if (!languages) return Fail(std::move(languages.error()));
      for (const DirEntry& language : *languages) {
        if (language.offset & kSubdirectoryFlag) continue;
        base::ByteReader entry(*resources);
        if (!entry.Seek(language.offset)) return Fail("its version resource lies outside the file");
        auto rva = entry.U32LE();
        auto size = entry.U32LE();
        if (!rva || !size) return Fail("its version resource lies outside the file");
        // Directory offsets count from the start of the resources, but this is an address in the
        // loaded image, so it goes through the section table again.
        auto data = AtRva(file, *layout, *rva);
        if (!data || data->size() < *size) return Fail("its version resource lies outside the file");
        // A resource without the string isn't an error yet: the next language or name may have it.
        if (auto version = ProductVersionIn(data->first(*size))) return *version;
      }
    }
  }
  return Fail("it has no product version");
}

}  // namespace kivo::update
