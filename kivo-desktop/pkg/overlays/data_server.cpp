/*
 * Serves overlay pages on this machine over a WebSocket: live frames, replay frames rebuilt from
 * recordings, state events and answers to requests. One pump takes frames and signals from the
 * hub, settles the timeline first and then offers the frame to the subscriptions of each page; a
 * second pump gathers recording events into batches. Each page has a thread that reads and answers
 * its requests and a forwarder that waits on its socket, so a slow page cannot hold up the pumps.
 * The shared state and the set of pages sit under one lock, which keeps events in the order of the
 * changes. Recordings and replays are set before Start.
 */
#include "pkg/overlays/data_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cmath>
#include <expected>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/encoding.h"
#include "pkg/base/frame_trace.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/random.h"
#include "pkg/base/task.h"
#include "pkg/base/waiter.h"
#include "pkg/channels/channels.h"
#include "pkg/live/hub.h"
#include "pkg/localserver/server.h"
#include "pkg/overlays/frame_turns.h"
#include "pkg/overlays/protocol.h"
#include "pkg/overlays/recorded_laps.h"

namespace kivo::overlays {
namespace {

// Messages one page's socket can hold. When it is full, frames are lost, while events move to the
// backlog below.
constexpr std::size_t kSendQueue = 64;
// Events and replies waiting for room on a page's send queue; a page that lets
// this fill up as well is closed, and reconnects to a fresh state.
constexpr std::ptrdiff_t kEventBacklog = 64;
// Per page, counted over the subscriptions it holds at the moment.
constexpr std::size_t kMaxSubscriptions = 64;
// The refusal in Subscribe spells this number out, so change both together.
constexpr std::size_t kMaxSubscribedChannels = 256;
// Bounds the channels of a history or lap request and the names of a constants request; the
// refusals repeat the number in words.
constexpr std::size_t kMaxRecordedChannels = 64;
// A longer history request is not refused but cut to its last 600 seconds.
constexpr double kMaxHistorySeconds = 600;
constexpr auto kWriteLimit = std::chrono::seconds(5);
constexpr auto kHeaderLimit = std::chrono::seconds(5);
// A connection that has not passed the token and origin checks by then is
// closed, so that stray ones cannot hold the slots the pages need.
constexpr auto kAuthenticateLimit = std::chrono::seconds(10);
// Recording events are held this long, so a burst reaches the pages as one event for each session
// number.
constexpr auto kRecordingBatch = std::chrono::milliseconds(250);
// Pages open at once (each costs two threads), and connections of any kind:
// the ten widgets and the settings page fit several times over.
constexpr std::size_t kMaxPages = 32;
constexpr std::size_t kMaxConnections = 64;
// A fixed bit pattern for "no value": ShowsNothingNew compares bits, so each missing value has to
// look the same.
const float kNaN = std::bit_cast<float>(std::uint32_t{0x7FC00000});

// One subscription of one page: what it wants and what it was last sent. The pump updates it with
// each frame, under the lock of the connection that owns it.
struct DataSub {
  std::vector<int> channels;  // catalogue ids; -1 for a name outside it
  // 0 means no limit on the rate.
  std::int64_t min_interval_ns = 0;
  // Empty until the first frame, which therefore goes out without waiting for the interval.
  std::optional<base::TimePoint> last_sent;
  // Raised before each frame, so the first one carries 1.
  std::uint32_t sequence = 0;
  // The last replay frame that went out, while the timeline stays the same.
  std::optional<double> replay_time;
  // Has meaning only while replay_time is set.
  std::vector<float> replay_values;
};

// One connected page. Its own thread reads requests and changes the subscriptions, the pump walks
// them, and the forwarder drains `events`. The forwarder holds a bare pointer to this object, so
// it has to be stopped before the connection goes away.
struct DataConn {
  std::shared_ptr<localserver::WebSocket> ws;
  // Replies, and events that found the socket's queue full, in order. Its
  // forwarder is the one that waits for room on the socket, so that a
  // stalled page never holds up a broadcaster.
  base::Queue<localserver::Message> events{kEventBacklog};
  // Messages taken into `events` and not yet on the socket's queue.
  std::atomic<int> backlog{0};
  base::Task forwarder;
  base::Mutex mu;
  std::map<std::uint32_t, DataSub> subs KIVO_GUARDED_BY(mu);
  // Raised before use, so ids start at 1 and are not reused after an unsubscribe.
  std::uint32_t next_sub KIVO_GUARDED_BY(mu) = 0;
  std::uint32_t first_turn KIVO_GUARDED_BY(mu) = 0;  // see OfferInTurn
};

// Accepts the address when it is http:// with host localhost or 127.0.0.1
// and at most a numeric port, and nothing else before the path.
bool IsLoopbackHttp(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(origin[i])) != kScheme[i]) return false;
  auto rest = origin.substr(kScheme.size());
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // What stands before '@' is a user name and not the host.
  if (authority.find('@') != std::string_view::npos) return false;
  auto colon = authority.find(':');
  auto host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    auto port = authority.substr(colon + 1);
    if (port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  return host == "localhost" || host == "127.0.0.1";
}

nlohmann::json TimelineJson(const Timeline& t) {
  return {{"mode", t.Mode}, {"seekable", t.Seekable}, {"sessionNum", t.SessionNum}};
}

// Gives null without a session. Going through the ordered form uses the session's own conversion;
// the copy into plain json then sorts the keys.
nlohmann::json SessionJson(const std::optional<live::Session>& session) {
  if (!session) return nullptr;
  nlohmann::ordered_json ordered = *session;
  return nlohmann::json(ordered);
}

// The description of the lap alone, for the greeting; its samples travel in a separate binary
// message. JSON has no NaN or infinity, so such a lap time becomes null.
nlohmann::json LapInfoJson(const ComparisonLap& lap) {
  return {{"id", lap.Id}, {"label", lap.Label}, {"lapTime", base::FiniteOrNull(lap.LapTime)}, {"source", lap.Source}};
}

// Turns a rate into the shortest gap between frames: 60 Hz gives 16,666,666 ns. The negated test
// also catches NaN, so zero, negative and NaN rates all mean no limit. A tiny rate such as 1e-10
// would give 1e19 ns, more than the integer can hold, hence the cap.
std::int64_t MinInterval(double max_hz) {
  if (!(max_hz > 0)) return 0;
  double ns = 1e9 / max_hz;
  constexpr double kCap = 1e18;  // ~31 years: no frame twice
  return ns >= kCap ? static_cast<std::int64_t>(kCap) : static_cast<std::int64_t>(ns);
}

std::unexpected<std::string> Refuse(std::string why) { return std::unexpected(std::move(why)); }
std::expected<std::string, std::string> Binary(std::string data) { return data; }

// The valid flags are packed 64 to a word: channel 70 is bit 6 of word 1. The range test comes
// first, so -1, the mark for an unknown name, never reaches the array.
bool FrameValid(const live::Frame& frame, int id) {
  return id >= 0 && id < channels::kNumChannels && ((frame.Valid[id / 64] >> (id % 64)) & 1);
}

// A replay frame that would change nothing on the page: the values it last
// got, at the same time (the replay paused), or again no value at all at
// another time (a part that wasn't recorded, or past the recording's end),
// where every widget shows its note whatever the time.
bool ShowsNothingNew(const DataSub& sub, double time, const std::vector<float>& values) {
  if (!sub.replay_time || values.size() != sub.replay_values.size()) return false;
  // Compared as bits, because NaN is unequal to itself and a frame with one missing channel would
  // otherwise always look new.
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  if (!std::ranges::equal(values, sub.replay_values, {}, bits, bits)) return false;
  return time == *sub.replay_time || std::ranges::all_of(values, [](float v) { return std::isnan(v); });
}

}  // namespace

