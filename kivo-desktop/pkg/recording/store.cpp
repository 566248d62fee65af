/*
 * Serves queries over recorded stint files and takes in new ones. Session folders are listed when
 * a query first needs them, and the info read from each file becomes a shared entry, indexed both
 * by ID and by session. A query picks entries under the store's lock, lets it go, then opens and
 * decodes each file under that entry's own lock, where it must check again that the stint was not
 * removed in between. A new stint goes the other way: BeginStint hands out a writer on a temporary
 * file, and the writer's Close comes back through registerStint, which indexes the stint and then
 * tells the subscribers.
 */
#include "pkg/recording/store.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <system_error>

#include "pkg/base/json.h"
#include "pkg/recording/folder.h"
#include "pkg/recording/stint_entry.h"
#include "pkg/recording/stint_writer.h"

namespace kivo::recording {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEventQueue = 256;
// Seconds. SampleAt uses it twice: to accept a time shortly after a stint's end, and to turn down
// a sample too far before the time asked for.
constexpr double kSampleTolerance = 0.25;
constexpr std::string_view kRecExt = ".rec";
// Doesn't end in kRecExt, so a listing passes over stints still being written. StintWriter::Close
// gets the final name by dropping the last extension, so this must stay kRecExt plus one more.
constexpr std::string_view kTempExt = ".rec.tmp";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The entries of a folder, as far as it can be listed; a range-for over a
// directory_iterator would throw on a failed step.
std::vector<fs::directory_entry> listDir(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  // A missing or unreadable folder gives an empty list, and an error midway keeps the entries
  // found so far. The order is whatever the file system gives, so callers that depend on order
  // sort.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

// The folders exactly two levels below the root.
std::vector<fs::path> sessionDirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& sim : listDir(root)) {
    if (!sim.is_directory(ec)) continue;
    for (const auto& session : listDir(sim.path())) {
      if (session.is_directory(ec)) dirs.push_back(session.path());
    }
  }
  // Sorted because the first file loaded with a given ID keeps its place in the index; without a
  // fixed order the winner could change between runs.
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// Whether `key` is the names joined with NUL, without making the join: the
// replay asks with the same names frame after frame.
bool isKeyOf(std::string_view key, const std::vector<std::string>& names) {
  // With names {"lap", "speed"} and the key "lap", NUL, "speed", `at` goes 0, 3, 4, 9 and ends at
  // the key's size, so they match.
  std::size_t at = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (at >= key.size() || key[at] != '\0') return false;
      ++at;
    }
    // `at` can't pass the end of the key here, where substr would throw: it moves over a name only
    // after that name matched, and over a separator only after the bounds check.
    if (key.substr(at, names[i].size()) != names[i]) return false;
    at += names[i].size();
  }
  return at == key.size();
}

// Builds the key that isKeyOf takes apart; the two must agree on the separator and its place.
std::string joinNames(const std::vector<std::string>& names) {
  std::string key;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) key.push_back('\0');
    key += names[i];
  }
  return key;
}

// Prune removes a session folder, and then its sim folder, once the last
// stint in it is gone, which can fall between making the folders and
// creating the file in them; once the file exists the folder stays. One more
// try, folders made again, settles that race.
Result<base::File> createTemp(const fs::path& dir, const fs::path& temp) {
  auto attempt = [&]() -> Result<base::File> {
    if (auto ok = makeDirs(dir); !ok) return Fail(ok.error());
    return base::File::CreateNew(temp);
  };
  auto f = attempt();
  // A failure with a lasting cause simply fails again, and the caller gets the error of the second
  // try.
  if (!f) f = attempt();
  return f;
}

}  // namespace

// log_ and clock_ are set from opts_, not from the parameter, which has been moved from by then.
// This needs opts_ to be declared before them.
Store::Store(fs::path root, Options options)
    : root_(std::move(root)),
      opts_(std::move(options)),
      log_(opts_.Logger ? opts_.Logger : base::NullLogger()),
      clock_(opts_.Clock ? opts_.Clock : &base::RealClock()) {}

