// Retention: which stints Prune deletes and which the keep rule spares.
#include <algorithm>
#include <system_error>

#include "pkg/recording/stint_entry.h"
#include "pkg/recording/store.h"

namespace kivo::recording {

namespace fs = std::filesystem;

namespace {

// A stint without a recording time counts as older than any limit. Times
// from damaged headers can lie centuries away, so the age must not overflow.
bool olderThan(const std::optional<base::WallTime>& recordedAt, base::WallTime now, base::Duration limit) {
  if (!recordedAt) return true;
  base::Duration::rep age;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), recordedAt->time_since_epoch().count(), &age)) {
    return *recordedAt < now;
  }
  return age > limit.count();
}

}  // namespace

void Store::SetKeep(KeepRule rule) {
  std::lock_guard lock(mu_);
  keep_ = std::move(rule);
}

void Store::Prune() { prune(Context()); }

void Store::prune(const Context& ctx) {
  struct found {
    std::shared_ptr<stint> st;
    StintInfo info;
    std::int64_t bytes = 0;
  };
  const base::WallTime started = now();
  std::vector<std::shared_ptr<stint>> entries;
  KeepRule keep;
  std::vector<Skipped> skipped;
  {
    std::lock_guard lock(mu_);
    pruneDue_ = started + std::chrono::hours(1);
    loadAllLocked(skipped);
    keep = keep_;
    for (const auto& [id, st] : stints_) entries.push_back(st);
  }
  logSkipped(skipped);

  std::vector<found> all;
  std::int64_t total = 0;
  for (const auto& st : entries) {
    std::error_code ec;
    auto size = fs::file_size(st->path, ec);
    std::int64_t bytes = ec ? 0 : static_cast<std::int64_t>(size);
    total += bytes;
    all.push_back({st, st->info, bytes});
  }
  std::sort(all.begin(), all.end(),
            [](const found& a, const found& b) { return a.info.RecordedAt > b.info.RecordedAt; });

  std::vector<const found*> candidates;
  std::int64_t protectedBytes = 0;
  for (const found& f : all) {
    if (ctx.Done()) return;
    bool wanted = keep && keep(f.info);
    if (wanted && opts_.KeepMaxAge > base::Duration::zero() &&
        olderThan(f.info.RecordedAt, started, opts_.KeepMaxAge)) {
      wanted = false;
    }
    if (wanted && opts_.KeepMaxBytes > 0 && protectedBytes + f.bytes > opts_.KeepMaxBytes) wanted = false;
    if (wanted) {
      protectedBytes += f.bytes;
    } else {
      candidates.push_back(&f);
    }
  }

  int deleted = 0;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (ctx.Done()) break;
    const found& f = **it;
    bool tooOld = opts_.MaxAge > base::Duration::zero() && olderThan(f.info.RecordedAt, started, opts_.MaxAge);
    bool tooMuch = opts_.MaxBytes > 0 && total > opts_.MaxBytes;
    if (!tooOld && !tooMuch) continue;
    if (!deleteStint(f.st)) continue;
    total -= f.bytes;
    ++deleted;
  }
  if (deleted > 0) log_->Info("Deleted old recordings", {{"stints", deleted}});
}

// The entry leaves the map first, then is marked removed under its own lock
// with its file closed, so a reader that found it before can't reopen the
// file; only then is the file deleted.
bool Store::deleteStint(const std::shared_ptr<stint>& st) {
  {
    std::lock_guard lock(mu_);
    auto it = stints_.find(st->info.ID);
    if (it == stints_.end() || it->second != st) return false;
    removeLocked(st);
  }
  {
    std::lock_guard lock(st->mu);
    st->removed = true;
    if (st->file) st->file->close();
    st->file.reset();
    st->cachedBlock = -1;
    st->cached = {};
  }
  std::error_code ignored;
  fs::remove(st->path, ignored);
  fs::path session = st->path.parent_path();
  if (fs::remove(session, ignored)) fs::remove(session.parent_path(), ignored);
  return true;
}

}  // namespace kivo::recording
