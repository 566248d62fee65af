/*
 * Chooses, loads and shows the lap that the pages compare against for the current car and track. A
 * session change starts a look-up task that finds the key and lists the datapack laps and the
 * user's own; Settle() then picks the remembered lap or a datapack lap, and Select() starts a task
 * that loads it. Tasks hand their results back through Post, and the handlers drop those whose
 * generation number is out of date. The selection state has no lock, so the handlers and the
 * public methods must run one at a time.
 */
#include "pkg/overlays/comparison_selection.h"

#include <algorithm>

#include "pkg/base/queue.h"
#include "pkg/base/record_json.h"
#include "pkg/base/waiter.h"
#include "pkg/overlays/config.h"
#include "pkg/reference/prepare.h"
#include "pkg/reference/weather.h"
#include "pkg/requests/client.h"

namespace kivo::overlays {
namespace {

constexpr std::string_view kNoAccessText = "Your account doesn't have access to this car's datapack laps.";
constexpr std::string_view kNoOwnAccessText = "Your account doesn't have access to your own laps of this car.";
constexpr std::string_view kGoneText = "that comparison lap no longer exists";

// Being signed out gets a plain request to sign in, whatever was being done; other errors read
// "prefix: message".
std::string ProblemText(const Error& err, std::string_view prefix) {
  if (Is(err, requests::kNotSignedIn)) return "sign in to Kivo to use comparison laps";
  return std::string(prefix) + ": " + err.message();
}

// Two missing sessions count as the same, one missing as a change. Weather and date are left out,
// so a change in them alone starts no new look-up.
bool SameCarAndTrack(const std::optional<live::Session>& a, const std::optional<live::Session>& b) {
  if (!a || !b) return !a && !b;
  return a->Sim == b->Sim && a->CarID == b->CarID && a->TrackID == b->TrackID && a->CarName == b->CarName &&
         a->TrackName == b->TrackName;
}

ComparisonLap ForPages(reference::Lap lap) {
  return {std::move(lap.Id), std::move(lap.Label), lap.LapTime, std::move(lap.Source), std::move(lap.Telemetry)};
}

}  // namespace

ComparisonSelection::ComparisonSelection(Options options) : opts_(std::move(options)) {
  if (!opts_.Logger) opts_.Logger = base::NullLogger();
  // The cache exists only with a source. Load() and Loaded() use it unchecked, which holds because
  // nothing is looked up or selected without a source.
  if (opts_.Source) cache_.emplace(opts_.CacheDir, opts_.Clock);
}

ComparisonSelection::~ComparisonSelection() { Stop(); }

void ComparisonSelection::Stop() {
  // The work follows these two contexts and not the tasks' own, so they are cancelled before the
  // tasks are stopped. The tasks use `this` and must be over before the members go.
  cancel_lookup_();
  cancel_load_();
  for (auto& task : tasks_) task->Stop();
  tasks_.clear();
}

void ComparisonSelection::Spawn(const Context& ctx, base::Task::Body body) {
  // Clears away finished tasks so that the list doesn't grow with each load; a cancelled task
  // stays until its body returns.
  std::erase_if(tasks_, [](const auto& task) { return !task->Running(); });
  tasks_.push_back(std::make_unique<base::Task>(ctx, std::move(body)));
}

// Session changes and look-ups.

void ComparisonSelection::SessionChanged(const std::optional<live::Session>& session) {
  if (!opts_.Source) return;
  // The same car and track keep the current choice and lists. looked_up_ lets the very first call
  // through, even one without a session.
  if (looked_up_ && SameCarAndTrack(session_, session)) return;
  cancel_lookup_();
  CancelLoad();
  // Cancelling can't take back a result that is already posted; the new number makes its handler
  // ignore it.
  ++lookup_gen_;
  looked_up_ = true;
  session_ = session;
  key_.reset();
  problem_.clear();
  datapacks_ = {};
  own_ = {};
  remembered_.reset();
  week_.reset();
  selected_.reset();
  auto_pick_ = true;
  load_problem_.clear();
  ShowLap(std::nullopt);
  if (!session) {
    status_ = "noSession";
    return;
  }
  status_ = "searching";
  StartLookUp(*session);
}

void ComparisonSelection::LookAgain(const std::optional<live::Session>& session) {
  if (!opts_.Source || !session) return;
  // Gets past the same-car check, so everything is reset and looked up again. A saved choice comes
  // back through Remembered().
  looked_up_ = false;
  SessionChanged(session);
}

void ComparisonSelection::StartLookUp(const live::Session& session) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel_lookup_ = cancel;
  // The work and its results go by `ctx`, not by the task's own context, which
  // ends when a finished task is cleared away.
  Spawn(ctx, [this, ctx, gen = lookup_gen_, session](const Context&) { LookUp(ctx, gen, session); });
}

