// The overlay service's track-layout look-ups: a new sim or track takes the
// old layout off the pages and looks the new one up; a sign-in looks again.
// Answers of a cancelled or superseded look-up are dropped.
//
// Thread-safety: every public call runs on the owner's task; each look-up
// runs on a task of its own and hands its answer back through `Post`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/logger.h"
#include "pkg/base/task.h"
#include "pkg/live/session.h"
#include "pkg/overlays/track_layout.h"

namespace kivo::overlays {

class TrackLayoutLookup {
 public:
  struct Options {
    // None: nothing is ever looked up.
    std::shared_ptr<TrackLayoutSource> Source;
    // Required: hands the layout (or none) to the pages.
    std::function<void(std::optional<TrackLayout>)> Show;
    // Required: runs `fn` on the owner's task unless `ctx` has ended first.
    std::function<void(const Context& ctx, std::function<void()> fn)> Post;
    std::shared_ptr<base::Logger> Logger;
  };

  explicit TrackLayoutLookup(Options options);
  ~TrackLayoutLookup();  // stops
  TrackLayoutLookup(const TrackLayoutLookup&) = delete;
  TrackLayoutLookup& operator=(const TrackLayoutLookup&) = delete;

  void SessionChanged(const std::optional<live::Session>& session);
  void LookAgain(const std::optional<live::Session>& session);
  // Cancels the running look-up and waits for its task.
  void Stop();

 private:
  void LookFor(const std::optional<live::Session>& session);
  void Found(std::uint64_t gen, TrackLayoutAnswer answer);

  Options opts_;
  std::optional<live::Session> session_;  // of the last look-up; none before the first
  std::uint64_t generation_ = 0;
  CancelFunc cancel_;
  std::vector<std::unique_ptr<base::Task>> tasks_;
};

}  // namespace kivo::overlays