// The prune task holds the store, so the last reference can go on that very
// thread as the task ends; the task then runs out on its own.
Store::~Store() {
  // Receivers still waiting see their queues end.
  for (const auto& queue : subs_) queue->Close();
}

// Must run before any writer works under this root: the sweep can't tell a leftover temporary file
// from one in progress. A file that can't be deleted is left and doesn't fail the call. The result
// is a shared_ptr from the start because BeginStint calls shared_from_this.
Result<std::shared_ptr<Store>> Store::Open(const fs::path& root, Options options) {
  if (auto ok = makeDirs(root); !ok) return Fail(ok.error());
  for (const fs::path& dir : sessionDirs(root)) {
    for (const auto& entry : listDir(dir)) {
      std::error_code ignored;
      if (endsWith(entry.path().filename().string(), kTempExt)) fs::remove(entry.path(), ignored);
    }
  }
  return std::shared_ptr<Store>(new Store(root, std::move(options)));
}

// Says only where to look on disk. The session index is keyed by the Sim and SessionKey of each
// stint's info, not by folder names.
fs::path Store::sessionDir(std::string_view sim, std::string_view sessionKey) const {
  return root_ / folderName(sim) / folderName(sessionKey);
}

// Headers are read under the store lock so a folder is listed once; what
// can't be read is logged by the caller after the lock is released.
void Store::loadDirLocked(const fs::path& dir, std::vector<Skipped>& skipped) {
  // The folder is marked before it is read, so one that is empty or can't be listed isn't tried
  // again by the next query.
  if (!loaded_.insert(dir).second) return;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& entry : listDir(dir)) {
    std::string name = entry.path().filename().string();
    // The length test keeps out a file named just ".rec", whose ID would be empty; the last test
    // keeps out folders with such a name.
    if (endsWith(name, kRecExt) && name.size() > kRecExt.size() && entry.is_regular_file(ec))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& path : files) {
    std::string name = path.filename().string();
    std::string id = name.substr(0, name.size() - kRecExt.size());
    // A stint already indexed keeps its entry, along with its open file and cached block, and its
    // header isn't read again.
    if (stints_.contains(id)) continue;
    auto info = readStintInfo(path, id);
    if (!info) {
      skipped.push_back({path.string(), info.error().message()});
      continue;
    }
    addLocked(std::make_shared<stint>(std::move(*info), path));
  }
}

// Walks the tree on each call, so new session folders are noticed; for a folder already loaded
// loadDirLocked returns at once.
void Store::loadAllLocked(std::vector<Skipped>& skipped) {
  for (const fs::path& dir : sessionDirs(root_)) loadDirLocked(dir, skipped);
}

void Store::logSkipped(const std::vector<Skipped>& skipped) {
  for (const Skipped& s : skipped) {
    log_->Debug("Skipping a recording that can't be read", {{"file", s.file}, {"error", s.error}});
  }
}

bool Store::before(const std::shared_ptr<stint>& a, const std::shared_ptr<stint>& b) {
  const StintInfo& x = a->info;
  const StintInfo& y = b->info;
  // An empty optional compares less than any value, so stints without a recording time come first.
  if (x.RecordedAt != y.RecordedAt) return x.RecordedAt < y.RecordedAt;
  // A total order, so that a NaN from a damaged header can't break the sort.
  if (auto c = std::strong_order(x.Start, y.Start); c != 0) return c < 0;
  // IDs are unique in the index, so two different indexed entries never compare equal.
  return x.ID < y.ID;
}

void Store::addLocked(std::shared_ptr<stint> st) {
  auto [it, added] = stints_.try_emplace(st->info.ID, st);
  if (!added) {
    // A copy of the pointer, not a reference: removeLocked erases the map node that `it` points
    // to. The old entry may belong to another session, so it has to leave that session's list too.
    auto replaced = it->second;
    removeLocked(replaced);
    stints_[st->info.ID] = st;
  }
  // May create the session with `listed` false. sessionStints then still loads the folder, so one
  // registered stint doesn't hide older ones on disk.
  auto& list = sessions_[sessionId{st->info.Sim, st->info.SessionKey}].stints;
  // std::move is only a cast and insert takes a reference, so upper_bound sees an intact st in
  // whichever order the arguments are evaluated.
  list.insert(std::upper_bound(list.begin(), list.end(), st, before), std::move(st));
}

