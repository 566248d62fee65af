// The recording store: the finished stints of this computer, one ".rec" file
// each, in the tree <root>/<folderName(sim)>/<folderName(session key)>/.
// One writer (a StintWriter at a time per stint) and any number of readers.
//
// Thread-safe. The store's lock guards the map of stints, the listed
// folders, the subscriptions and the retention state; each stint has its own
// lock over its open file and cached block. No operation holds both: the
// store's lock is released before a stint's is taken. Subscribers, the
// logger and the keep rule are called with no lock held.
//
// A Store lives in a shared_ptr: its writers, subscriptions and prune task
// hold on to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/base/queue.h"
#include "pkg/base/task.h"
#include "pkg/recording/stint_info.h"

namespace kivo::recording {

class StintWriter;
class Subscription;

struct Options {
  // None: nothing is logged.
  std::shared_ptr<base::Logger> Logger;
  // Retention limits; zero or less turns each off (see Store::Prune).
  base::Duration MaxAge{};
  std::int64_t MaxBytes = 0;
  base::Duration KeepMaxAge{};
  std::int64_t KeepMaxBytes = 0;
  // The signed-in user's id and whether uploads are allowed; may be empty.
  std::function<std::pair<std::string, bool>()> Identity;
  // Time for stint IDs, RecordedAt, ages and the prune schedule; none means
  // base::RealClock(). REQUIRES: outlives the store and its prune task
  // (Close waits for that task).
  base::Clock* Clock = nullptr;
};

// Samples of named channels: every entry of Values has one value per time
// (NaN where a stint lacks the channel); Channels lists only names that some
// stint read actually has.
struct Samples {
  std::vector<double> Times;
  std::map<std::string, std::vector<double>> Values;
  std::map<std::string, ChannelInfo> Channels;
};

// A result that may be partial: what was read before `error`, if any.
template <class T>
struct Partial {
  T value;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// One lap inside a Samples: First and Last index Times (inclusive).
struct LapSpan {
  std::int64_t Number = 0;
  std::size_t First = 0;
  std::size_t Last = 0;
  double Start = 0;
  double End = 0;

  bool operator==(const LapSpan&) const = default;
};

// The runs of "lap" values in `samples` (a missing or NaN value counts as 1);
// every span but the first starts earlier by its "lapTime" at its first
// sample when that is a number; each ends where the next starts.
std::vector<LapSpan> Laps(const Samples& samples);

enum class EventKind : int {
  // A stint was finished, written and registered; it can be read.
  stintRecorded = 0,
};

struct Event {
  EventKind Kind = EventKind::stintRecorded;
  StintInfo Stint;
};

// The sample of a SampleAt: one value per name asked for, and its time.
struct Sample {
  std::vector<double> Values;
  double Time = 0;
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  using KeepRule = std::function<bool(const StintInfo&)>;

  // Creates `root` (0755) if missing and deletes the "*.rec.tmp" files that
  // an interrupted run left in session folders. Reads no stint yet.
  static Result<std::shared_ptr<Store>> Open(const std::filesystem::path& root, Options options);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Stops a running prune and waits for it.
  ~Store();

  // Starts a stint; nothing is visible to queries until the writer's Close.
  // Fails with "recording: a stint needs a sim and a session key",
  // "recording: a stint needs channels", an encoder error or a file error.
  // Starts a prune in a task of its own when none started within the hour.
  Result<std::unique_ptr<StintWriter>> BeginStint(StintInfo info);

  // The finished stints of one session, or of all, sorted by RecordedAt,
  // then Start, then ID. Folders are listed from disk on first need.
  std::vector<StintInfo> Stints(std::string_view sim, std::string_view sessionKey, std::int64_t sessionNum);
  std::vector<StintInfo> AllStints();

  // The named channels of every stint of the session overlapping
  // [from, to], stint after stint; a read error comes with what was read.
  Partial<Samples> Window(std::string_view sim, std::string_view sessionKey, std::int64_t sessionNum, double from,
                          double to, const std::vector<std::string>& names);
  // The named channels of one stint (found by Sim, SessionKey and ID) within
  // [from, to]; infinities read it whole. Fails with "recording: no stint %q".
  Partial<Samples> Read(const StintInfo& stint, double from, double to, const std::vector<std::string>& names);
  // The stint's attached files in the order attached.
  Partial<std::vector<AttachedFile>> Files(const StintInfo& stint);
  // The values of the last sample at or before t, at most 0.25 s before it,
  // of the first stint of the session with Start <= t <= End + 0.25 that has
  // one. Cheap when called again within the same block with the same names.
  std::optional<Sample> SampleAt(std::string_view sim, std::string_view sessionKey, std::int64_t sessionNum, double t,
                                 const std::vector<std::string>& names);

  // A new subscription to the store's events (256 queued; a full queue loses
  // its oldest event).
  std::unique_ptr<Subscription> Subscribe();