void ComparisonSelection::LookUp(const Context& ctx, std::uint64_t gen, live::Session session) {
  auto& source = *opts_.Source;
  auto key = source.KeyFor(ctx, session);
  bool found = key.has_value();
  // Posted before any listing starts, because Listed() and Settle() need the key and the
  // remembered lap that KeyFound() sets.
  opts_.Post(ctx, [this, gen, key] { KeyFound(gen, key); });
  if (!found) return;

  // Side tasks on the look-up's context; joined, never cancelled, on return.
  base::Task own([this, &source, &ctx, gen, key = *key](const Context&) {
    auto laps = source.FindOwn(ctx, key);
    opts_.Post(ctx, [this, gen, laps = std::move(laps)] { Listed(gen, true, laps); });
  });
  // Declared before the task that fills it, so it is destroyed only after that task has ended.
  base::Queue<std::optional<reference::RacingWeek>> weeks(1);
  base::Task week([this, &source, &ctx, &weeks](const Context&) {
    auto w = source.RacingWeek(ctx);
    if (!w) {
      opts_.Logger->Warn("Could not find iRacing's racing week to pick a comparison lap by",
                         {{"error", w.error().message()}});
    }
    // A failure pushes an empty week, so the wait below ends and the laps are still listed.
    weeks.TryPush(w ? std::optional(*w) : std::nullopt);
  });
  auto laps = source.Find(ctx, *key);
  // The week's own limit ends its wait, and so does the look-up's end.
  base::Waiter waiter;
  waiter.Add(weeks);
  waiter.Add(ctx.DoneSource());
  std::optional<reference::RacingWeek> current;
  // Source 0 is the queue, source 1 the end of the look-up; in the second case the week stays
  // empty.
  if (waiter.Wait() == 0) current = weeks.TryPop().value_or(std::nullopt);
  opts_.Post(ctx, [this, gen, current, laps = std::move(laps)] {
    // Set before Listed(), which goes on to Settle() and picks by this week. Listed() checks the
    // generation only for itself, hence the check here.
    if (gen == lookup_gen_) week_ = current;
    Listed(gen, false, laps);
  });
}

void ComparisonSelection::KeyFound(std::uint64_t gen, Result<reference::Key> key) {
  if (gen != lookup_gen_) return;
  if (!key) {
    const auto& err = key.error();
    // Not a failure: the sim, car or track simply has no comparison laps, so nothing is logged as
    // a warning.
    if (Is(err, reference::kNotForThisSim) || Is(err, reference::kUnknownCarOrTrack)) {
      status_ = "unsupported";
      problem_ = err.message();
    } else {
      status_ = "error";
      problem_ = ProblemText(err, "the car and track could not be looked up");
      opts_.Logger->Warn("Could not look up the car and track for comparison laps", {{"error", err.message()}});
    }
    return;
  }
  status_ = "ready";
  key_ = *key;
  remembered_ = Remembered();
  // A saved choice holds back the automatic pick until Settle() finds that the lap no longer
  // exists.
  if (remembered_) auto_pick_ = false;
}

