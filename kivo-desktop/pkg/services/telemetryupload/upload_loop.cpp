// The upload loop and its passes.
#include <algorithm>
#include <optional>
#include <utility>

#include "pkg/base/waiter.h"
#include "pkg/services/telemetryupload/client.h"

namespace kivo::telemetryupload {
namespace {

// These types are what the lapfile setting holds back. Session files of other types go out
// whatever it says.
bool IsLapfile(const kivotelemetry::FileDataV2& file) { return file.FileType == 2 || file.FileType == 3; }

bool CarriesSetup(const kivotelemetry::Lap& lap) {
  return std::ranges::any_of(lap.Files, [](const kivotelemetry::FileDataV2& f) { return f.FileType == 1; });
}

}  // namespace

// Runs a pass, sleeps until something wakes it, and repeats until the context is done or the
// store's event queue closes. The store is dereferenced at once, so this must not run without one.
void Client::Upload(const Context& ctx) {
  recording::Store& store = *options_.Recordings;
  // Subscribed before the first pass, so a recording that arrives during a pass leaves an event
  // behind and wakes the loop afterwards.
  const std::unique_ptr<recording::Subscription> events = store.Subscribe();
  base::Ticker ticker(clock_, kPassInterval);
  ledger_->ForgetAllBut(store.AllStints());

  base::Signal hold_over;
  base::Waiter waiter(clock_);
  // Wait returns the index Add gave to the source that fired. The index of `hold_over` isn't kept,
  // because the last branch below stands for it.
  const std::size_t done = waiter.Add(ctx.DoneSource());
  const std::size_t recorded = waiter.Add(events->Events());
  waiter.Add(hold_over);
  const std::size_t tick = waiter.Add(ticker.Ticks());
  const std::size_t nudged = waiter.Add(nudge_);
  for (;;) {
    // Comes before the first wait, so stints left from an earlier run are tried at once.
    UploadWaiting(ctx);
    // Lives for one turn of the loop, so each turn sets its timer from the hold as it stands after
    // the pass.
    std::unique_ptr<base::Timer> hold_timer;
    if (const Delivery::Hold hold = delivery_.Held(); hold.Active) {
      hold_timer = clock_.AfterFunc(hold.Until - clock_.WallNow(), [&hold_over] { hold_over.Notify(); });
    }
    const std::size_t woken = waiter.Wait();
    if (woken == done) return;
    if (woken == recorded) {
      // Takes all queued events together: a pass looks at every stint, so ten new recordings need
      // one pass, not ten.
      events->Events().TryPopAll();
      if (events->Events().Closed()) return;
    } else if (woken == tick) {
      // Takes the tick that woke the loop, so it isn't answered a second time. The branches below
      // do the same for their own source.
      ticker.Ticks().TryTake();
    } else if (woken == nudged) {
      nudge_.TryTake();
    } else {
      hold_over.TryTake();
    }
  }
}

// A stint recorded by another account is passed over without being marked, so it still waits for
// its own user.
bool Client::Eligible(const recording::StintInfo& stint, std::string_view user) const {
  return stint.RecordedBy == user && stint.UploadableByRecorder() && !ledger_->StintDone(stint.ID);
}

// One pass: kept laps first, then each eligible stint. A failed stint doesn't end the pass. The
// first error is remembered for the status, and the others appear only in the debug log.
void Client::UploadWaiting(const Context& ctx) {
  const std::string user = options_.SignedIn();
  if (user.empty()) {
    const std::int64_t waiting = WaitingCount();
    // The flag limits this to one message per wait. It clears when a user signs in or nothing is
    // left to upload.
    if (waiting > 0 && !waiting_for_sign_in_) logger_->Info("Waiting for a sign-in to upload", {{"stints", waiting}});
    waiting_for_sign_in_ = waiting > 0;
    SetStatus("signedOut", waiting);
    return;
  }
  waiting_for_sign_in_ = false;
  // Done before the hold is checked, so kept laps are claimed even while sending is paused.
  ClaimKeptLaps(user);
  if (const Delivery::Hold hold = delivery_.Held(); hold.Active) {
    SetStatus("retrying", WaitingCount(), std::string(kUploadsHeld.message()), hold.Until);
    return;
  }
  std::optional<Error> first;
  // An error that comes with a finished context is the result of stopping, not an upload problem,
  // so it is ignored.
  if (auto kept = SendKeptLaps(ctx, user); !kept && !ctx.Done()) first = std::move(kept.error());
  bool held = false;
  for (const recording::StintInfo& stint : options_.Recordings->AllStints()) {
    if (!Eligible(stint, user)) continue;
    if (ctx.Done()) return;
    // The member service asked for a pause: nothing more is sent until it ends.
    if ((held = delivery_.Held().Active)) break;
    SetStatus("uploading", WaitingCount());
    auto uploaded = UploadStint(ctx, stint);
    if (!uploaded && !ctx.Done()) {
      logger_->Debug("Could not upload a recording's laps",
                     {{"stint", stint.ID}, {"error", uploaded.error().message()}});
      if (!first) first = std::move(uploaded.error());
    }
  }
  if (ctx.Done()) return;
  const std::int64_t waiting = WaitingCount();
  // Warns once per run of failures. `failing_` clears only after a pass that has neither an error
  // nor a hold.
  if (first && !failing_) {
    logger_->Warn("Couldn't upload: trying again every few minutes",
                  {{"stints", waiting}, {"error", first->message()}});
  }
  if (first || held) {
    if (first) failing_ = true;
    // A hold the member service asked for is the cause while it lasts.
    const std::string held_text(kUploadsHeld.message());
    // The hold is read again because it may have ended since the loop broke off. The status then
    // shows the first error, or the hold's text if there was none.
    if (const Delivery::Hold hold = delivery_.Held(); hold.Active) {
      SetStatus("retrying", waiting, held_text, hold.Until);
    } else {
      SetStatus("retrying", waiting, first ? first->message() : held_text);
    }
  } else {
    failing_ = false;
    SetStatus("upToDate", waiting);
  }
}

Result<void> Client::SendKeptLaps(const Context& ctx, const std::string& user) {
  // Each goes out under its own account only: a change of user stops the sending.
  const KeptLaps::Sent sent = kept_.SendAll(
      user, [this](const kivotelemetry::Bytes& record) { return delivery_.DeliverLap(record); },
      [&] { return !ctx.Done() && !delivery_.Held().Active && options_.SignedIn() == user; });
  for (const auto& [file, why] : sent.SetAside) {
    logger_->Warn("Set aside a kept lap that isn't one: it won't be sent", {{"file", file}, {"error", why}});
  }
  // Logged before the failure is returned, so laps that did go out are reported even if a later
  // one failed.
  if (sent.Count > 0) logger_->Info(LapsUploaded(sent.Count, false), {activitylog::Kind("laps"), {"laps", sent.Count}});
  if (sent.Failure) return Fail(*sent.Failure);
  return {};
}

// Sends the laps, then the session files, and marks the stint last. A failure on the way leaves
// the stint unmarked, and the next pass resumes from what the ledger has.
Result<void> Client::UploadStint(const Context& ctx, const recording::StintInfo& stint) {
  const std::uint16_t sim = GameSimId(stint.Sim);
  // A game without a sim id can't be uploaded, so the stint is marked done and not looked at on
  // each pass.
  if (sim == 0) return ledger_->MarkStint(stint.ID);
  auto ids = GameIds(stint);
  if (!ids) return Fail(Wrap(std::move(ids.error()), "looking up the car and track"));
  auto built = LapsFromRecording(*options_.Recordings, sim, ids->car, ids->track, stint);
  if (!built) return Fail(std::move(built.error()));
  // Read once, so all laps sent in this call are treated alike.
  const bool with_setups = settings_.GetUploadSetups();
  std::vector<kivotelemetry::FileDataV2> files = std::move(built->SessionFiles);
  // The stint is still marked done at the end, so lapfiles left out here are not sent if the
  // setting is turned on later.
  if (!settings_.GetUploadLapfiles()) std::erase_if(files, IsLapfile);
  const std::shared_ptr<base::Logger> log =
      base::WithAttrs(logger_, {{"car", stint.CarName}, {"track", stint.TrackName}, {"stint", stint.ID}});

  // Filled by reference, so the count survives a failure: if the fourth of five laps fails, three
  // are still logged.
  LapsSent sent;
  auto laps = SendLaps(ctx, stint, built->Laps, with_setups, sent);
  if (sent.Count > 0) {
    log->Info(LapsUploaded(sent.Count, sent.WithSetup), {activitylog::Kind("laps"), {"laps", sent.Count}});
  }
  if (!laps) return delivery_.DropIfNotAllowed(*log, std::move(laps.error()), stint);

  // Skips files already delivered, for instance when an earlier pass failed only at marking the
  // stint.
  if (!files.empty() && !ledger_->FilesDone(stint.ID)) {
    if (auto err = ctx.Err()) return Fail(std::move(*err));
    if (delivery_.Held().Active) return Fail(Error(kUploadsHeld));
    auto delivered = delivery_.SendSessionFiles(*log, stint.SessionKey, sim, ids->car, ids->track, files);
    if (!delivered) return delivery_.DropIfNotAllowed(*log, std::move(delivered.error()), stint);
    if (auto marked = ledger_->MarkFiles(stint.ID); !marked) return marked;
  }
  return ledger_->MarkStint(stint.ID);
}

Result<void> Client::SendLaps(const Context& ctx, const recording::StintInfo& stint, std::vector<RecordedLap>& laps,
                              bool with_setups, LapsSent& sent) {
  for (RecordedLap& recorded : laps) {
    // Lets a retry continue where the last one ended: with laps 1 to 3 marked, sending starts at
    // lap 4.
    if (ledger_->LapDone(stint.ID, recorded.Number)) continue;
    if (auto err = ctx.Err()) return Fail(std::move(*err));
    if (delivery_.Held().Active) return Fail(Error(kUploadsHeld));
    // Clears all files of the lap, so CarriesSetup is then false for it.
    if (!with_setups) recorded.Lap.Files.clear();
    auto delivered = delivery_.SendLap(recorded.Lap);
    if (delivered) {
      ++sent.Count;
      sent.WithSetup = sent.WithSetup || CarriesSetup(recorded.Lap);
    } else if (!Is(delivered.error(), kUploadDropped)) {
      // Leaves the lap unmarked, so it is tried again. A dropped upload doesn't come here: it is
      // marked below like a sent lap but not counted.
      return delivered;
    }
    // Marked only after delivery, so stopping between the two can send a lap twice but not lose
    // it.
    if (auto marked = ledger_->MarkLap(stint.ID, recorded.Number); !marked) return marked;
  }
  return {};
}

}  // namespace kivo::telemetryupload