  // Replaces the keep rule that Prune asks which stints are still wanted. It
  // is called from the prune's task with no lock held.
  void SetKeep(KeepRule rule);
  // Deletes old and surplus stints by the retention limits: a stint the
  // keep rule wants is spared while it is within KeepMaxAge (when > 0) and
  // the protected stints, newest first, fit in KeepMaxBytes (when > 0); every
  // other stint goes when older than MaxAge (when > 0) or, oldest first,
  // while all stints together take more than MaxBytes (when > 0).
  void Prune();

  const std::filesystem::path& Root() const { return root_; }
  // Stops a running prune, closes every open file and drops the cached
  // blocks; the store stays usable and reopens files on demand.
  void Close();

 private:
  friend class StintWriter;
  friend class Subscription;
  struct stint;
  using Queue = base::Queue<Event>;
  struct Skipped {
    std::string file;
    std::string error;
  };

  Store(std::filesystem::path root, Options options);

  base::WallTime now() const { return clock_->WallNow(); }
  std::filesystem::path sessionDir(std::string_view sim, std::string_view sessionKey) const;
  void loadDirLocked(const std::filesystem::path& dir, std::vector<Skipped>& skipped) KIVO_REQUIRES(mu_);
  void loadAllLocked(std::vector<Skipped>& skipped) KIVO_REQUIRES(mu_);
  void logSkipped(const std::vector<Skipped>& skipped);

  // The stints of one session that `pick` accepts, in sorted order; `pick`
  // runs under mu_ and may look at nothing but the entry's info.
  std::vector<std::shared_ptr<stint>> sessionStints(std::string_view sim, std::string_view sessionKey,
                                                    std::int64_t sessionNum,
                                                    const std::function<bool(const StintInfo&)>& pick = {});
  // Entries enter and leave the map and the session index together.
  void addLocked(std::shared_ptr<stint> st) KIVO_REQUIRES(mu_);
  void removeLocked(const std::shared_ptr<stint>& st) KIVO_REQUIRES(mu_);
  std::shared_ptr<stint> find(const StintInfo& stint);
  // The order of Stints and AllStints: RecordedAt, then Start, then ID.
  static bool before(const std::shared_ptr<stint>& a, const std::shared_ptr<stint>& b);
  static std::vector<StintInfo> infos(const std::vector<std::shared_ptr<stint>>& stints);
  Result<void> read(stint& st, double from, double to, const std::vector<std::string>& names, Samples& out);
  std::optional<Sample> sampleAt(stint& st, double t, const std::vector<std::string>& names);

  // Called by StintWriter.
  bool pruneIsDue();
  void startPrune();
  void registerStint(const std::filesystem::path& dir, const std::filesystem::path& path, const StintInfo& info);
  void notify(const Event& event);
  void unsubscribe(const std::shared_ptr<Queue>& queue);

  void prune(const Context& ctx);
  // False when the stint had left the store already (another prune).
  bool deleteStint(const std::shared_ptr<stint>& st);

  const std::filesystem::path root_;
  const Options opts_;
  const std::shared_ptr<base::Logger> log_;
  base::Clock* const clock_;

  base::Mutex mu_;
  // One session's entries, sorted by before(), so that a query costs what
  // its own session holds whatever the size of the store; `listed` once its
  // folder has been listed.
  struct session {
    bool listed = false;
    std::vector<std::shared_ptr<stint>> stints;
  };
  struct sessionLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (int c = std::string_view(a.first).compare(b.first); c != 0) return c < 0;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  using sessionId = std::pair<std::string, std::string>;  // sim, session key
  using sessionView = std::pair<std::string_view, std::string_view>;

  std::map<std::string, std::shared_ptr<stint>> stints_ KIVO_GUARDED_BY(mu_);
  std::map<sessionId, session, sessionLess> sessions_ KIVO_GUARDED_BY(mu_);
  std::set<std::filesystem::path> loaded_ KIVO_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Queue>> subs_ KIVO_GUARDED_BY(mu_);
  base::WallTime pruneDue_ KIVO_GUARDED_BY(mu_){};
  KeepRule keep_ KIVO_GUARDED_BY(mu_);

  // The prune task started by BeginStint. task_mu_ makes "start one unless
  // one runs" a single step; it is independent of mu_ and never held while
  // waiting for the task.
  base::Mutex task_mu_;
  base::Task pruneTask_;
};

// A receiver of the store's events. Events() can be waited on through a
// base::Waiter. Close (or destruction) ends it: the receiver takes what is
// still queued, then sees the queue closed.
class Subscription {
 public:
  Subscription(std::weak_ptr<Store> store, std::shared_ptr<base::Queue<Event>> events)
      : store_(std::move(store)), events_(std::move(events)) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Close(); }

  base::Queue<Event>& Events() { return *events_; }
  // A second call does nothing.
  void Close();

 private:
  std::once_flag closed_;
  std::weak_ptr<Store> store_;
  std::shared_ptr<base::Queue<Event>> events_;
};

}  // namespace kivo::recording
