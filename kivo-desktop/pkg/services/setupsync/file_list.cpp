#include "pkg/services/setupsync/file_list.h"

#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "pkg/base/record_json.h"
#include "pkg/base/waiter.h"
#include "pkg/login/user_details.h"
#include "pkg/requests/status_error.h"
#include "pkg/simdata/lookups.h"
#include "pkg/simdata/records_json.h"

namespace kivo::setupsync {

void KeepFileList(const Context& ctx, base::Signal& reload, const LoadFileList& load, base::Logger& log,
                  base::Clock& clock, std::span<const base::Duration> schedule) {
  base::Signal due;
  due.Notify();
  std::unique_ptr<base::Timer> timer;
  base::Waiter waiter(clock);
  waiter.Add(ctx.DoneSource());
  waiter.Add(due);
  waiter.Add(reload);
  std::size_t attempts = 0;
  while (waiter.Wait() != 0) {
    timer.reset();
    due.TryTake();
    reload.TryTake();
    auto loaded = load();
    if (loaded) {
      if (attempts > 0) log.Info("Got the list of files");
      attempts = 0;
    } else if (Is(loaded.error(), login::kNotSignedIn)) {
      attempts = 0;
    } else if (WorthRetrying(loaded.error())) {
      const base::Duration wait = schedule[std::min(attempts, schedule.size() - 1)];
      log.Warn("Could not get the list of files: trying again later",
               {{"error", loaded.error().message()}, {"retryIn", DurationText(wait)}});
      timer = clock.AfterFunc(wait, [&due] { due.Notify(); });
      ++attempts;
    } else {
      log.Warn("Could not get the list of files", {{"error", loaded.error().message()}});
      attempts = 0;
    }
  }
}

bool WorthRetrying(const Error& err) {
  const requests::StatusError* status = As<requests::StatusError>(err);
  return status == nullptr || status->Code >= 500 || status->Code == 408 || status->Code == 429;
}

const SeasonTable& SeasonNames() {
  static const SeasonTable table = {{1, "2025 S4"}, {2, "2026 S1"}, {3, "2026 S2"}, {4, "2026 S3"}, {5, "2026 S4"}};
  return table;
}

std::string SeasonNameOfId(std::int64_t id) {
  auto found = SeasonNames().find(id);
  return found == SeasonNames().end() ? "Unknown Season" : found->second;
}

Result<std::string> GetSimdataBody(const Context& ctx, const domains::Manager& domains,
                                   const httpclient::Client& client) {
  httpclient::Request request;
  request.url = domains.Simdata("get-all-metadata");
  request.ctx = ctx;
  auto answer = client.Do(request);
  if (!answer) return Fail(std::move(answer.error()));
  if (answer->status != 200) return Fail(requests::MakeStatusError(request.url, answer->status));
  return std::move(answer->body);
}

Result<simdata::Metadata> GetSimdata(const Context& ctx, const domains::Manager& domains,
                                     const httpclient::Client& client) {
  auto body = GetSimdataBody(ctx, domains, client);
  if (!body) return Fail(std::move(body.error()));
  return base::DecodeJson<simdata::Metadata>(*body);
}

Result<std::string> CurrentSeason(const Context& ctx, const domains::Manager& domains,
                                  const httpclient::Client& client) {
  auto name = simdata::GetCurrentSeason(domains, client, ctx);
  if (name) return name;
  auto id = simdata::GetCurrentSeasonId(domains, client, ctx);
  if (id) return SeasonNameOfId(*id);
  return Fail(Errorf("by name: {}; by id: {}", name.error().message(), id.error().message()));
}

std::optional<SimDataEntry> MetadataLookup::Find(const std::map<std::int64_t, simdata::CarMetadata>& table,
                                                 std::string_view id) {
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), number);
  if (ec != std::errc() || end != id.data() + id.size() || std::to_string(number) != id) return std::nullopt;
  auto found = table.find(number);
  if (found == table.end()) return std::nullopt;
  return SimDataEntry{found->second.IracingPath, found->second.DisplayName};
}

std::string DurationText(base::Duration d) {
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const auto hours = total / 3600;
  const auto minutes = total % 3600 / 60;
  const auto seconds = total % 60;
  if (hours > 0) return fmt::format("{}h{}m{}s", hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}m{}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

}  // namespace kivo::setupsync