void Store::removeLocked(const std::shared_ptr<stint>& st) {
  // Compares the pointer as well as the ID, so that removing an old entry can't drop a newer one
  // stored under the same ID.
  if (auto it = stints_.find(st->info.ID); it != stints_.end() && it->second == st) stints_.erase(it);
  auto found = sessions_.find(sessionView{st->info.Sim, st->info.SessionKey});
  if (found == sessions_.end()) return;
  auto& list = found->second.stints;
  // The binary search works only while RecordedAt, Start and ID are what they were on insertion;
  // an entry's info must not change while it is indexed.
  auto [first, last] = std::equal_range(list.begin(), list.end(), st, before);
  auto it = std::find(first, last, st);
  if (it != last) list.erase(it);
}

// Reads the entries with no lock held, which again relies on their info staying unchanged.
std::vector<StintInfo> Store::infos(const std::vector<std::shared_ptr<stint>>& stints) {
  std::vector<StintInfo> out;
  out.reserve(stints.size());
  for (const auto& st : stints) out.push_back(st->info);
  return out;
}

std::vector<std::shared_ptr<Store::stint>> Store::sessionStints(std::string_view sim, std::string_view sessionKey,
                                                                std::int64_t sessionNum,
                                                                const std::function<bool(const StintInfo&)>& pick) {
  std::vector<std::shared_ptr<stint>> out;
  std::vector<Skipped> skipped;
  {
    std::lock_guard lock(mu_);
    auto found = sessions_.find(sessionView{sim, sessionKey});
    if (found == sessions_.end() || !found->second.listed) {
      loadDirLocked(sessionDir(sim, sessionKey), skipped);
      // Looked up anew because loading may have just added the session. If nothing was found an
      // empty one is made, so asking for an unknown session again costs no listing.
      found = sessions_.try_emplace(sessionId{sim, sessionKey}).first;
      found->second.listed = true;
    }
    for (const auto& st : found->second.stints) {
      // The copied pointer keeps the entry alive after the lock is released, but not its file: the
      // stint may be deleted before the caller reads it.
      if (st->info.SessionNum == sessionNum && (!pick || pick(st->info))) out.push_back(st);
    }
  }
  logSkipped(skipped);
  return out;
}

std::vector<StintInfo> Store::Stints(std::string_view sim, std::string_view sessionKey, std::int64_t sessionNum) {
  return infos(sessionStints(sim, sessionKey, sessionNum));
}

std::vector<StintInfo> Store::AllStints() {
  std::vector<std::shared_ptr<stint>> all;
  std::vector<Skipped> skipped;
  {
    std::lock_guard lock(mu_);
    loadAllLocked(skipped);
    for (const auto& [id, st] : stints_) all.push_back(st);
  }
  logSkipped(skipped);
  // stints_ is ordered by ID, so the order that callers expect has to be made here.
  std::sort(all.begin(), all.end(), before);
  return infos(all);
}

// The ID alone picks the entry; Sim and SessionKey only decide which folder has to be loaded
// first.
std::shared_ptr<Store::stint> Store::find(const StintInfo& info) {
  std::shared_ptr<stint> found;
  std::vector<Skipped> skipped;
  {
    std::lock_guard lock(mu_);
    loadDirLocked(sessionDir(info.Sim, info.SessionKey), skipped);
    if (auto it = stints_.find(info.ID); it != stints_.end()) found = it->second;
  }
  logSkipped(skipped);
  return found;
}

namespace {

// Gives each name a column up front, so a caller finds all the names it asked for even when no
// stint was read.
Samples emptySamples(const std::vector<std::string>& names) {
  Samples s;
  for (const std::string& name : names) s.Values.try_emplace(name);
  return s;
}

Error noStint(const std::string& id) { return Errorf("recording: no stint {}", base::Quote(id)); }

}  // namespace

