#include "pkg/services/telemetryupload/kept_laps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "pkg/base/file.h"
#include "pkg/base/folder.h"
#include "pkg/services/telemetryupload/delivery.h"
#include "pkg/services/telemetryupload/upload_record.h"

namespace kivo::telemetryupload {
namespace {

constexpr std::string_view kExtension = ".lap";
constexpr std::string_view kOwnerPrefix = "u-";
// What lies there can't be sent as a lap: it is set aside, never retried.
constexpr Sentinel kNotALap{"not a kept lap"};

// When it was kept, then a random part, so that names sort by age and two
// laps kept in the same instant (or by two runs) never share one.
std::string NewName(base::Clock& clock) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count();
  return fmt::format("{:020}-{:016x}{}", ns, random(), kExtension);
}

// In hex, so that any id makes a plain name of its own.
std::string OwnerFolder(std::string_view owner) {
  std::string name(kOwnerPrefix);
  for (const char c : owner) name += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return name;
}

bool GivenUp(const Error& err) { return Is(err, kUploadDropped) || Is(err, kUploadsRefused); }

bool IsLapName(std::string_view name) { return name.ends_with(kExtension) && name.size() > kExtension.size(); }

Error SystemError(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// `sub` of the kept laps' folder ("" for the folder itself), reached without
// following links and made the user's alone.
Result<base::File> OpenFolder(const std::filesystem::path& dir, std::string_view sub, bool create) {
  auto folder = base::OpenFolderBelow(dir.parent_path(), dir.filename() / sub, create);
  if (!folder) return folder;
  if (::fchmod(folder->Descriptor(), 0700) != 0) return Fail(SystemError("set the mode of", folder->Path()));
  return folder;
}

// The lap names in the folder, oldest first.
std::vector<std::string> LapNames(const base::File& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder.Path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (IsLapName(name)) names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  return names;
}

Error NotALap(const Error& why) { return Error(why.message()).WithCause(kNotALap); }

// The kept lap's record: a regular file, no larger than a lap can be, that
// holds one whole lap upload record; otherwise kNotALap with why.
Result<kivotelemetry::Bytes> ReadLap(const base::File& folder, const std::string& name) {
  auto file = base::OpenReadAt(folder, name);
  if (!file) {
    if (Is(file.error(), base::kNotFound)) return Fail(std::move(file.error()));
    return Fail(NotALap(file.error()));
  }
  auto size = file->Size();
  if (!size) return Fail(std::move(size.error()));
  if (*size > kMaxKeptLapBytes) {
    return Fail(NotALap(Errorf("{} bytes, more than a lap can be", *size)));
  }
  kivotelemetry::Bytes record(static_cast<std::size_t>(*size));
  auto read = file->ReadAt(0, record);
  if (!read) return Fail(std::move(read.error()));
  record.resize(*read);
  if (auto checked = CheckLapRecord(record); !checked) {
    return Fail(NotALap(checked.error()));
  }
  return record;
}

// Moves `name` into the rejected folder (or, failing that, removes it), so
// that it is never read again.
void SetAside(const std::filesystem::path& dir, const base::File& folder, const std::string& name) {
  if (auto rejected = OpenFolder(dir, kRejectedLapsFolder, true);
      rejected && ::renameat(folder.Descriptor(), name.c_str(), rejected->Descriptor(), name.c_str()) == 0) {
    return;
  }
  ::unlinkat(folder.Descriptor(), name.c_str(), 0);
}

}  // namespace

KeptLaps::KeptLaps(std::filesystem::path dir, base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

Result<void> KeptLaps::Keep(const kivotelemetry::Bytes& record, std::string_view owner) {
  if (record.size() > kMaxKeptLapBytes) {
    return Fail(Errorf("the lap is {} bytes, more than the {} a kept lap may be", record.size(), kMaxKeptLapBytes));
  }
  if (Count() >= kMaxKeptLaps) return Fail(Errorf("{} laps are already waiting to be uploaded", kMaxKeptLaps));
  auto folder = OpenFolder(dir_, "", true);
  if (folder && !owner.empty()) folder = OpenFolder(dir_, OwnerFolder(owner), true);
  if (!folder) return Fail(std::move(folder.error()));
  const std::string name = NewName(clock_);
  return base::WriteFileAtomicAt(*folder, name,
                                 std::string_view(reinterpret_cast<const char*>(record.data()), record.size()),
                                 name + ".tmp", 0600);
}

std::size_t KeptLaps::Count() const {
  auto top = base::OpenFolderBelow(dir_.parent_path(), dir_.filename(), false);
  if (!top) return 0;
  std::size_t count = LapNames(*top).size();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(top->Path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kOwnerPrefix)) continue;
    if (auto owned = base::OpenFolderBelow(dir_.parent_path(), dir_.filename() / name, false)) {
      count += LapNames(*owned).size();
    }
  }
  return count;
}

Result<void> KeptLaps::Claim(std::string_view owner) {
  if (owner.empty()) return {};
  auto top = OpenFolder(dir_, "", false);
  if (!top) return Is(top.error(), base::kNotFound) ? Result<void>() : Fail(std::move(top.error()));
  const std::vector<std::string> names = LapNames(*top);
  if (names.empty()) return {};
  auto mine = OpenFolder(dir_, OwnerFolder(owner), true);
  if (!mine) return Fail(std::move(mine.error()));
  for (const std::string& name : names) {
    if (::renameat(top->Descriptor(), name.c_str(), mine->Descriptor(), name.c_str()) != 0 && errno != ENOENT) {
      return Fail(SystemError("claim the kept lap", name));
    }
  }
  return {};
}

KeptLaps::Sent KeptLaps::SendAll(std::string_view owner,
                                 const std::function<Result<void>(const kivotelemetry::Bytes&)>& send,
                                 const std::function<bool()>& go_on) {
  Sent sent;
  if (owner.empty()) return sent;
  auto folder = OpenFolder(dir_, OwnerFolder(owner), false);
  if (!folder) {
    if (!Is(folder.error(), base::kNotFound)) sent.Failure = std::move(folder.error());
    return sent;
  }
  for (const std::string& name : LapNames(*folder)) {
    if (!go_on()) break;
    auto record = ReadLap(*folder, name);
    if (!record && Is(record.error(), base::kNotFound)) continue;
    if (!record && Is(record.error(), kNotALap)) {
      SetAside(dir_, *folder, name);
      sent.SetAside.emplace_back(name, record.error().message());
      continue;
    }
    if (!record) {
      sent.Failure = Wrap(std::move(record.error()), "read a kept lap");
      break;
    }
    auto delivered = send(*record);
    if (!delivered && !GivenUp(delivered.error())) {
      sent.Failure = std::move(delivered.error());
      break;
    }
    if (delivered) ++sent.Count;
    if (::unlinkat(folder->Descriptor(), name.c_str(), 0) != 0) {
      // Left in place it would go out again.
      sent.Failure = SystemError("remove the sent lap", name);
      break;
    }
  }
  return sent;
}

}  // namespace kivo::telemetryupload