std::optional<reference::Candidate> ComparisonSelection::Remembered() const {
  if (!opts_.Config || !key_) return std::nullopt;
  std::optional<reference::Candidate> out;
  opts_.Config->Read([&](const Config& config) {
    auto it = config.ComparisonLaps.find(key_->String());
    if (it == config.ComparisonLaps.end()) return;
    reference::Candidate lap;
    // A saved value that can't be read or doesn't fit the key counts as no choice; it is left in
    // the config.
    if (base::FromJsonValue(it->second, lap) && lap.Fits(*key_)) out = std::move(lap);
  });
  return out;
}

void ComparisonSelection::Listed(std::uint64_t gen, bool own, Result<std::vector<reference::Candidate>> laps) {
  if (gen != lookup_gen_) return;
  List& list = own ? own_ : datapacks_;
  if (!laps) {
    const auto& err = laps.error();
    if (const auto* refused = As<reference::NoAccess>(err)) {
      list = {"noAccess", std::string(own ? kNoOwnAccessText : kNoAccessText), {}};
      opts_.Logger->Info("No access to the comparison laps", {{"own", own}, {"reason", refused->Reason}});
    } else {
      list = {"error",
              ProblemText(err, own ? "your laps could not be listed" : "the datapack laps could not be listed"),
              {}};
      opts_.Logger->Warn("Could not list comparison laps", {{"own", own}, {"error", err.message()}});
    }
  } else {
    list = {"ready", "", std::move(*laps)};
    const auto left_out = std::erase_if(list.laps, [&](const auto& c) { return key_ && !c.Fits(*key_); });
    if (left_out > 0) {
      opts_.Logger->Warn("Leaving out comparison laps of another sim or track",
                         {{"own", own}, {"laps", left_out}, {"simId", key_->Sim}, {"trackId", key_->Track}});
    }
  }
  if (!own) {
    // Only the datapack listing decides whether a sign-in is needed, and the callback hears only
    // of changes. Success or another kind of error sets it back to false.
    const bool needed = !laps && Is(laps.error(), requests::kNotSignedIn);
    if (needed != sign_in_needed_ && opts_.SignInNeeded) opts_.SignInNeeded(needed);
    sign_in_needed_ = needed;
  }
  Settle();
}

void ComparisonSelection::Settle() {
  if (remembered_) {
    auto lap = *remembered_;
    const List& list = ListOf(lap);
    // If the remembered lap is the user's own and the datapacks arrive first, this waits for the
    // own list instead of picking a datapack lap over the user's choice.
    if (list.status == "searching") return;
    remembered_.reset();
    // A failed listing doesn't show that the lap is gone, so it is loaded anyway, perhaps from the
    // cache.
    if (list.status == "error") {
      Select(lap);
      return;
    }
    // Without access the lap is neither loaded nor forgotten, and nothing is picked in its place.
    if (list.status != "ready") return;
    auto it = std::find_if(list.laps.begin(), list.laps.end(), [&](const auto& c) { return c.ID() == lap.ID(); });
    if (it != list.laps.end()) {
      Select(*it);
      return;
    }
    opts_.Logger->Info("Forgetting a comparison lap that no longer exists",
                       {{"lap", lap.ID()}, {"source", lap.SourceName()}, {"datapack", lap.DatapackName}});
    Forget(lap.ID());
    auto_pick_ = true;
  }
  // When the datapacks aren't listed yet nothing is lost: their listing calls Settle() again.
  if (!auto_pick_ || selected_ || datapacks_.status != "ready") return;
  if (auto pick = reference::PickDatapackLap(datapacks_.laps, week_)) Select(*pick);
}

// Loading and showing.