// Appends to `out`, so Window can call it for one stint after another. On a failed block the rows
// of earlier blocks stay, and all columns still have the length of Times.
Result<void> Store::read(stint& st, double from, double to, const std::vector<std::string>& requested, Samples& out) {
  std::vector<std::string> names = requested;
  std::sort(names.begin(), names.end());
  // Repeated names share one column in `out`; without this, {"lap", "lap"} would push two values
  // for each time.
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::lock_guard lock(st.mu);
  if (st.removed) return Fail(noStint(st.info.ID));
  auto file = st.openLocked();
  if (!file) return Fail(file.error());
  const recordingFile& f = **file;
  const auto& channels = f.info().Channels;

  std::vector<int> wanted;
  for (const std::string& name : names) {
    auto it = std::find_if(channels.begin(), channels.end(), [&](const ChannelInfo& c) { return c.Name == name; });
    // -1 stands for a channel this stint lacks. It keeps its slot so that names, wanted, columns
    // and the decoded values line up by position.
    wanted.push_back(it == channels.end() ? -1 : static_cast<int>(it - channels.begin()));
    // When several stints have the channel, the description from the first one read is kept.
    if (it != channels.end()) out.Channels.try_emplace(name, *it);
  }
  std::vector<std::vector<double>*> columns;
  // The pointers stay valid while more names are added, because std::map doesn't move its values.
  for (const std::string& name : names) columns.push_back(&out.Values[name]);

  const auto& blocks = f.blocks();
  // Times rise through the file, so whole blocks can be skipped. With blocks 0 to 6.3, 6.4 to 12.7
  // and 12.8 to 19.1, a read from 7 to 13 starts at the second, whose end is the first not below
  // 7, and takes the third because 12.8 <= 13. The loop then drops single samples outside the
  // range.
  auto first = std::partition_point(blocks.begin(), blocks.end(), [&](const blockInfo& b) { return b.last < from; });
  for (auto it = first; it != blocks.end() && it->first <= to; ++it) {
    auto block = f.readBlock(static_cast<std::size_t>(it - blocks.begin()), wanted);
    if (!block) return Fail(block.error());
    for (std::size_t k = 0; k < block->times.size(); ++k) {
      double t = block->times[k];
      if (t < from || t > to) continue;
      out.Times.push_back(t);
      for (std::size_t n = 0; n < names.size(); ++n) {
        const auto& column = block->values[n];
        columns[n]->push_back(column.empty() ? std::numeric_limits<double>::quiet_NaN() : column[k]);
      }
    }
  }
  return {};
}

Partial<Samples> Store::Window(std::string_view sim, std::string_view sessionKey, std::int64_t sessionNum, double from,
                               double to, const std::vector<std::string>& names) {
  Partial<Samples> result{emptySamples(names), std::nullopt};
  // Written as a negation so that a stint whose Start or End is NaN is kept and its samples
  // decide: comparisons with NaN are false.
  auto overlapping = [&](const StintInfo& info) { return !(from > info.End || to < info.Start); };
  for (const auto& st : sessionStints(sim, sessionKey, sessionNum, overlapping)) {
    if (auto ok = read(*st, from, to, names, result.value); !ok) {
      {
        // read has released the lock by now, so the flag is read again to tell a deleted stint
        // from a real read error.
        std::lock_guard lock(st->mu);
        if (st->removed) continue;  // pruned meanwhile: no longer part of the session
      }
      result.error = ok.error();
      return result;
    }
  }
  return result;
}

Partial<Samples> Store::Read(const StintInfo& info, double from, double to, const std::vector<std::string>& names) {
  Partial<Samples> result{emptySamples(names), std::nullopt};
  auto st = find(info);
  if (!st) {
    result.error = noStint(info.ID);
    return result;
  }
  // A stint deleted between find and read fails with the same error as one that was never there.
  if (auto ok = read(*st, from, to, names, result.value); !ok) result.error = ok.error();
  return result;
}