// The server's state and threads behind the public class. The setters may run on another thread
// than the pumps and the pages' handlers, and they meet at mu_.
class DataServer::Core : public std::enable_shared_from_this<DataServer::Core> {
 public:
  explicit Core(Options options) : opts_(std::move(options)) {
    clock_ = opts_.Clock ? opts_.Clock : &base::RealClock();
    if (!opts_.Logger) opts_.Logger = base::NullLogger();
    // Encoded for "no layout" from the start, so that Hello has a message to send before one is
    // set.
    track_layout_msg_ = TrackLayoutEvent(std::nullopt);
  }

  Result<void> Start();
  void Stop();
  void SetReference(std::optional<ComparisonLap> lap);
  void SetSignInNeeded(bool needed);
  void SetTrackLayout(std::optional<TrackLayout> layout);

  // Read by the pumps and the handlers without a lock, so nothing here may change once Start has
  // run.
  Options opts_;
  base::Clock* clock_;
  // Made by Start; the pages have to present it when they connect.
  std::string token_;
  std::uint16_t port_ = 0;

 private:
  void HandleSocket(const std::shared_ptr<localserver::WebSocket>& ws);
  void OnRefused(const localserver::Refused& refused);
  bool CheckOrigin(std::optional<std::string_view> origin) const;
  void ReadLoop(DataConn& conn);
  void Answer(DataConn& conn, const Request& req);

  void SendJson(DataConn& conn, const nlohmann::json& value) { Enqueue(conn, false, base::DumpJson(value)); }
  // A reply from the page's own request loop: waits for room in its backlog.
  static void Enqueue(DataConn& conn, bool binary, std::string data);
  // Never waits: a page whose backlog is full is closed. False then.
  static bool Post(DataConn& conn, bool binary, std::string data);
  // How many pages were closed for falling behind.
  std::size_t BroadcastLocked(bool binary, const std::string& data) KIVO_REQUIRES(mu_);
  // For events that change no state of their own. The warning is logged after the lock is
  // released, as in the other callers of BroadcastLocked.
  void Broadcast(bool binary, const std::string& data) {
    std::size_t closed = 0;
    {
      std::lock_guard lock(mu_);
      closed = BroadcastLocked(binary, data);
    }
    ReportClosed(closed);
  }
  void ReportClosed(std::size_t closed) const;

  // The request handlers: a reply to send, or an error text.
  void Hello(DataConn& conn, const Request& req);
  std::expected<nlohmann::json, std::string> Subscribe(DataConn& conn, const Request& req);
  std::expected<std::string, std::string> History(const Request& req);
  std::expected<std::string, std::string> Lap(const Request& req);
  std::expected<nlohmann::json, std::string> Constants(const Request& req);
  std::optional<std::string> SeekReplay(const Request& req);

