#include "pkg/services/telemetryupload/kept_laps.h"

#include <algorithm>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "pkg/base/file.h"
#include "pkg/services/telemetryupload/delivery.h"

namespace kivo::telemetryupload {
namespace {

constexpr std::string_view kExtension = ".lap";

// When it was kept, then a random part, so that names sort by age and two
// laps kept in the same instant (or by two runs) never share one.
std::string NewName(base::Clock& clock) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count();
  return fmt::format("{:020}-{:016x}{}", ns, random(), kExtension);
}

bool GivenUp(const Error& err) { return Is(err, kUploadDropped) || Is(err, kUploadsRefused); }

}  // namespace

KeptLaps::KeptLaps(std::filesystem::path dir, base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

Result<void> KeptLaps::Keep(const kivotelemetry::Bytes& record) {
  if (Count() >= kMaxKeptLaps) return Fail(Errorf("{} laps are already waiting to be uploaded", kMaxKeptLaps));
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return Fail(Errorf("create {}: {}", dir_.string(), ec.message()));
  const std::string name = NewName(clock_);
  return base::WriteFileAtomic(
      dir_ / name, std::string_view(reinterpret_cast<const char*>(record.data()), record.size()), name + ".tmp");
}

std::size_t KeptLaps::Count() const { return Files().size(); }

std::vector<std::filesystem::path> KeptLaps::Files() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() == kExtension && it->is_regular_file(ec)) files.push_back(path);
  }
  std::ranges::sort(files);
  return files;
}

KeptLaps::Sent KeptLaps::SendAll(const std::function<Result<void>(const kivotelemetry::Bytes&)>& send,
                                 const std::function<bool()>& go_on) {
  Sent sent;
  for (const auto& path : Files()) {
    if (!go_on()) break;
    auto text = base::ReadFile(path);
    if (!text) {
      sent.Failure = Wrap(text.error(), "read a kept lap");
      break;
    }
    auto delivered = send(kivotelemetry::Bytes(text->begin(), text->end()));
    if (!delivered && !GivenUp(delivered.error())) {
      sent.Failure = std::move(delivered.error());
      break;
    }
    if (delivered) ++sent.Count;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
      // Left in place it would go out again.
      sent.Failure = Errorf("remove the sent lap {}: {}", path.filename().string(), ec.message());
      break;
    }
  }
  return sent;
}

}  // namespace kivo::telemetryupload