Partial<std::vector<AttachedFile>> Store::Files(const StintInfo& info) {
  Partial<std::vector<AttachedFile>> result;
  auto st = find(info);
  if (!st) {
    result.error = noStint(info.ID);
    return result;
  }
  std::lock_guard lock(st->mu);
  if (st->removed) {
    result.error = noStint(info.ID);
    return result;
  }
  auto file = st->openLocked();
  if (!file) {
    result.error = file.error();
    return result;
  }
  // The error is reported through result.error beside the returned files, so a caller should look
  // at both.
  result.value = (*file)->files(result.error);
  return result;
}

// Each failure here, a read error included, gives no sample, and SampleAt goes on to the next
// stint.
std::optional<Sample> Store::sampleAt(stint& st, double t, const std::vector<std::string>& names) {
  std::lock_guard lock(st.mu);
  if (st.removed) return std::nullopt;
  auto file = st.openLocked();
  if (!file) return std::nullopt;
  const recordingFile& f = **file;
  const auto& blocks = f.blocks();
  // Finds the last block that starts at or before t. With blocks starting at 0, 6.4 and 12.8 and t
  // = 7, `after` is the third and index becomes 1. A t before the first block, or a NaN, leaves
  // `after` at the beginning and gives no sample.
  auto after = std::partition_point(blocks.begin(), blocks.end(), [&](const blockInfo& b) { return b.first <= t; });
  if (after == blocks.begin()) return std::nullopt;
  auto index = static_cast<std::int64_t>(after - blocks.begin()) - 1;

  // The key joins the names with NUL; a name that holds a NUL itself could
  // make two different lists share a key, so such lists bypass the cache.
  const bool cacheable = std::ranges::none_of(names, [](const std::string& n) { return n.contains('\0'); });
  // Declared out here because `block` may point to it until the sample is built.
  decodedBlock uncached;
  const decodedBlock* block = &st.cached;
  // The column count tells no names from one empty name, which share a key.
  if (!cacheable || st.cachedBlock != index || !isKeyOf(st.cachedNames, names) ||
      st.cached.values.size() != names.size()) {
    const auto& channels = f.info().Channels;
    std::vector<int> wanted;
    for (const std::string& name : names) {
      auto it = std::find_if(channels.begin(), channels.end(), [&](const ChannelInfo& c) { return c.Name == name; });
      wanted.push_back(it == channels.end() ? -1 : static_cast<int>(it - channels.begin()));
    }
    auto decoded = f.readBlock(static_cast<std::size_t>(index), wanted);
    if (!decoded) return std::nullopt;
    if (cacheable) {
      // These three change together, and only after a successful decode, so a failed read leaves
      // the old cache usable. Columns are kept in the order asked for, so the same names in
      // another order are decoded again.
      st.cached = std::move(*decoded);
      st.cachedBlock = index;
      st.cachedNames = joinNames(names);
    } else {
      uncached = std::move(*decoded);
      block = &uncached;
    }
  }
  const auto& times = block->times;
  // The first time after t; the one before it is the answer. For times 6.4, 6.5, 6.6 and t = 6.55,
  // upper is at position 2 and k = 1, the sample at 6.5.
  auto upper = std::upper_bound(times.begin(), times.end(), t);
  if (upper == times.begin()) return std::nullopt;
  auto k = static_cast<std::size_t>(upper - times.begin()) - 1;
  Sample sample;
  sample.Time = times[k];
  sample.Values.reserve(names.size());
  // Values follow `names` position by position, repeats included, unlike read, which sorts the
  // names and drops repeats.
  for (const auto& column : block->values) {
    sample.Values.push_back(column.empty() ? std::numeric_limits<double>::quiet_NaN() : column[k]);
  }
  return sample;
}

std::optional<Sample> Store::SampleAt(std::string_view sim, std::string_view sessionKey, std::int64_t sessionNum,
                                      double t, const std::vector<std::string>& names) {
  // With End = 100, a t of 100.2 still fits and 100.3 doesn't. As in Window, NaN bounds let the
  // stint through.
  auto covering = [&](const StintInfo& info) { return !(t < info.Start || t > info.End + kSampleTolerance); };
  for (const auto& st : sessionStints(sim, sessionKey, sessionNum, covering)) {
    auto sample = sampleAt(*st, t, names);
    // Guards against gaps inside a stint: for t = 50, a last sample at 49.8 is accepted, while one
    // at 49.5 is too old and the next stint is tried.
    if (sample && t - sample->Time <= kSampleTolerance) return sample;
  }
  return std::nullopt;
}