void ComparisonSelection::Select(const reference::Candidate& lap) {
  selected_ = lap;
  auto_pick_ = false;
  auto id = lap.ID();
  // Already shown or on its way. After a failed load both are empty, so choosing the same lap
  // again retries it.
  if (id == shown_ || id == loading_) return;
  // The old lap goes before the new one loads, so the pages never compare against a lap that isn't
  // the selected one.
  ShowLap(std::nullopt);
  CancelLoad();
  auto [ctx, cancel] = WithCancel(Context());
  cancel_load_ = cancel;
  loading_ = id;
  load_problem_.clear();
  Spawn(ctx, [this, ctx, lap, gen = load_gen_](const Context&) { Load(ctx, lap, gen); });
}

void ComparisonSelection::CancelLoad() {
  cancel_load_();
  ++load_gen_;
  loading_.clear();
}

void ComparisonSelection::Load(const Context& ctx, reference::Candidate lap, std::uint64_t gen) {
  auto post = [&](Result<reference::Lap> result) {
    opts_.Post(ctx, [this, gen, lap, result = std::move(result)] { Loaded(gen, lap, result); });
  };
  auto id = lap.ID();
  if (auto kept = cache_->Get(id)) {
    auto prepared = reference::Prepare(lap, *kept);
    if (prepared) return post(std::move(prepared));
    // A cached copy that can't be prepared is dropped and downloaded afresh.
    cache_->Remove(id);
  }
  auto bytes = opts_.Source->Download(ctx, lap);
  if (!bytes) return post(std::unexpected(bytes.error()));
  // Prepared before it is cached, so unusable telemetry is never stored. A failed cache write is
  // only logged, and the lap is still shown.
  auto prepared = reference::Prepare(lap, *bytes);
  if (!prepared) return post(std::unexpected(Wrap(prepared.error(), "the comparison lap's telemetry is unusable")));
  if (auto put = cache_->Put(id, *bytes); !put)
    opts_.Logger->Warn("Could not cache a comparison lap", {{"error", put.error().message()}});
  post(std::move(prepared));
}

void ComparisonSelection::Loaded(std::uint64_t gen, const reference::Candidate& lap, Result<reference::Lap> result) {
  if (gen != load_gen_) return;
  loading_.clear();
  auto id = lap.ID();
  if (!result) {
    if (Is(result.error(), reference::kLapGone)) {
      opts_.Logger->Info("Forgetting a comparison lap whose telemetry is gone", {{"lap", id}});
      Forget(id);
      cache_->Remove(id);
      // Settle() picks only when nothing is selected, and the lap must be off its list first or
      // the same one could be picked again. If another lap is picked, Select() clears the problem
      // text set here.
      selected_.reset();
      std::erase_if(ListOf(lap).laps, [&](const auto& c) { return c.ID() == id; });
      load_problem_ = kGoneText;
      auto_pick_ = true;
      Settle();
      return;
    }
    opts_.Logger->Warn("Could not load the comparison lap", {{"lap", id}, {"error", result.error().message()}});
    // The lap stays selected, so the window can show which one failed.
    load_problem_ = ProblemText(result.error(), "the comparison lap could not be loaded");
    return;
  }
  ShowLap(std::move(*result));
}

void ComparisonSelection::ShowLap(std::optional<reference::Lap> lap) {
  std::string id = lap ? lap->Id : std::string();
  // Nothing was shown and nothing is to be, so the pages aren't told again.
  if (id.empty() && shown_.empty()) return;
  shown_ = id;
  opts_.Show(lap ? std::optional(ForPages(std::move(*lap))) : std::nullopt);
}

void ComparisonSelection::Forget(const std::string& id) {
  if (!key_ || !opts_.Config) return;
  auto saved = opts_.Config->Update([&](Config& config) {
    auto it = config.ComparisonLaps.find(key_->String());
    if (it == config.ComparisonLaps.end()) return;
    reference::Candidate lap;
    // Erased only if it is the saved lap: an automatically picked lap is never saved, and losing
    // it must not delete a different choice of the user's.
    if (base::FromJsonValue(it->second, lap) && lap.ID() == id) config.ComparisonLaps.erase(it);
  });
  if (!saved) opts_.Logger->Warn("Could not save overlays.json", {{"error", saved.error().message()}});
}

