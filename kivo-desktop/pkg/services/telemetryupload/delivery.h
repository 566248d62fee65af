// The sending side of telemetry upload: posts lap upload records and
// session-file uploads, sorts every answer into done, retry later, dropped or
// refused for this account, and keeps the hold the member service asks for
// with Retry-After.
//
// Thread-safe: the upload loop and the adapters' live-lap tasks send at the
// same time; each call builds its own buffer and one lock guards the hold.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/kivotelemetry/lap.h"
#include "pkg/recording/stint_info.h"
#include "pkg/requests/client.h"
#include "pkg/services/telemetryupload/ledger.h"

namespace kivo::telemetryupload {

// The upload is given up and will not be tried again.
inline constexpr Sentinel kUploadDropped{"dropped"};
// The member service takes no uploads from the signed-in account.
inline constexpr Sentinel kUploadsRefused{"the server doesn't take uploads from this account"};

// Posts `body` to `url` with the content type; an answer outside 200-299 is a
// requests::StatusError.
using PostFn = std::function<Result<void>(const std::string& url, std::string_view content_type, std::string body)>;

// PostFn over the authenticated client; the answer's body is not read. Every
// post ends when `ctx` does. REQUIRES: `client` outlives the function.
PostFn PostAuthenticated(const requests::Client& client, Context ctx = Context());

struct DeliveryOptions {
  PostFn Post;
  std::string LapURL;            // member/telemetry/v2/upload
  std::string SessionFilesURL;   // member/telemetry/v2/upload-session-files
  base::Clock* Clock = nullptr;  // RealClock() when null
  std::shared_ptr<base::Logger> Logger;
  // Marks stints the member service refused. REQUIRES: outlives the delivery.
  telemetryupload::Ledger* Ledger = nullptr;
};

class Delivery {
 public:
  explicit Delivery(DeliveryOptions options);

  // Posts once and applies the answer rules: kUploadsRefused for 403,
  // kUploadDropped for a 4xx other than 401, 403, 408 and 429, the status
  // error otherwise (a 429 or 503 with Retry-After also holds uploads), the
  // transport's error when there was no answer.
  Result<void> Deliver(const std::string& url, const kivotelemetry::Bytes& body);
  // Holds uploads for `wait` (at most 24 hours) from now; a hold only grows.
  void HoldFor(base::Duration wait);
  struct Hold {
    base::WallTime Until{};
    bool Active = false;
  };
  Hold Held() const;

  // kUploadDropped, with an error logged, when the record can't be built.
  Result<void> SendLap(const kivotelemetry::Lap& lap);
  // The two halves of SendLap: the lap's upload record, and its delivery.
  Result<kivotelemetry::Bytes> LapRecord(const kivotelemetry::Lap& lap);
  Result<void> DeliverLap(const kivotelemetry::Bytes& record);
  // One upload per file, in order; a dropped file is skipped, any other
  // error ends the call. Each sent file is logged through `log`.
  Result<void> SendSessionFiles(base::Logger& log, std::string_view session_key, std::uint16_t sim_id,
                                std::uint16_t car_id, std::uint16_t track_id,
                                std::span<const kivotelemetry::FileDataV2> files);
  // For kUploadsRefused: the stint is given up (marked done in the ledger)
  // and the mark's result returned; any other error comes back unchanged.
  Result<void> DropIfNotAllowed(base::Logger& log, Error err, const recording::StintInfo& stint);

 private:
  DeliveryOptions options_;
  base::Clock& clock_;
  mutable base::Mutex hold_mu_;
  base::WallTime held_until_ KIVO_GUARDED_BY(hold_mu_){};
};

}  // namespace kivo::telemetryupload