std::vector<LapSpan> Laps(const Samples& samples) {
  std::vector<LapSpan> spans;
  const std::vector<double>* laps = nullptr;
  const std::vector<double>* lapTimes = nullptr;
  if (auto it = samples.Values.find("lap"); it != samples.Values.end()) laps = &it->second;
  if (auto it = samples.Values.find("lapTime"); it != samples.Values.end()) lapTimes = &it->second;
  for (std::size_t i = 0; i < samples.Times.size(); ++i) {
    double lap = 1;
    if (laps != nullptr && i < laps->size() && !std::isnan((*laps)[i])) lap = (*laps)[i];
    // Compares with the latest span only, so a lap number that comes back after another one opens
    // a new span.
    if (!spans.empty() && lap == static_cast<double>(spans.back().Number)) {
      spans.back().Last = i;
      continue;
    }
    LapSpan span;
    // Converting a double outside the range of int64 is undefined, so anything beyond these
    // limits, which lie just inside that range, becomes lap 0.
    span.Number = lap >= -9.2e18 && lap <= 9.2e18 ? static_cast<std::int64_t>(lap) : 0;
    span.First = span.Last = i;
    span.Start = samples.Times[i];
    // The first sample of a lap usually falls a little after the line, and lapTime says by how
    // much. The first span keeps its sample's time, since recording may have begun in mid-lap.
    if (!spans.empty() && lapTimes != nullptr && i < lapTimes->size() && !std::isnan((*lapTimes)[i])) {
      span.Start -= (*lapTimes)[i];
    }
    spans.push_back(span);
  }
  for (std::size_t s = 0; s < spans.size(); ++s) {
    // For times 88, 89, 90.5 with laps 1, 1, 2 and a lapTime of 0.5 at the last, lap 2 starts at
    // 90, so lap 1 runs from 88 to 90 and lap 2 from 90 to 90.5. The last span has no successor
    // and ends at its own last sample.
    spans[s].End = s + 1 < spans.size() ? spans[s + 1].Start : samples.Times[spans[s].Last];
  }
  return spans;
}

Result<std::unique_ptr<StintWriter>> Store::BeginStint(StintInfo info) {
  if (info.Sim.empty() || info.SessionKey.empty()) return Fail("recording: a stint needs a sim and a session key");
  if (info.Channels.empty()) return Fail("recording: a stint needs channels");
  base::WallTime started = now();
  auto id = newStintID(started);
  if (!id) return Fail(id.error());
  info.ID = *id;
  // A time given by the caller is kept, while the ID is still made from the current time.
  if (!info.RecordedAt) info.RecordedAt = started;
  // When set, this overrides whatever RecordedBy and UploadAllowed the caller filled in; otherwise
  // the caller's values stand.
  if (opts_.Identity) {
    auto [user, allowed] = opts_.Identity();
    info.RecordedBy = std::move(user);
    info.UploadAllowed = allowed;
  }
  // NaN means no sample yet: Append sets Start on the first accepted row, and the writer's Close
  // discards a stint whose Start is still NaN.
  info.Start = info.End = std::numeric_limits<double>::quiet_NaN();
  info.Files = 0;
  // The entry made at Close must match what a later listing reads back.
  for (std::string* text :
       {&info.Sim, &info.SessionKey, &info.CarName, &info.TrackName, &info.Source, &info.RecordedBy}) {
    // Relies on cutText returning the beginning of its argument. It has to come before both the
    // header and the folder path, which are made from these texts.
    text->resize(cutText(*text).size());
  }
  // Encoded before anything is created, so info that can't be encoded leaves no folder or file
  // behind.
  auto header = encodeFileStart(info);
  if (!header) return Fail(header.error());

  fs::path dir = sessionDir(info.Sim, info.SessionKey);
  fs::path temp = dir / (info.ID + std::string(kTempExt));
  auto f = createTemp(dir, temp);
  if (!f) return Fail(f.error());
  // The writer holds a reference to the store, so the store outlives it. `info` is moved away
  // here; the path that needs its ID is already made.
  std::unique_ptr<StintWriter> writer(new StintWriter(shared_from_this(), std::move(info), dir, temp, std::move(*f)));
  // Goes through the writer so that the header counts in its file offset, from which finish later
  // takes the position of the attached files.
  if (auto ok = writer->write(*header); !ok) {
    writer->Discard();
    return Fail(ok.error());
  }
  if (pruneIsDue()) startPrune();
  return writer;
}

