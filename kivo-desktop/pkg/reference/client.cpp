/*
 * Turns questions about comparison laps into time-limited requests and checked answers. KeyFor
 * resolves a session to the key that Find and FindOwn list laps for, and a lap from either list
 * can go to Download, whose endpoint depends on the lap's source. These listings and downloads
 * meet in Send, which collects a bounded body and returns an HTTP status as part of the answer, so
 * each caller decides what a status means before it judges the size or decodes the body. Calls
 * share only the domains and options set at construction.
 */
#include "pkg/reference/client.h"

#include <chrono>

#include <fmt/format.h>

#include "pkg/base/record_json.h"
#include "pkg/games/game.h"
#include "pkg/games/ids.h"
#include "pkg/reference/cache.h"
#include "pkg/requests/client.h"

namespace kivo::reference {
namespace {

using namespace std::chrono_literals;

constexpr auto kListLimit = 30s;
constexpr auto kDownloadLimit = 120s;
constexpr auto kWeekLimit = 10s;
constexpr auto kIdsLimit = 30s;
// 16 MiB, since 16 is shifted by 20 bits.
constexpr std::size_t kMaxListBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxReasonBytes = 4096;

struct LapList {
  // Optional so that a null "laps" decodes too; the callers turn it into an empty list.
  std::optional<std::vector<Candidate>> Laps;
};

template <class R, class F>
requires base::FieldsOf<R, LapList>
void VisitFields(R& r, F&& f) { f("laps", r.Laps); }

struct Refusal {
  std::string Error;
};

template <class R, class F>
requires base::FieldsOf<R, Refusal>
void VisitFields(R& r, F&& f) { f("error", r.Error); }

// Keeps the answer up to `limit` bytes and notes whether there was more.
class Collect final : public httpclient::BodySink {
 public:
  explicit Collect(std::size_t limit) : limit_(limit) {}
  // Takes any status, so the body of a refusal is collected as well and Find can read its reason.
  Result<void> OnHead(const httpclient::ResponseHead&) override { return {}; }
  Result<bool> OnData(std::string_view chunk) override {
    // The body never grows past limit_, so the subtraction can't wrap. With a limit of 10 and 8
    // bytes held, a chunk of 5 adds 2 and sets over; a chunk of exactly 2 fills the body without
    // setting it.
    if (chunk.size() > limit_ - body.size()) {
      body.append(chunk.substr(0, limit_ - body.size()));
      over = true;
      return false;
    }
    body.append(chunk);
    return true;
  }
  std::string body;
  bool over = false;

