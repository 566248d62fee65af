// The live hub: every live sample passes through it from the simulator
// adapters to whatever shows it. Publishers hand it frames and keep its
// current session up to date; each subscriber gets its own bounded frame
// queue and a session-change signal.
//
// Thread-safety: every method of Hub and Subscription may be called from any
// task at the same time. Publishing never waits: a subscriber that falls
// behind loses its oldest frames, it never delays the adapter.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/queue.h"
#include "pkg/live/frame.h"
#include "pkg/live/session.h"

namespace kivo::live {

class Subscription;

// Frames are shared, immutable copies: one per Publish, however many subscribers.
using FramePtr = std::shared_ptr<const Frame>;

// The empty token a session-change signal carries.
struct SessionToken {};

class Hub {
 public:
  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Offers the frame to every open subscription without waiting; a full
  // queue loses its oldest frame to make room.
  void Publish(const Frame& frame);

  // Stores a copy of the session (its constants copied too; none clears it)
  // and signals every subscription when that changed the current session.
  // The caller keeps its own session and may reuse it.
  void SetSession(std::optional<live::Session> session);
  // Clears the current session when it is `sim`'s, and that sim's pause: a
  // sim that is gone ends only its own session, never another sim's that
  // came in the meantime.
  void EndSession(std::string_view sim);

  // A copy of the current session, or nothing. Its constants are shared with
  // the hub's and must be treated as read-only.
  std::optional<live::Session> Session() const;

  // Whether `sim` stopped ticking and its adapter kept the session for its
  // return: no frames come from it until it resumes. The pause is that sim's
  // own: Paused holds only while the current session is that of a paused
  // sim, so another sim's session is shown live at once, and one sim's pause
  // or resume leaves another's pause as it is. Signals every subscription
  // when Paused changed.
  void SetPaused(std::string_view sim, bool paused);
  bool Paused() const;

  // A new subscription with a queue of n frames (16 when n <= 0). It gets no
  // initial session signal: the subscriber reads Session itself when it starts.
  // The subscription may outlive the hub.
  std::unique_ptr<Subscription> Subscribe(int n);

 private:
  friend class Subscription;
  struct Core;
  std::shared_ptr<Core> core_;
};

// The hub is made once at start-up and handed to the adapters and the overlays.
std::shared_ptr<Hub> NewHub();

// One subscriber's receiving ends. Each is a base::Waitable, so a subscriber
// can wait on them together with its other sources through base::Waiter.
class Subscription {
 public:
  ~Subscription();  // closes
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Frames in publishing order. After Close, what was queued can still be
  // popped, then the queue reports its end.
  base::Queue<FramePtr>& Frames() { return frames_; }
  // Holds at most one pending token: any number of session changes before a
  // take merge into one. Closed with the subscription.
  base::Queue<SessionToken>& SessionChanged() { return session_changed_; }
  // The same for changes of Paused.
  base::Queue<SessionToken>& PausedChanged() { return paused_changed_; }

  // Leaves the hub and closes its queues; closing again does nothing.
  void Close();

 private:
  friend class Hub;
  Subscription(std::shared_ptr<Hub::Core> core, int n);

  std::shared_ptr<Hub::Core> core_;
  base::Queue<FramePtr> frames_;
  base::Queue<SessionToken> session_changed_;
  base::Queue<SessionToken> paused_changed_;
};

}  // namespace kivo::live
