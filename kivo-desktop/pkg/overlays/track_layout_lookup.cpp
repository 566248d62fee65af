/*
 * Keeps the pages' layout in step with the session. A change of track clears the pages, cancels
 * the running look-up and starts a task whose blocking Find answers through Post, so the session
 * and generation are touched only on the owner's task. The generation number ties each answer to
 * the look-up that asked for it.
 */
#include "pkg/overlays/track_layout_lookup.h"

#include <algorithm>

#include "pkg/requests/client.h"

namespace kivo::overlays {
namespace {

// Two absent sessions count as the same. The car is left out, so changing cars keeps the layout.
bool SameTrack(const std::optional<live::Session>& a, const std::optional<live::Session>& b) {
  if (!a || !b) return !a && !b;
  return a->Sim == b->Sim && a->TrackID == b->TrackID && a->TrackName == b->TrackName;
}

}  // namespace

TrackLayoutLookup::TrackLayoutLookup(Options options) : opts_(std::move(options)) {
  if (!opts_.Logger) opts_.Logger = base::NullLogger();
}

TrackLayoutLookup::~TrackLayoutLookup() { Stop(); }

void TrackLayoutLookup::Stop() {
  // Find watches the context this ends, not the task's own argument. Without it the waits below
  // could last as long as the look-up.
  cancel_();
  for (auto& task : tasks_) task->Stop();
  tasks_.clear();
}

void TrackLayoutLookup::SessionChanged(const std::optional<live::Session>& session) {
  if (!opts_.Source) return;
  if (SameTrack(session_, session)) return;
  opts_.Show(std::nullopt);  // the old track goes from the pages at once
  LookFor(session);
}

void TrackLayoutLookup::LookAgain(const std::optional<live::Session>& session) {
  if (opts_.Source && session) LookFor(session);
}

void TrackLayoutLookup::LookFor(const std::optional<live::Session>& session) {
  cancel_();
  ++generation_;
  // Stored even when empty, so coming back to the same track after a session ends looks it up
  // again.
  session_ = session;
  if (!session) return;
  auto [ctx, cancel] = WithCancel(Context());
  cancel_ = cancel;
  // Only finished tasks are dropped; a cancelled one may still be inside Find and stays until a
  // later look-up or Stop.
  std::erase_if(tasks_, [](const auto& task) { return !task->Running(); });
  tasks_.push_back(std::make_unique<base::Task>(ctx, [this, ctx, gen = generation_, s = *session](const Context&) {
    auto answer = opts_.Source->Find(ctx, s);
    opts_.Post(ctx, [this, gen, answer = std::move(answer)] { Found(gen, answer); });
  }));
}

void TrackLayoutLookup::Found(std::uint64_t gen, TrackLayoutAnswer answer) {
  if (gen != generation_) return;
  if (answer.Problem) {
    auto level = Is(*answer.Problem, requests::kNotSignedIn) ? base::Level::kInfo : base::Level::kWarn;
    opts_.Logger->Log(level, "Problem getting the track layout",
                      {{"usingCopy", answer.Layout.has_value()}, {"error", answer.Problem->message()}});
  }
  if (answer.Layout) {
    const auto& l = *answer.Layout;
    opts_.Logger->Info("Track layout", {{"trackId", static_cast<std::int64_t>(l.TrackID)},
                                        {"simId", static_cast<std::int64_t>(l.SimID)},
                                        {"version", l.Version},
                                        {"sections", l.Sections}});
    opts_.Show(std::move(answer.Layout));
  } else if (!answer.Problem) {
    // Reached only with neither layout nor error. After an error alone the pages keep what they
    // show, which matters when LookAgain fails.
    opts_.Show(std::nullopt);
  }
}

}  // namespace kivo::overlays