 private:
  std::size_t limit_;
};

// The three values are integers, so nothing needs URL escaping.
std::string Query(const Key& key) { return fmt::format("carId={}&simId={}&trackId={}", key.Car, key.Sim, key.Track); }

}  // namespace

struct Client::Answer {
  int status = 0;
  std::string body;
  bool over = false;
};

Error NoAccessError(std::string reason) {
  std::string message = "the account doesn't have access to these comparison laps";
  // Copies the reason into the message before the next line moves it into the detail. Callers get
  // it separately through As<NoAccess>.
  if (!reason.empty()) message += ": " + reason;
  return Error::WithDetail(std::move(message), NoAccess{std::move(reason)});
}

Client::Client(domains::Manager domains, Options options) : domains_(std::move(domains)), opts_(std::move(options)) {
  // Fills in the process-wide id cache and clock where none are given; both are held as plain
  // pointers and have to outlive the client.
  if (!opts_.Ids) opts_.Ids = &simdata::ProcessIdCache();
  if (!opts_.Clock) opts_.Clock = &base::RealClock();
}

// Fails only when the exchange itself fails, and passes that error on unchanged. An error status
// is still an Answer.
Result<Client::Answer> Client::Send(const Context& ctx, httpclient::Request request, std::size_t limit) const {
  Collect sink(limit);
  request.ctx = ctx;
  // One byte past the limit reaches the sink, which tells "too large" itself.
  request.body_limit = limit + 1;
  auto head = opts_.Auth->SendAuthenticated(opts_.Http, std::move(request), sink);
  if (!head) return std::unexpected(head.error());
  return Answer{head->status, std::move(sink.body), sink.over};
}

Result<Client::Answer> Client::List(const Context& ctx, std::string_view path, const Key& key) const {
  auto limited = WithTimeout(ctx, *opts_.Clock, kListLimit);
  httpclient::Request request;
  request.url = domains_.Membership(path) + "?" + Query(key);
  auto answer = Send(limited.ctx, std::move(request), kMaxListBytes);
  // Cancelled only after Send has returned, because the request runs under this context.
  limited.cancel();
  return answer;
}

Result<std::vector<Candidate>> Client::Find(const Context& ctx, const Key& key) {
  auto answer = List(ctx, "member/get-reference-laps", key);
  if (!answer) return std::unexpected(answer.error());
  // Comes before the general status check because this status carries a reason. A body that
  // doesn't decode, such as an HTML page, still gives NoAccess, with an empty reason.
  if (answer->status == 403) {
    auto refusal = base::DecodeJson<Refusal>(std::string_view(answer->body).substr(0, kMaxReasonBytes));
    return Fail(NoAccessError(refusal ? refusal->Error : std::string()));
  }
  if (answer->status != 200) return Fail(Errorf("listing comparison laps: status {}", answer->status));
  // Has to come before decoding: a body that went over the limit was cut off.
  if (answer->over) return Fail("listing comparison laps: the answer is too large");
  auto list = base::DecodeJson<LapList>(answer->body);
  if (!list) return std::unexpected(list.error());
  auto laps = std::move(list->Laps).value_or(std::vector<Candidate>{});
  // Fills in only a missing source; one the service names, such as "coach", is kept.
  for (auto& lap : laps)
    if (lap.Source.empty()) lap.Source = kDatapackSource;
  return laps;
}

Result<std::vector<Candidate>> Client::FindOwn(const Context& ctx, const Key& key) {
  auto answer = List(ctx, "member/get-own-reference-laps", key);
  if (!answer) return std::unexpected(answer.error());
  // No own laps is an ordinary result here, whereas Find reports the same status as an error.
  if (answer->status == 404) return std::vector<Candidate>{};
  if (answer->status != 200) return Fail(Errorf("listing your laps: status {}", answer->status));
  if (answer->over) return Fail("listing your laps: the answer is too large");
  auto list = base::DecodeJson<LapList>(answer->body);
  if (!list) return std::unexpected(list.error());
  auto laps = std::move(list->Laps).value_or(std::vector<Candidate>{});
  // Overwrites whatever the service sent, since Own() reads this field to choose the download
  // endpoint and the id prefix.
  for (auto& lap : laps) lap.Source = kOwnLap;
  return laps;
}

Result<std::vector<std::uint8_t>> Client::Download(const Context& ctx, const Candidate& lap) {
  httpclient::Request request;
  request.method = "POST";
  request.headers.Set("Content-Type", "application/json");
  nlohmann::json body;  // sorted keys
  // Own laps are asked for by lap and session alone; a datapack lap also needs its datapack and
  // date range as listed.
  if (lap.Own()) {
    request.url = domains_.Membership("member/get-user-telemetry");
    body = {{"lapId", lap.LapID}, {"sessionId", lap.SessionID}};
  } else {
    request.url = domains_.Membership("member/get-datapack-telemetry");
    body = {{"datapackId", lap.DatapackID},
            {"endDate", lap.EndDate},
            {"lapId", lap.LapID},
            {"sessionId", lap.SessionID},
            {"startDate", lap.StartDate}};
  }
  request.body = base::DumpJson(body);
  auto limited = WithTimeout(ctx, *opts_.Clock, kDownloadLimit);
  auto answer = Send(limited.ctx, std::move(request), kMaxLapBytes);
  limited.cancel();
  if (!answer) return std::unexpected(answer.error());
  // Both statuses become one sentinel, so a caller can tell a lap that is gone from a failure that
  // may pass.
  if (answer->status == 404 || answer->status == 410) return Fail(kLapGone);
  if (answer->status != 200) return Fail(Errorf("downloading the comparison lap: status {}", answer->status));
  if (answer->over) return Fail(Errorf("downloading the comparison lap: over the limit of {} bytes", kMaxLapBytes));
  return std::vector<std::uint8_t>(answer->body.begin(), answer->body.end());
}

Result<Key> Client::KeyFor(const Context& ctx, const live::Session& session) {
  if (!opts_.Game) return Fail(kNotForThisSim);
  auto game = opts_.Game(session.Sim);
  // A failed look-up, a null game and a sim id of 0 all mean the same to the caller, so the
  // look-up's own error is dropped.
  if (!game || !*game || (*game)->SimId() == 0) return Fail(kNotForThisSim);
  auto limited = WithTimeout(ctx, *opts_.Clock, kIdsLimit);
  auto ids = games::StandardisedIds(limited.ctx, domains_, **game,
                                    {session.CarID, session.TrackID, session.CarName, session.TrackName}, opts_.Lookups,
                                    *opts_.Ids);
  limited.cancel();
  if (!ids) return std::unexpected(ids.error());
  // An id of 0 stands for not known, so a returned key has nonzero parts throughout.
  if (ids->car == 0 || ids->track == 0) return Fail(kUnknownCarOrTrack);
  return Key{(*game)->SimId(), ids->car, ids->track};
}

// The return type is written with its namespace because the method's name hides the type's inside
// the class.
Result<reference::RacingWeek> Client::RacingWeek(const Context& ctx) {
  auto limited = WithTimeout(ctx, *opts_.Clock, kWeekLimit);
  auto week = simdata::GetRacingWeek(limited.ctx, domains_, opts_.Lookups);
  limited.cancel();
  if (!week) return std::unexpected(week.error());
  return reference::RacingWeek{{week->Season.Year, week->Season.Quarter, week->Season.Name}, week->Week, week->Weeks};
}

}  // namespace kivo::reference
