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
  // value of the wrong type, gives what can still be read of it, the rest
  // taking the defaults, written in its place once its bytes are kept beside
  // it (base::ReplaceDamaged); one past kMaxFileBytes gives the defaults the
  // same way, unread. Until that write succeeds the damaged file stays where
  // it is and every write tries again. A folder or a pipe at the name is set
  // aside (base::SetDamagedAside) and the defaults are used. `on_damaged`
  // gets the fault and where the file was set aside, or why it couldn't be.
  // Any other read error fails.
  // An unreadable comparison lap is dropped alone, each with a call of
  // `on_dropped`, so a stale choice cannot cost the rest of the file; the
  // file loses it at the next save.
  using OnDamaged = std::function<void(const Error& fault, const Result<std::filesystem::path>& aside)>;
  static Result<std::unique_ptr<ConfigStore>> Open(const std::filesystem::path& cache_dir, const OnDamaged& on_damaged,
                                                   const std::function<void(const Error&)>& on_dropped = {});

  void Read(const std::function<void(const Config&)>& reader) const;
  // Applies the change, then writes the file atomically; the change stays in
  // memory, for this run only, when writing fails, and the error says the
  // settings couldn't be saved.
  Result<void> Update(const std::function<void(Config&)>& change);
  // An update whose change can refuse: on refusal nothing is written.
  Result<void> TryUpdate(const std::function<Result<void>(Config&)>& change);
  // Applies the change in memory only, for changes that come in floods; the
  // next Flush or write saves it.
  void Change(const std::function<void(Config&)>& change);
  // Writes the file when a change (one whose write failed too) is not saved.
  Result<void> Flush();

  const std::filesystem::path& Path() const { return path_; }

 private:
  ConfigStore(std::filesystem::path path, Config config) : path_(std::move(path)), config_(std::move(config)) {}
  // When the damaged file was replaced, `kept_as` gets the name its bytes are kept under.
  Result<void> Write(std::filesystem::path* kept_as = nullptr) KIVO_REQUIRES(mu_);

  const std::filesystem::path path_;
  mutable base::Mutex mu_;
  Config config_ KIVO_GUARDED_BY(mu_);
  // overlays.json is the damaged file read at Open, its bytes not yet kept elsewhere.
  bool damaged_ KIVO_GUARDED_BY(mu_) = false;
  bool unsaved_ KIVO_GUARDED_BY(mu_) = false;  // config_ differs from the file
};

// The widget's entry, created as {widget: id} when missing.
WidgetConfig& EntryFor(Config& config, const std::string& widget);

}  // namespace kivo::overlays