bool Store::pruneIsDue() {
  base::WallTime t = now();
  std::lock_guard lock(mu_);
  // Test and update happen under one lock, so of several stints begun at once only one gets true.
  // If a turn is taken at 10:00, the next comes after 11:00.
  if (t <= pruneDue_) return false;
  pruneDue_ = t + std::chrono::hours(1);
  return true;
}

void Store::startPrune() {
  std::lock_guard lock(task_mu_);
  // The turn is used up even so: a prune that runs long makes this one drop out instead of
  // queueing behind it.
  if (pruneTask_.Running()) return;
  (void)pruneTask_.Start([self = shared_from_this()](const Context& ctx) { self->prune(ctx); });  // not Running
}

void Store::registerStint(const fs::path& dir, const fs::path& path, const StintInfo& info) {
  auto st = std::make_shared<stint>(info, path);
  std::vector<Skipped> skipped;
  {
    std::lock_guard lock(mu_);
    // The file already has its final name, so a first listing of the folder may find it as well;
    // addLocked then replaces that entry with this one.
    loadDirLocked(dir, skipped);
    addLocked(st);
  }
  logSkipped(skipped);
  log_->Info("Recorded a stint", {{"stint", info.ID},
                                  {"sim", info.Sim},
                                  {"session", info.SessionKey},
                                  {"sessionNum", info.SessionNum},
                                  {"source", info.Source},
                                  {"start", info.Start},
                                  {"end", info.End}});
  // Comes after the stint is indexed, so a subscriber can query it as soon as the event arrives.
  notify(Event{EventKind::stintRecorded, st->info});
}

// The subscriptions are taken under the lock and fed after it is released;
// a subscription closed meanwhile refuses the event.
void Store::notify(const Event& event) {
  std::vector<std::shared_ptr<Queue>> subs;
  {
    std::lock_guard lock(mu_);
    subs = subs_;
  }
  for (const auto& queue : subs) queue->PushDropOldest(event);
}

std::unique_ptr<Subscription> Store::Subscribe() {
  auto queue = std::make_shared<Queue>(kEventQueue);
  {
    std::lock_guard lock(mu_);
    subs_.push_back(queue);
  }
  // The subscription holds the store weakly and doesn't keep it alive, but shares the queue, so
  // events still queued can be read after the store is gone.
  return std::make_unique<Subscription>(weak_from_this(), std::move(queue));
}

void Store::unsubscribe(const std::shared_ptr<Queue>& queue) {
  std::lock_guard lock(mu_);
  std::erase(subs_, queue);
}

void Subscription::Close() {
  std::call_once(closed_, [this] {
    // Leaves the store's list before closing the queue, so later events aren't offered to it. If
    // the store is already gone, only the queue is closed.
    if (auto store = store_.lock()) store->unsubscribe(events_);
    events_->Close();
  });
}

void Store::Close() {
  // Waits with no lock held, so the task can take the locks it needs to finish.
  pruneTask_.Stop();
  std::vector<std::shared_ptr<stint>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, st] : stints_) all.push_back(st);
  }
  for (const auto& st : all) {
    std::lock_guard lock(st->mu);
    if (st->file) st->file->close();
    st->file.reset();
    // -1 matches no block, so the next sampleAt decodes again instead of using the emptied cache.
    st->cachedBlock = -1;
    st->cachedNames.clear();
    st->cached = {};
  }
}

}  // namespace kivo::recording