// The user's choice.

Result<void> ComparisonSelection::SetComparisonLap(const std::string& id) {
  if (!opts_.Source || !key_) return Fail("no car and track to choose a comparison lap for");
  // An empty id means no comparison lap. That holds for this look-up only: the saved choice is
  // erased, so the next one picks automatically again.
  if (id.empty()) {
    CancelLoad();
    selected_.reset();
    remembered_.reset();
    auto_pick_ = false;
    load_problem_.clear();
    ShowLap(std::nullopt);
    if (!opts_.Config) return {};
    return opts_.Config->Update([&](Config& config) { config.ComparisonLaps.erase(key_->String()); });
  }
  const reference::Candidate* found = nullptr;
  for (const List* list : {&datapacks_, &own_}) {
    for (const auto& c : list->laps)
      if (!found && c.ID() == id) found = &c;
  }
  if (!found) return Fail("no comparison lap " + base::Quote(id) + " for this car and track");
  auto lap = *found;
  if (opts_.Config) {
    // Saved before it is selected; if the save fails, the error is returned and the current lap
    // stays as it was.
    auto saved = opts_.Config->Update([&](Config& config) {
      config.ComparisonLaps[key_->String()] = base::ToJsonValue<nlohmann::ordered_json>(lap);
    });
    if (!saved) return saved;
  }
  remembered_.reset();
  Select(lap);
  return {};
}

// State for the main window.

ComparisonState ComparisonSelection::State(const std::optional<live::Session>& live) const {
  // Without a live session the laps are compared with unknown weather and date 0.
  auto weather = live ? live->Weather : channels::UnknownSessionWeather();
  std::int64_t sim_date = live ? live->SimDate : 0;
  auto option = [&](const reference::Candidate& c) {
    auto check = reference::CompareWeather(weather, sim_date, reference::Standard(c.SessionWeather), c.SimDate);
    return nlohmann::ordered_json{
        {"id", c.ID()},
        {"label", c.Label()},
        {"source", c.SourceName()},
        {"coachName", c.CoachName},
        {"seriesName", c.SeriesName},
        {"datapackName", c.DatapackName},
        {"week", c.Week ? base::ToJsonValue<nlohmann::ordered_json>(*c.Week) : nlohmann::ordered_json(nullptr)},
        {"lapTime", base::FiniteOrNull(c.LapTime)},
        {"drivenAt", c.DrivenAt},
        {"simDate", c.SimDate},
        {"weather", base::ToJsonValue<nlohmann::ordered_json>(check)}};
  };
  auto list_state = [&](const List& list, bool own) {
    ComparisonList out{list.status.empty() ? std::string("searching") : list.status, list.problem, {}};
    bool listed = false;
    for (const auto& c : list.laps) {
      out.Laps.push_back(option(c));
      if (selected_ && c.ID() == selected_->ID()) listed = true;
    }
    // The selected lap may be missing from its list, for instance when the listing failed. It is
    // added so that the window can still show the choice.
    if (selected_ && selected_->Own() == own && !listed) out.Laps.push_back(option(*selected_));
    return out;
  };
  ComparisonState state;
  state.Status = opts_.Source ? status_ : std::string("unsupported");
  state.Problem = problem_;
  state.Datapacks = list_state(datapacks_, false);
  state.Own = list_state(own_, true);
  state.Selected = selected_ ? selected_->ID() : std::string();
  // With nothing selected, the empty id would equal an empty loading_ or shown_, so that is ruled
  // out first.
  state.Loading = !state.Selected.empty() && state.Selected == loading_;
  state.Shown = !state.Selected.empty() && state.Selected == shown_;
  state.LoadProblem = load_problem_;
  return state;
}

}  // namespace kivo::overlays