  void Pump(live::Subscription& sub);
  void UpdateTimeline(const live::Frame& frame, const std::optional<live::Session>& session);
  void UpdatePaused();
  live::Frame FrameToSend(const live::Frame& frame, const std::optional<live::Session>& session);
  void SendFrame(const live::Frame& frame);
  void PumpRecordings(recording::Subscription& sub);
  std::shared_ptr<ReplayControl> ReplayControlFor(const std::optional<live::Session>& session) const;
  std::optional<RecordedSession> Recorded();

  std::unique_ptr<localserver::Server> server_;
  // The pumps work on bare pointers to these two subscriptions, so they must outlive the pumps'
  // tasks.
  std::unique_ptr<live::Subscription> hub_sub_;
  std::unique_ptr<recording::Subscription> recording_sub_;
  base::Task pump_;
  base::Task recording_pump_;

  // Where both are needed, this lock is taken before a connection's `mu`, as in UpdateTimeline and
  // SendFrame; the request handlers take them one at a time. The reverse order could deadlock.
  base::Mutex mu_;
  std::set<std::shared_ptr<DataConn>> conns_ KIVO_GUARDED_BY(mu_);
  std::optional<ComparisonLap> reference_ KIVO_GUARDED_BY(mu_);
  // The encoded form of reference_, set together with it, so a page that connects later gets the
  // same bytes without encoding the lap again.
  std::optional<std::string> reference_msg_ KIVO_GUARDED_BY(mu_);
  bool sign_in_needed_ KIVO_GUARDED_BY(mu_) = false;
  bool sim_paused_ KIVO_GUARDED_BY(mu_) = false;  // as the pages were told
  // Changed only by the pump, in UpdateTimeline; request handlers copy what they need under the
  // lock.
  Timeline timeline_ KIVO_GUARDED_BY(mu_);
  std::optional<TrackLayout> track_layout_ KIVO_GUARDED_BY(mu_);
  std::string track_layout_msg_ KIVO_GUARDED_BY(mu_);
};

// Transport.

Result<void> DataServer::Core::Start() {
  // 24 random bytes, which become a token of 48 hex digits, new at each start.
  std::array<std::uint8_t, 24> random{};
  if (auto ok = base::SecureRandom(random); !ok) return std::unexpected(ok.error());
  token_ = base::HexEncode(random);

  localserver::Access access;
  access.token = token_;
  access.check_host = true;
  // Both callbacks use this object from the server's threads; Stop ends the server before the
  // object goes.
  access.origin = [this](std::optional<std::string_view> origin) { return CheckOrigin(origin); };
  access.on_refused = [this](const localserver::Refused& refused) { OnRefused(refused); };
  localserver::Router router;
  router.HandleWebSocket(
      "/ws", [this](const std::shared_ptr<localserver::WebSocket>& ws) { HandleSocket(ws); }, std::move(access));

  localserver::Options so;
  so.clock = clock_;
  so.header_timeout = kHeaderLimit;
  so.write_timeout = kWriteLimit;
  so.max_message_bytes = kMaxRequestBytes;
  so.send_queue = kSendQueue;
  so.max_websockets = kMaxPages;
  so.max_connections = kMaxConnections;
  so.authenticate_within = kAuthenticateLimit;
  so.logger = opts_.Logger;
  auto server = localserver::Server::Start(std::move(router), so);
  if (!server) return std::unexpected(server.error());
  server_ = std::move(*server);
  port_ = server_->Port();

  // Subscribed before the pump starts, so it has its queues to wait on from the first moment.
  hub_sub_ = opts_.Hub->Subscribe(16);
  {
    // Read after subscribing, so that a change in between is signalled.
    const bool paused = opts_.Hub->Paused();
    std::lock_guard lock(mu_);
    sim_paused_ = paused;
  }
  if (auto started = pump_.Start([this, sub = hub_sub_.get()](const Context&) { Pump(*sub); }); !started) {
    return started;
  }
  // Without recordings there is no second pump, and history and lap requests are answered with no
  // samples.
  if (opts_.Recordings) {
    recording_sub_ = opts_.Recordings->Subscribe();
    auto started = recording_pump_.Start([this, sub = recording_sub_.get()](const Context&) { PumpRecordings(*sub); });
    if (!started) return started;
  }
  opts_.Logger->Debug("Overlay data server listening", {{"port", static_cast<std::int64_t>(port_)}});
  return {};
}

void DataServer::Core::Stop() {
  // Makes a second call do nothing, such as the destructor's after an explicit Stop.
  if (!server_) return;
  // The pumps wake on their closed queues and never wait on a page; the
  // server then closes every page and waits for its handler.
  hub_sub_->Close();
  if (recording_sub_) recording_sub_->Close();
  server_->Stop();
  pump_.Stop();
  recording_pump_.Stop();
  // Released only now: until both pumps had stopped they were still using these.
  hub_sub_.reset();
  recording_sub_.reset();
  server_.reset();
}

