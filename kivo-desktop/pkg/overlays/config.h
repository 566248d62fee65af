// overlays.json: what the user chose for the overlays, kept across runs, and
// the store that loads it once and rewrites it whole after every change.
//
// Thread-safety: ConfigStore's lock guards the configuration and the file;
// readers and changes run inside Read and Update and must not call the store.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/overlays/manifest.h"

namespace kivo::overlays {

struct WidgetConfig {
  std::string Widget;
  std::map<std::string, bool> Shown;  // by mode
  std::string Anchor;
  std::optional<std::int64_t> OffsetX, OffsetY;  // used only when both are stored
  std::int64_t Width = 0, Height = 0;            // used only when both are above 0
  Values Settings;
};

struct Config {
  bool Enabled = false;
  std::map<std::string, WidgetConfig> Widgets;
  Values Shared;
  // Chosen comparison laps by "sim:car:track", each the listed lap's object
  // as the member service described it; kept as they are.
  std::map<std::string, nlohmann::ordered_json> ComparisonLaps;
};

// The file's exact text: keys in table order, maps sorted, two-space indent,
// '<', '>' and '&' escaped, no final line break.
std::string EncodeConfig(const Config& config);
// Fails on bad JSON or a value of the wrong type anywhere outside the
// comparison laps, which are kept as they are.
Result<Config> DecodeConfig(std::string_view text);
// Removes every comparison lap that does not read as a listed lap; one error
// per entry removed.
std::vector<Error> DropUnreadableComparisonLaps(Config& config);

// What overlays.json may hold: room for every widget's settings and thousands
// of remembered comparison laps.
inline constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

class ConfigStore {
 public:
  // A missing file gives the defaults. One that does not parse, or holds a
  // value of the wrong type, is first set aside as it is
  // (base::SetDamagedAside), then what can still be read of it is used, the
  // rest taking the defaults, and written anew; one past kMaxFileBytes is set
  // aside unread, and the defaults are used. `on_damaged` gets the fault and
  // where the file was set aside, or why it couldn't be: then the file stays
  // as it was, the defaults are used and nothing is written by this store.
  // Any other read error fails.
  // An unreadable comparison lap is dropped alone, each with a call of
  // `on_dropped`, so a stale choice cannot cost the rest of the file; the
  // file loses it at the next save.
  using OnDamaged = std::function<void(const Error& fault, const Result<std::filesystem::path>& aside)>;
  static Result<std::unique_ptr<ConfigStore>> Open(const std::filesystem::path& cache_dir, const OnDamaged& on_damaged,
                                                   const std::function<void(const Error&)>& on_dropped = {});

  void Read(const std::function<void(const Config&)>& reader) const;
  // Applies the change, then writes the file atomically; the change stays in
  // memory when writing fails.
  Result<void> Update(const std::function<void(Config&)>& change);
  // An update whose change can refuse: on refusal nothing is written.
  Result<void> TryUpdate(const std::function<Result<void>(Config&)>& change);

  const std::filesystem::path& Path() const { return path_; }

 private:
  ConfigStore(std::filesystem::path path, Config config) : path_(std::move(path)), config_(std::move(config)) {}
  Result<void> Write() KIVO_REQUIRES(mu_);

  const std::filesystem::path path_;
  mutable base::Mutex mu_;
  Config config_ KIVO_GUARDED_BY(mu_);
  bool frozen_ KIVO_GUARDED_BY(mu_) = false;  // set at Open: nothing is written
};

// The widget's entry, created as {widget: id} when missing.
WidgetConfig& EntryFor(Config& config, const std::string& widget);

}  // namespace kivo::overlays
