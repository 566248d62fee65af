/*
 * Fans frames out to the subscriptions and keeps the current session and the set of paused sims,
 * all in one Core under one mutex. Frames are queued for each subscription, while session and
 * pause changes send only a token, after which the subscriber reads the state from the hub. Hub
 * and subscriptions share ownership of Core, so a subscription can still lock and leave it once
 * the hub is gone.
 */
#include "pkg/live/hub.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "pkg/base/frame_trace.h"
#include "pkg/base/mutex.h"

namespace kivo::live {

struct Hub::Core {
  base::Mutex mu;
  std::optional<live::Session> session KIVO_GUARDED_BY(mu);
  // Every sim paused now: two sims may be paused at once, each its own.
  std::set<std::string, std::less<>> paused_sims KIVO_GUARDED_BY(mu);
  // A subscription is open while it is listed here.
  std::vector<Subscription*> subscriptions KIVO_GUARDED_BY(mu);

  bool Paused() const KIVO_REQUIRES(mu) { return session && paused_sims.contains(session->Sim); }
  void Resume(std::string_view sim) KIVO_REQUIRES(mu) {
    // The transparent std::less<> lets find take the string_view without building a string; a sim
    // that is not paused is left alone.
    if (auto it = paused_sims.find(sim); it != paused_sims.end()) paused_sims.erase(it);
  }
  void SignalSession() KIVO_REQUIRES(mu) {
    // A full signal queue already holds a pending change: the new one merges into it.
    for (Subscription* sub : subscriptions) sub->session_changed_.TryPush(SessionToken{});
  }
  // Callers read Paused before they change the session or the paused set and pass it as `was`, so
  // a change that leaves the result equal sends nothing.
  void SignalPausedIfChanged(bool was) KIVO_REQUIRES(mu) {
    if (Paused() == was) return;
    for (Subscription* sub : subscriptions) sub->paused_changed_.TryPush(SessionToken{});
  }
};

Hub::Hub() : core_(std::make_shared<Core>()) {}

Hub::~Hub() = default;

std::shared_ptr<Hub> NewHub() { return std::make_shared<Hub>(); }

void Hub::Publish(const Frame& frame) {
  base::trace::Hop("read", frame.SessionTime);
  std::lock_guard lock(core_->mu);
  if (core_->subscriptions.empty()) return;
  auto shared = std::make_shared<const Frame>(frame);
  for (Subscription* sub : core_->subscriptions) sub->frames_.PushDropOldest(shared);
}

void Hub::SetSession(std::optional<live::Session> session) {
  if (session && session->Constants) {
    // Copied before the lock is taken, so the allocation does not hold up other callers, and later
    // writes through the caller's pointer cannot reach the stored session.
    session->Constants = std::make_shared<const Constants>(*session->Constants);
  }
  std::lock_guard lock(core_->mu);
  bool same = session.has_value() == core_->session.has_value() && (!session || SameSession(*session, *core_->session));
  if (same) return;
  const bool was_paused = core_->Paused();
  core_->session = std::move(session);
  core_->SignalSession();
  core_->SignalPausedIfChanged(was_paused);
}

void Hub::EndSession(std::string_view sim) {
  std::lock_guard lock(core_->mu);
  const bool was_paused = core_->Paused();
  // Done even when another sim's session is current; otherwise the ended sim's next session would
  // start out paused.
  core_->Resume(sim);
  if (core_->session && core_->session->Sim == sim) {
    core_->session.reset();
    core_->SignalSession();
  }
  core_->SignalPausedIfChanged(was_paused);
}

std::optional<Session> Hub::Session() const {
  std::lock_guard lock(core_->mu);
  return core_->session;
}

void Hub::SetPaused(std::string_view sim, bool paused) {
  std::lock_guard lock(core_->mu);
  const bool was_paused = core_->Paused();
  if (paused) {
    core_->paused_sims.emplace(sim);
  } else {
    core_->Resume(sim);
  }
  core_->SignalPausedIfChanged(was_paused);
}

bool Hub::Paused() const {
  std::lock_guard lock(core_->mu);
  return core_->Paused();
}

std::unique_ptr<Subscription> Hub::Subscribe(int n) {
  // Declared before the lock: if push_back throws, the lock is released first, and the
  // destructor's Close can then take the mutex.
  std::unique_ptr<Subscription> sub(new Subscription(core_, n <= 0 ? 16 : n));
  std::lock_guard lock(core_->mu);
  core_->subscriptions.push_back(sub.get());
  return sub;
}

Subscription::Subscription(std::shared_ptr<Hub::Core> core, int n)
    : core_(std::move(core)), frames_(n), session_changed_(1), paused_changed_(1) {}

Subscription::~Subscription() { Close(); }

void Subscription::Close() {
  std::lock_guard lock(core_->mu);
  // Leaving the list under the mutex means no publisher can still hold this raw pointer once Close
  // returns. A second call erases nothing and stops here.
  if (std::erase(core_->subscriptions, this) == 0) return;
  frames_.Close();
  session_changed_.Close();
  paused_changed_.Close();
}

}  // namespace kivo::live