// A request without an origin is refused. The pages' own origin must match exactly; loopback
// addresses pass only when development origins are allowed.
bool DataServer::Core::CheckOrigin(std::optional<std::string_view> origin) const {
  if (!origin) return false;
  if (*origin == kStageOrigin) return true;
  return opts_.AllowDevOrigins && IsLoopbackHttp(*origin);
}

void DataServer::Core::OnRefused(const localserver::Refused& refused) {
  // A wrong token is answered and never logged: the line could carry it.
  if (refused.reason == localserver::Refusal::kToken) return;
  // The origin is logged as null when the request carried none.
  opts_.Logger->Warn("Overlay data server refused a connection",
                     {{"origin", refused.origin ? base::AttrValue(*refused.origin) : base::AttrValue(nullptr)}});
}

// Runs for as long as the page is connected: it registers the page, answers its requests until the
// socket ends, then takes everything down again.
void DataServer::Core::HandleSocket(const std::shared_ptr<localserver::WebSocket>& ws) {
  auto conn = std::make_shared<DataConn>();
  conn->ws = ws;
  try {
    (void)conn->forwarder.Start([c = conn.get()](const Context&) {  // a new connection's task
      // A closed socket refuses at once, so this drains to the queue's close.
      while (auto message = c->events.Pop()) {
        // This may wait for room. The count drops only afterwards, so until then Post sees a
        // message ahead of it and queues its own behind, which keeps the order.
        c->ws->Send(std::move(*message));
        --c->backlog;
      }
    });
  } catch (const std::system_error& e) {
    opts_.Logger->Warn("Overlay data server couldn't serve a page", {{"error", std::string(e.what())}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Added once the forwarder runs, so an event that a broadcast puts in the backlog has a task
    // to drain it.
    conns_.insert(conn);
  }
  opts_.Logger->Debug("Overlay page connected");
  ReadLoop(*conn);
  {
    std::lock_guard lock(mu_);
    // First out of the set: broadcasts walk it under this lock, so afterwards none of them can
    // reach the connection.
    conns_.erase(conn);
  }
  // Closing the socket releases a forwarder that waits for room in it, and closing the queue ends
  // its loop; only then can Stop return.
  ws->Close();
  conn->events.Close();
  conn->forwarder.Stop();
  opts_.Logger->Debug("Overlay page disconnected");
}

// Counted before the push, so that Post cannot slip an event past a message about to be queued. A
// closed queue refuses the push and the count is taken back.
void DataServer::Core::Enqueue(DataConn& conn, bool binary, std::string data) {
  ++conn.backlog;
  if (!conn.events.Push(localserver::Message{binary, std::move(data)})) --conn.backlog;
}

bool DataServer::Core::Post(DataConn& conn, bool binary, std::string data) {
  localserver::Message message{binary, std::move(data)};
  // Straight onto the socket's queue while nothing waits before it, so that an
  // event keeps its place among the frames (a timeline change before the
  // frames it describes).
  if (conn.backlog == 0 && conn.ws->TrySend(message)) return true;
  ++conn.backlog;
  // The socket is full or something is already waiting: queue behind it, without blocking.
  if (conn.events.TryPush(std::move(message))) return true;
  --conn.backlog;
  // The page is already on its way out, so it is not counted as closed a second time.
  if (conn.events.Closed()) return true;
  // Backlog full too. Closing both ends the page's read loop, and HandleSocket then cleans up.
  conn.events.Close();
  conn.ws->Close();
  return false;
}

// The caller holds the lock from the change of state to the last post, so each page gets the
// events in the order of the changes.
std::size_t DataServer::Core::BroadcastLocked(bool binary, const std::string& data) {
  std::size_t closed = 0;
  for (const auto& conn : conns_)
    if (!Post(*conn, binary, data)) ++closed;
  return closed;
}

void DataServer::Core::ReportClosed(std::size_t closed) const {
  if (closed == 0) return;
  opts_.Logger->Warn("Closed overlay pages that fell behind", {{"pages", static_cast<std::int64_t>(closed)}});
}

// Encodes the lap before taking the lock, then stores it and tells the pages in one step. A lap is
// sent as one binary message, no lap as a JSON event with a null reference.
void DataServer::Core::SetReference(std::optional<ComparisonLap> lap) {
  std::optional<std::string> ref1;
  if (lap) {
    auto encoded = EncodeReference(*lap);
    if (encoded) {
      ref1 = std::move(*encoded);
    } else {
      opts_.Logger->Warn("Could not send the comparison lap", {{"error", encoded.error().message()}});
      // A lap that can't be encoded is treated as none, so that the greeting doesn't announce a
      // lap whose data never comes.
      lap.reset();
    }
  }
  std::size_t closed = 0;
  {
    std::lock_guard lock(mu_);
    reference_ = std::move(lap);
    reference_msg_ = ref1;
    closed =
        ref1 ? BroadcastLocked(true, *ref1)
             : BroadcastLocked(false, base::DumpJson(nlohmann::json{{"reference", nullptr}, {"type", "reference"}}));
  }
  ReportClosed(closed);
}

void DataServer::Core::SetSignInNeeded(bool needed) {
  std::size_t closed = 0;
  {
    std::lock_guard lock(mu_);
    // A repeated value sends nothing.
    if (needed == sign_in_needed_) return;
    sign_in_needed_ = needed;
    closed = BroadcastLocked(false, base::DumpJson(nlohmann::json{{"signInNeeded", needed}, {"type", "signInNeeded"}}));
  }
  ReportClosed(closed);
}

void DataServer::Core::SetTrackLayout(std::optional<TrackLayout> layout) {
  auto msg = TrackLayoutEvent(layout);
  std::size_t closed = 0;
  {
    std::lock_guard lock(mu_);
    // Clearing what is already clear sends nothing; a layout that is set is sent each time, even
    // if it equals the last.
    if (!layout && !track_layout_) return;
    track_layout_ = std::move(layout);
    track_layout_msg_ = msg;
    closed = BroadcastLocked(false, msg);
  }
  ReportClosed(closed);
}

// Protocol.

void DataServer::Core::ReadLoop(DataConn& conn) {
  // Ends when the socket gives no more messages. Binary messages and texts that don't decode are
  // passed over without a reply, and the connection stays open. Requests are handled one at a
  // time, so a page that doesn't take its replies stops being read once its backlog is full.
  for (;;) {
    auto message = conn.ws->Read();
    if (!message) return;
    if (message->binary) continue;
    auto req = DecodeRequest(message->data);
    if (!req) continue;
    Answer(conn, *req);
  }
}

// Runs on the page's own thread, so the replies may wait for room. Each handler returns its reply
// or an error text, which goes out under the request's id; hello is the exception and posts its
// own messages.
void DataServer::Core::Answer(DataConn& conn, const Request& req) {
  auto reply_json = [&](std::expected<nlohmann::json, std::string> r) {
    if (r) {
      SendJson(conn, *r);
    } else {
      Enqueue(conn, false, ErrorReply(req.Id, r.error()));
    }
  };
  auto reply_binary = [&](std::expected<std::string, std::string> r) {
    if (r) {
      Enqueue(conn, true, std::move(*r));
    } else {
      Enqueue(conn, false, ErrorReply(req.Id, r.error()));
    }
  };
  const nlohmann::json ok{{"id", req.Id}, {"type", "ok"}};
  if (req.Type == "hello") {
    Hello(conn, req);
  } else if (req.Type == "subscribe") {
    reply_json(Subscribe(conn, req));
  } else if (req.Type == "unsubscribe") {
    {
      std::lock_guard lock(conn.mu);
      // An id that isn't there changes nothing and is answered with "ok" as well.
      conn.subs.erase(req.Subscription);
    }
    SendJson(conn, ok);
  } else if (req.Type == "history") {
    reply_binary(History(req));
  } else if (req.Type == "lap") {
    reply_binary(Lap(req));
  } else if (req.Type == "constants") {
    reply_json(Constants(req));
  } else if (req.Type == "seekReplay") {
    auto refused = SeekReplay(req);
    if (refused) {
      Enqueue(conn, false, ErrorReply(req.Id, *refused));
    } else {
      SendJson(conn, ok);
    }
  } else {
    Enqueue(conn, false, ErrorReply(req.Id, "unknown request " + req.Type));
  }
}

// Greets a page with the whole state: the greeting, then the comparison lap if there is one, then
// the track layout. The session is read before the lock is taken.
void DataServer::Core::Hello(DataConn& conn, const Request& req) {
  auto session = SessionJson(opts_.Hub->Session());
  bool kept = true;
  {
    // Under the lock so that no broadcast lands between the greeting and the
    // state it describes; so nothing here may wait.
    std::lock_guard lock(mu_);
    // The chain stops at the first message that doesn't fit, since the page has been closed by
    // then.
    kept = Post(conn, false,
                base::DumpJson(
                    nlohmann::json{{"id", req.Id},
                                   {"type", "hello"},
                                   {"protocol", kProtocol},
                                   {"session", session},
                                   {"preferences", {{"units", "metric"}}},
                                   {"reference", reference_ ? LapInfoJson(*reference_) : nlohmann::json(nullptr)},
                                   {"signInNeeded", sign_in_needed_},
                                   {"simPaused", sim_paused_},
                                   {"timeline", TimelineJson(timeline_)}})) &&
           (!reference_msg_ || Post(conn, true, *reference_msg_)) && Post(conn, false, track_layout_msg_);
  }
  ReportClosed(kept ? 0 : 1);
}

// Validates the request, builds the subscription without a lock, then adds it; the next frame the
// pump sends may already include it.
std::expected<nlohmann::json, std::string> DataServer::Core::Subscribe(DataConn& conn, const Request& req) {
  if (req.Channels.empty() || req.Channels.size() > kMaxSubscribedChannels)
    return Refuse("subscribe to 1 to 256 channels");
  DataSub sub;
  sub.channels.reserve(req.Channels.size());
  for (const auto& name : req.Channels) {
    auto id = channels::ByName(name);
    // An unknown name keeps its place, so the values stay in the order of the request; it is sent
    // as NaN in each frame.
    sub.channels.push_back(id ? id->value : -1);
  }
  sub.min_interval_ns = MinInterval(req.MaxHz);
  std::uint32_t id = 0;
  {
    std::lock_guard lock(conn.mu);
    if (conn.subs.size() >= kMaxSubscriptions) return Refuse("too many subscriptions");
    id = ++conn.next_sub;
    conn.subs.emplace(id, std::move(sub));
  }
  return nlohmann::json{{"id", req.Id}, {"type", "subscribed"}, {"subscription", id}, {"channels", req.Channels}};
}

// Names the recorded session the pages are looking at: sim and key from the hub, the session
// number from the timeline, since a replay may show another one than the live feed. Nothing
// without recordings or a session.
std::optional<RecordedSession> DataServer::Core::Recorded() {
  std::int64_t num = 0;
  {
    std::lock_guard lock(mu_);
    num = timeline_.SessionNum;
  }
  auto session = opts_.Hub->Session();
  if (!opts_.Recordings || !session) return std::nullopt;
  return RecordedSession{session->Sim, session->SessionKey, num};
}

std::expected<std::string, std::string> DataServer::Core::History(const Request& req) {
  if (req.Channels.empty() || req.Channels.size() > kMaxRecordedChannels) return Refuse("history of 1 to 64 channels");
  if (!std::isfinite(req.From) || !std::isfinite(req.To) || req.From > req.To)
    return Refuse("history needs from <= to");
  // To 1000 from 0 becomes 400 to 1000. The header carries the start actually used, so the page
  // can tell that it was cut.
  double from = req.To - req.From > kMaxHistorySeconds ? req.To - kMaxHistorySeconds : req.From;
  nlohmann::json header{{"from", from}, {"to", req.To}};
  std::optional<recording::Samples> samples;
  if (auto rec = Recorded()) {
    auto window = opts_.Recordings->Window(rec->Sim, rec->SessionKey, rec->SessionNum, from, req.To, req.Channels);
    if (window.error) return Refuse(window.error->message());
    samples = std::move(window.value);
  }
  // Without a recording the reply is still a normal one, with no samples, and not an error.
  return Binary(EncodeHistoryReply(req.Id, std::move(header), req.Channels, samples ? &*samples : nullptr));
}

// Looks up the recorded lap around one moment. Finding none is no error: the reply then has a null
// lap and both ends at the time asked for.
std::expected<std::string, std::string> DataServer::Core::Lap(const Request& req) {
  if (req.Channels.empty() || req.Channels.size() > kMaxRecordedChannels) return Refuse("a lap of 1 to 64 channels");
  if (!std::isfinite(req.At)) return Refuse("a lap needs a time");
  nlohmann::json header{{"from", req.At}, {"to", req.At}, {"lap", nullptr}};
  std::optional<FoundLap> found;
  if (auto rec = Recorded()) {
    auto lap = LapAt(*opts_.Recordings, *rec, req.At, req.Channels);
    if (!lap) return Refuse(lap.error().message());
    found = std::move(*lap);
  }
  if (found) {
    header = {{"from", found->Start},
              {"to", found->End},
              {"lap", {{"start", found->Start}, {"end", found->End}, {"flags", found->Flags}}}};
  }
  return Binary(EncodeHistoryReply(req.Id, std::move(header), req.Channels, found ? &found->Samples : nullptr));
}

// Looks up named constants on the timeline the page sees: a replay takes them from the recording,
// the live feed from the hub's session.
std::expected<nlohmann::json, std::string> DataServer::Core::Constants(const Request& req) {
  if (req.Names.empty() || req.Names.size() > kMaxRecordedChannels) return Refuse("constants: 1 to 64 names");
  bool replay = false;
  {
    std::lock_guard lock(mu_);
    replay = timeline_.Mode == "replay";
  }
  std::map<std::string, double, std::less<>> constants;
  if (replay) {
    if (auto rec = Recorded()) {
      for (const auto& stint : opts_.Recordings->Stints(rec->Sim, rec->SessionKey, rec->SessionNum)) {
        // The first stint that has constants supplies them all; those of later stints are not
        // mixed in.
        if (stint.Constants.empty()) continue;
        constants.insert(stint.Constants.begin(), stint.Constants.end());
        break;
      }
    }
  } else if (auto session = opts_.Hub->Session(); session && session->Constants) {
    constants.insert(session->Constants->begin(), session->Constants->end());
  }
  nlohmann::json values = nlohmann::json::object();
  for (const auto& name : req.Names) {
    auto it = constants.find(name);
    // Each name asked for gets a key, null when it is unknown or its value isn't finite.
    values[name] = it != constants.end() ? base::FiniteOrNull(it->second) : nlohmann::json(nullptr);
  }
  return nlohmann::json{{"id", req.Id}, {"type", "constants"}, {"values", std::move(values)}};
}

// Returns the reason for a refusal, or nothing when the replay was moved.
std::optional<std::string> DataServer::Core::SeekReplay(const Request& req) {
  Timeline timeline;
  {
    std::lock_guard lock(mu_);
    // A copy, so that the lock isn't held while the sim is asked to move.
    timeline = timeline_;
  }
  if (timeline.Mode != "replay") return "the sim isn't showing its replay";
  // The page may have asked just before the replay changed session; its time would mean something
  // else there.
  if (req.SessionNum != timeline.SessionNum) return "the replay is showing another session";
  if (!std::isfinite(req.Time) || req.Time < 0) return "not a time in the session";
  auto control = ReplayControlFor(opts_.Hub->Session());
  if (!control) return "not supported by this sim";
  if (auto moved = control->SeekReplay(req.SessionNum, req.Time); !moved) return moved.error().message();
  opts_.Logger->Info("Moved the replay for an overlay", {{"sessionNum", req.SessionNum}, {"sessionTime", req.Time}});
  return std::nullopt;
}

// Frames, timeline and recordings.

std::shared_ptr<ReplayControl> DataServer::Core::ReplayControlFor(const std::optional<live::Session>& session) const {
  // Null unless there is a lookup, a session, and a control for its sim that can seek. The
  // timeline's seekable flag rests on this same test, so pages are offered just what SeekReplay
  // would try.
  if (!opts_.Replays || !session) return nullptr;
  auto control = opts_.Replays(session->Sim);
  if (!control || !*control || !(*control)->CanSeekReplay()) return nullptr;
  return *control;
}

// The numbers the waiter returns follow the order of the three Add calls. A wake with nothing to
// take means a closed queue, which ends the pump, or nothing yet, which sends it back to wait.
void DataServer::Core::Pump(live::Subscription& sub) {
  base::Waiter waiter(*clock_);
  waiter.Add(sub.Frames());
  waiter.Add(sub.SessionChanged());
  waiter.Add(sub.PausedChanged());
  for (;;) {
    auto ready = waiter.Wait();
    if (ready == 0) {
      auto frame = sub.Frames().TryPop();
      if (!frame) {
        if (sub.Frames().Closed()) return;
        continue;
      }
      // Read once for both steps, so the timeline and the recorded values refer to the same
      // session. The timeline goes first: pages must hear of a change before a frame that belongs
      // to it.
      auto session = opts_.Hub->Session();
      UpdateTimeline(**frame, session);
      SendFrame(FrameToSend(**frame, session));
    } else if (ready == 1) {
      if (!sub.SessionChanged().TryPop()) {
        if (sub.SessionChanged().Closed()) return;
        continue;
      }
      // The signal carries no session; the current one is fetched here, so several quick changes
      // may all send the latest.
      Broadcast(false,
                base::DumpJson(nlohmann::json{{"session", SessionJson(opts_.Hub->Session())}, {"type", "session"}}));
    } else if (ready == 2) {
      if (!sub.PausedChanged().TryPop()) {
        if (sub.PausedChanged().Closed()) return;
        continue;
      }
      UpdatePaused();
    }
  }
}

// Tells the pages when the paused state they should see changes. It depends on the hub and on the
// timeline, so it runs after a change of either.
void DataServer::Core::UpdatePaused() {
  const bool hub_paused = opts_.Hub->Paused();
  std::size_t closed = 0;
  {
    std::lock_guard lock(mu_);
    // A replay that stops is still the replay the user looks at, not a feed
    // that stalled: only the live timeline waits for the sim.
    const bool paused = hub_paused && timeline_.Mode != "replay";
    if (paused == sim_paused_) return;
    sim_paused_ = paused;
    closed = BroadcastLocked(false, base::DumpJson(nlohmann::json{{"simPaused", paused}, {"type", "simPaused"}}));
  }
  ReportClosed(closed);
}

// Derives the timeline from each frame and acts only when it differs from the last one. A live
// feed without a session counts as session number 0.
void DataServer::Core::UpdateTimeline(const live::Frame& frame, const std::optional<live::Session>& session) {
  Timeline next;
  if (frame.Replaying) {
    next = {"replay", frame.ReplaySessionNum, ReplayControlFor(session) != nullptr};
  } else {
    next = {"live", session ? session->SessionNum : 0, false};
  }
  std::size_t closed = 0;
  {
    std::lock_guard lock(mu_);
    if (next == timeline_) return;
    timeline_ = next;
    // The pages start over on a new timeline and get its first frame.
    for (const auto& conn : conns_) {
      std::lock_guard conn_lock(conn->mu);
      for (auto& [id, sub] : conn->subs) sub.replay_time.reset();
    }
    closed =
        BroadcastLocked(false, base::DumpJson(nlohmann::json{{"timeline", TimelineJson(next)}, {"type", "timeline"}}));
  }
  ReportClosed(closed);
  // Called after the lock is released, because it takes the same one. Entering a replay while the
  // hub is paused turns the pause off for the pages, and leaving it may turn it on again.
  UpdatePaused();
}

// A live frame passes through as it is. For a replay a new frame is built: time, session number
// and the hide flag from the sim, and the channel values from what was recorded at that replay
// time.
live::Frame DataServer::Core::FrameToSend(const live::Frame& frame, const std::optional<live::Session>& session) {
  if (!frame.Replaying) return frame;
  live::Frame out;
  out.SessionTime = frame.ReplayTime;
  out.Replaying = true;
  out.ReplayTime = frame.ReplayTime;
  out.ReplaySessionNum = frame.ReplaySessionNum;
  out.HideOverlays = frame.HideOverlays;
  // With no source of samples the frame goes out without a valid channel, so pages still follow
  // the time.
  if (!opts_.Recordings || !session) return out;
  // Built once, in catalogue order, so that the position of a sample below is also its channel id.
  static const std::vector<std::string> kAll = [] {
    std::vector<std::string> names;
    for (const auto& ch : channels::Catalogue()) names.emplace_back(ch.Name);
    return names;
  }();
  auto sample =
      opts_.Recordings->SampleAt(session->Sim, session->SessionKey, frame.ReplaySessionNum, frame.ReplayTime, kAll);
  if (!sample) return out;
  for (std::size_t i = 0; i < sample->Values.size() && i < channels::kNumChannels; ++i) {
    // A NaN sample is left unset, so the channel counts as not valid instead of holding a number.
    if (std::isnan(sample->Values[i])) continue;
    out.Set(channels::ID{static_cast<int>(i)}, static_cast<float>(sample->Values[i]));
  }
  return out;
}

// Offers one frame to each subscription of each page, at its own rate and with its own channels.
// Nothing here waits, since the lock is held throughout and the setters and greetings need it.
void DataServer::Core::SendFrame(const live::Frame& frame) {
  auto now = clock_->Now();
  std::vector<float> values;
  std::lock_guard lock(mu_);
  for (const auto& conn : conns_) {
    std::lock_guard conn_lock(conn->mu);
    OfferInTurn(conn->subs, conn->first_turn, [&](std::uint32_t id, DataSub& sub) {
      values.clear();
      for (int ch : sub.channels) values.push_back(FrameValid(frame, ch) ? frame.Values[ch] : kNaN);
      if (frame.Replaying && ShowsNothingNew(sub, frame.SessionTime, values)) return true;
      // At 10 Hz the interval is 100 ms: a frame 99 ms after the last is passed over, one at 100
      // ms goes out.
      if (sub.min_interval_ns > 0 && sub.last_sent &&
          now - *sub.last_sent < std::chrono::nanoseconds(sub.min_interval_ns))
        return true;
      sub.last_sent = now;
      // Counted before the send, so a frame refused for want of room leaves a gap in the numbers.
      ++sub.sequence;
      // A full queue loses this frame instead of stalling the pump, and false reports that to
      // OfferInTurn.
      if (!conn->ws->TrySend(localserver::Message{true, EncodeFrame(id, sub.sequence, frame.SessionTime, values)}))
        return false;
      if (frame.Replaying) {
        // Noted only once the queue has taken the frame, so a refused one isn't held for shown and
        // a paused replay is offered again.
        sub.replay_time = frame.SessionTime;
        sub.replay_values = values;
      } else {
        // Live frames end the comparison, so the first frame of the next replay counts as new.
        sub.replay_time.reset();
      }
      return true;
    });
  }
  base::trace::Hop("sent", frame.SessionTime);
}

// Collects the session numbers that got new recordings and tells the pages at fixed steps of 250
// ms. Ten events for one session within a step become one message, because `waiting` is a set.
void DataServer::Core::PumpRecordings(recording::Subscription& sub) {
  base::Waiter waiter(*clock_);
  waiter.Add(sub.Events());
  std::set<std::int64_t> waiting;
  auto due = clock_->Now() + kRecordingBatch;
  for (;;) {
    auto ready = waiter.WaitUntil(due);
    if (ready == base::Waiter::kTimedOut) {
      // Moves on from the last due time and not from now, so a steady stream of events cannot put
      // the sending off.
      due += kRecordingBatch;
      if (waiting.empty()) continue;
      for (auto num : waiting)
        Broadcast(false, base::DumpJson(nlohmann::json{{"sessionNum", num}, {"type", "recording"}}));
      waiting.clear();
      continue;
    }
    auto event = sub.Events().TryPop();
    if (!event) {
      if (sub.Events().Closed()) return;
      continue;
    }
    auto session = opts_.Hub->Session();
    // Pages show the hub's current session, so recordings of another sim or session are left out.
    if (session && session->Sim == event->Stint.Sim && session->SessionKey == event->Stint.SessionKey)
      waiting.insert(event->Stint.SessionNum);
  }
}

// The public face.

DataServer::DataServer(Options options) : core_(std::make_shared<Core>(std::move(options))) {}
// Ends the threads and the server first, as they use the core until then.
DataServer::~DataServer() { Stop(); }
// Call before Start, which looks at the recordings once to decide on the second pump. The same
// order holds for UseReplays.
void DataServer::UseRecordings(std::shared_ptr<recording::Store> store) { core_->opts_.Recordings = std::move(store); }
void DataServer::UseReplays(ReplayLookup replays) { core_->opts_.Replays = std::move(replays); }
Result<void> DataServer::Start() { return core_->Start(); }
void DataServer::Stop() { core_->Stop(); }
// 0 until Start has opened the server.
std::uint16_t DataServer::Port() const { return core_->port_; }
// Empty until Start has made one.
std::string DataServer::Token() const { return core_->token_; }
void DataServer::SetReference(std::optional<ComparisonLap> lap) { core_->SetReference(std::move(lap)); }
void DataServer::SetSignInNeeded(bool needed) { core_->SetSignInNeeded(needed); }
void DataServer::SetTrackLayout(std::optional<TrackLayout> layout) { core_->SetTrackLayout(std::move(layout)); }

}  // namespace kivo::overlays
