/*
 * Every upload goes through Deliver, which posts once and either passes a failure on unchanged, so
 * that it can be tried later, or replaces it with a sentinel that tells the caller to give up. A
 * lap is first built into a record and then delivered, while session files are built and delivered
 * one at a time. Nothing here waits: a Retry-After answer only moves a deadline, which callers
 * read through Held, and Deliver posts whether or not a hold is active. That deadline is the only
 * state that changes after construction.
 */
#include "pkg/services/telemetryupload/delivery.h"

#include <algorithm>
#include <chrono>

#include <fmt/chrono.h>

#include "pkg/services/telemetryupload/upload_record.h"

namespace kivo::telemetryupload {
namespace {

constexpr base::Duration kMaxHold = std::chrono::hours(24);

// Only an answer's status counts: its body, whatever its size, stays unread.
class IgnoreBody final : public httpclient::BodySink {
 public:
  Result<void> OnHead(const httpclient::ResponseHead&) override { return {}; }
  Result<bool> OnData(std::string_view) override { return false; }
};

// Flooring to whole seconds keeps a fraction out of the text: 12:00:05.9 is written as 12:00:05Z.
std::string TimeText(base::WallTime t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

PostFn PostAuthenticated(const requests::Client& client, Context ctx) {
  return [&client, ctx](const std::string& url, std::string_view content_type, std::string body) -> Result<void> {
    httpclient::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.Set("Content-Type", std::string(content_type));
    request.body = std::move(body);
    request.ctx = ctx;
    // Makes the request ask for an "identity" encoding, as nobody would unpack a compressed
    // answer.
    request.compressed = false;
    // Nor does its declared length: the body is never read.
    request.refuse_declared_past_limit = false;
    IgnoreBody ignore;
    auto answer = client.DoAuthenticated(std::move(request), ignore);
    if (!answer) return Fail(answer.error());
    return {};
  };
}

// clock_ is chosen from options_, so options_ has to stay declared before clock_ in the class.
Delivery::Delivery(DeliveryOptions options)
    : options_(std::move(options)), clock_(options_.Clock ? *options_.Clock : base::RealClock()) {
  if (!options_.Logger) options_.Logger = base::NullLogger();
}

Result<void> Delivery::Deliver(const std::string& url, const kivotelemetry::Bytes& body) {
  auto posted = options_.Post(url, kContentType, std::string(body.begin(), body.end()));
  if (posted) return {};
  const requests::StatusError* status = As<requests::StatusError>(posted.error());
  if (!status) return posted;
  switch (status->Code) {
    case 403:
      return Fail(Error(kUploadsRefused));
    case 429:
    case 503:
      if (status->RetryAfter > base::Duration::zero()) HoldFor(status->RetryAfter);
      return posted;
    // These two are listed only to keep them out of the 4xx rule below, which would drop the
    // upload for good.
    case 401:
    case 408:
      return posted;
    default:
      break;
  }
  if (status->Code >= 400 && status->Code <= 499) {
    options_.Logger->Warn("Kivo refused an upload: it won't be sent again", {{"url", url}, {"status", status->Code}});
    return Fail(Error(kUploadDropped));
  }
  return posted;
}

void Delivery::HoldFor(base::Duration wait) {
  // The cap comes before the addition: a wait of 200000 seconds becomes 86400.
  const base::WallTime until = clock_.WallNow() + std::min(wait, kMaxHold);
  std::lock_guard lock(hold_mu_);
  // An earlier or equal deadline changes nothing and logs nothing, so repeated short waits don't
  // fill the log.
  if (until <= held_until_) return;
  held_until_ = until;
  options_.Logger->Info("Kivo asked for uploads to wait", {{"until", TimeText(until)}});
}

Delivery::Hold Delivery::Held() const {
  const base::WallTime now = clock_.WallNow();
  std::lock_guard lock(hold_mu_);
  // Both values are read under one lock and so belong together. The hold is over at the deadline
  // itself, and Until keeps its old value afterwards.
  return {held_until_, now < held_until_};
}

Result<void> Delivery::SendLap(const kivotelemetry::Lap& lap) {
  auto record = LapRecord(lap);
  if (!record) return Fail(std::move(record.error()));
  return DeliverLap(*record);
}

Result<kivotelemetry::Bytes> Delivery::LapRecord(const kivotelemetry::Lap& lap) {
  options_.Logger->Debug("Uploading lap", {{"carId", lap.CarId}, {"trackId", lap.TrackId}, {"simId", lap.SimId}});
  kivotelemetry::Bytes record;
  if (auto parsed = ParseLap(record, lap, *options_.Logger); !parsed) {
    options_.Logger->Error("Failed to parse lap", {{"error", parsed.error().message()}});
    // The cause goes only to the log; the caller sees just that the lap is given up.
    return Fail(Error(kUploadDropped));
  }
  return record;
}

Result<void> Delivery::DeliverLap(const kivotelemetry::Bytes& record) { return Deliver(options_.LapURL, record); }

Result<void> Delivery::SendSessionFiles(base::Logger& log, std::string_view session_key, std::uint16_t sim_id,
                                        std::uint16_t car_id, std::uint16_t track_id,
                                        std::span<const kivotelemetry::FileDataV2> files) {
  for (const kivotelemetry::FileDataV2& file : files) {
    auto upload = SessionFileUpload({.SimId = sim_id, .CarId = car_id, .TrackId = track_id}, session_key, file);
    if (!upload) {
      options_.Logger->Error("Failed to parse session file", {{"error", upload.error().message()}});
      // Files that can't be built or are dropped don't fail the call, so success doesn't mean that
      // each file was sent.
      continue;
    }
    auto delivered = Deliver(options_.SessionFilesURL, *upload);
    if (!delivered && Is(delivered.error(), kUploadDropped)) continue;
    // No progress is kept: a new call starts again at the first file.
    if (!delivered) return delivered;
    const bool lapfile = file.FileType == 2 || file.FileType == 3;
    log.Info("Uploaded " + (file.DisplayName.empty() ? file.Name : file.DisplayName),
             {{"activity", lapfile ? "lapfile" : "file"}});
  }
  return {};
}

Result<void> Delivery::DropIfNotAllowed(base::Logger& log, Error err, const recording::StintInfo& stint) {
  if (!Is(err, kUploadsRefused)) return Fail(std::move(err));
  log.Warn("Kivo doesn't take uploads from this account: this stint won't be uploaded");
  return options_.Ledger->MarkStint(stint.ID);
}

}  // namespace kivo::telemetryupload
