/*
 * Keeps each lap as one file named after its id and uses the file's modification time as the only
 * record of when it was last used. Get sets that time from the clock, and Put ends by pruning on
 * it. Get, Put and Remove each check the id before a path is built from it.
 */
#include "pkg/reference/cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <system_error>

#include "pkg/base/file.h"
#include "pkg/base/json.h"

namespace kivo::reference {
namespace {

namespace fs = std::filesystem;
constexpr auto kUnusedFor = std::chrono::hours(24 * 120);

// Splits the time into whole seconds and the rest: 1.5 s becomes 1 and 500000000. Meant for times
// from 1970 on, as an earlier one would leave a negative rest.
timespec AsTimespec(base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

Cache::Cache(fs::path dir, base::Clock* clock) : dir_(std::move(dir)), clock_(clock ? clock : &base::RealClock()) {}

bool Cache::UsableId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Doesn't check the id, so callers must have passed it through UsableId first.
fs::path Cache::File(std::string_view id) const { return dir_ / (std::string(id) + ".bin"); }

std::optional<std::vector<std::uint8_t>> Cache::Get(std::string_view id) const {
  if (!UsableId(id)) return std::nullopt;
  auto file = File(id);
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // Checked before reading so that an oversized file is never loaded, and again afterwards because
  // the file may be replaced in between.
  if (ec || size > kMaxLapBytes) return std::nullopt;
  auto text = base::ReadFile(file);
  if (!text || text->size() > kMaxLapBytes) return std::nullopt;
  timespec now = AsTimespec(clock_->WallNow());
  const timespec times[2] = {now, now};
  ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

Result<void> Cache::Put(std::string_view id, std::span<const std::uint8_t> bytes) const {
  if (!UsableId(id)) return Fail("unexpected lap id " + base::Quote(id));
  if (bytes.size() > kMaxLapBytes) return Fail("the comparison lap is too large to keep");
  std::error_code ec;
  bool created = fs::create_directories(dir_, ec);
  if (ec) return Fail(Error("creating the comparison-lap cache: " + ec.message()));
  // Sets the mode whatever the umask, but leaves a folder that already existed as it is.
  if (created) ::chmod(dir_.c_str(), 0755);
  auto file = File(id);
  auto written =
      base::WriteFileAtomic(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                            file.filename().string() + ".tmp");
  if (!written) return written;
  Prune();
  return {};
}

void Cache::Remove(std::string_view id) const {
  if (!UsableId(id)) return;
  std::error_code ec;
  fs::remove(File(id), ec);
}

void Cache::Prune() const {
  auto cutoff = AsTimespec(clock_->WallNow() - kUnusedFor);
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat doesn't follow links, so links and folders are skipped. Any other old file goes,
    // whatever its name.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bool old = st.st_mtim.tv_sec < cutoff.tv_sec ||
               (st.st_mtim.tv_sec == cutoff.tv_sec && st.st_mtim.tv_nsec < cutoff.tv_nsec);
    if (old) {
      // A separate error code, since one in `ec` would end the loop at the first file that can't
      // be removed.
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace kivo::reference
