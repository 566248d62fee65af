#include "pkg/live/hub.h"

#include <algorithm>
#include <utility>

#include "pkg/base/frame_trace.h"

namespace kivo::live {

struct Hub::Core {
  std::mutex mu;
  std::optional<live::Session> session;
  bool paused = false;
  std::vector<Subscription*> subscriptions;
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
    session->Constants = std::make_shared<const Constants>(*session->Constants);
  }
  std::lock_guard lock(core_->mu);
  bool same = session.has_value() == core_->session.has_value() && (!session || SameSession(*session, *core_->session));
  if (same) return;
  core_->session = std::move(session);
  // A full signal queue already holds a pending change: the new one merges into it.
  for (Subscription* sub : core_->subscriptions) sub->session_changed_.TryPush(SessionToken{});
}

std::optional<Session> Hub::Session() const {
  std::lock_guard lock(core_->mu);
  return core_->session;
}

void Hub::SetPaused(bool paused) {
  std::lock_guard lock(core_->mu);
  if (paused == core_->paused) return;
  core_->paused = paused;
  for (Subscription* sub : core_->subscriptions) sub->paused_changed_.TryPush(SessionToken{});
}

bool Hub::Paused() const {
  std::lock_guard lock(core_->mu);
  return core_->paused;
}

std::unique_ptr<Subscription> Hub::Subscribe(int n) {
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
  if (closed_) return;
  closed_ = true;
  std::erase(core_->subscriptions, this);
  frames_.Close();
  session_changed_.Close();
  paused_changed_.Close();
}

}  // namespace kivo::live
