/*
 * Serves the application's pages from a local HTTP server in place of a window and runs its UI
 * work on the thread that calls Run. Start binds the methods, claims the single instance, then
 * starts the server and the ping, all before the application is handed out. Requests pass Refuse
 * and go on to a bound call, an event stream or the asset handler, while other threads reach the
 * UI thread through a queue that Run drains. One mutex covers the queue, windows and streams, and
 * is released before callbacks run or streams are written.
 */
#include "webview/headless.h"

#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/random.h"
#include "pkg/base/task.h"
#include "webview/core.h"
#include "webview/runtime_script.h"

namespace kivo::webview {

namespace {

using localserver::Request;
using localserver::Responder;
using localserver::Response;

constexpr std::string_view kNoClipboard = "the clipboard is the browser page's: the page runtime writes it";
constexpr std::string_view kCallPath = "/kivo/call";
constexpr std::string_view kEventsPath = "/kivo/events";
// Keeps idle event streams from looking dead to proxies and finds gone peers.
constexpr auto kPing = std::chrono::seconds(15);
// A connection that has carried no call or event stream by then is closed,
// so that stray ones cannot hold the slots the page needs.
constexpr auto kShowTokenWithin = std::chrono::seconds(10);

// Collects the differences over the whole length instead of stopping at the first, so the time
// taken does not tell how many leading characters were right.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Browsers that say where a request comes from: only our own pages and the
// user's own typing may reach any path (other loopback ports are "same-site").
bool FromElsewhere(const Request& request) {
  // A request without this header is not counted as foreign; Refuse still checks its Host and, if
  // present, its Origin.
  auto site = request.Header("sec-fetch-site");
  return site && *site != "same-origin" && *site != "none";
}

Response Forbidden() { return Response::Text(403, "forbidden\n"); }

// No other page may frame ours and click for the user.
Response Unframed(Response response) {
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  return response;
}

class HeadlessApp final : public App {
 public:
  explicit HeadlessApp(AppOptions options)
      : options_(std::move(options)),
        logger_(options_.logger ? options_.logger : base::NullLogger()),
        token_(base::RandomHex(32)) {}

  ~HeadlessApp() override {
    // Also runs when Start failed, in which case the server may not exist. After a finished Run
    // both have been stopped already, so Stop has to bear a second call.
    ping_.Stop();
    if (server_) server_->Stop();
  }

  Result<void> Start() {
    for (const Service& service : options_.services) {
      if (auto added = bridge_.Add(service); !added) return added;
    }
    // Added after the program's services: one of those that took a framework method's name makes
    // this Add, and with it Start, fail.
    if (auto added = bridge_.Add(RuntimeService(*this)); !added) return added;
    // The program's own callback runs later, on the UI thread: it can't say what it did.
    auto instance = StartSingleInstance(options_, [this](SecondInstanceData data) {
      // Reached only with single_instance set, so the optional may be read unchecked. The task
      // gets its own copy of the callback and the data, as it may wait in the queue until Run
      // starts.
      auto callback = options_.single_instance->on_second_instance;
      if (callback) Dispatch([callback, data = std::move(data)] { callback(data); });
      return HandOver::kUnanswered;
    });
    if (!instance) return Fail(std::move(instance.error()));
    instance_ = std::move(*instance);
    localserver::Router router;
    router.HandleOther(
        [this](Request request, Responder responder) { Serve(std::move(request), std::move(responder)); });
    localserver::Options server_options;
    server_options.authenticate_within = kShowTokenWithin;
    server_options.logger = logger_;
    auto server = localserver::Server::Start(std::move(router), server_options);
    if (!server) return Fail(Wrap(std::move(server.error()), "start the window server"));
    server_ = std::move(*server);
    host_ = server_->Address();
    origin_ = "http://" + host_;
    // A line starting with a colon is a comment in an event stream, so the ping moves bytes
    // without raising an event in the page.
    return ping_.Start([this](const Context& ctx) {
      while (!ctx.WaitFor(kPing)) Broadcast(":\n\n");
    });
  }

  Window& NewWindow(WindowOptions options) override {
    std::lock_guard lock(mu_);
    std::uint32_t id = next_window_++;
    auto window = std::make_unique<WindowModel>(id, [this](std::uint32_t gone) {
      std::lock_guard gone_lock(mu_);
      open_.erase(gone);
    });
    Window& ref = *window;
    windows_.push_back(std::move(window));
    open_[id] = options.url;
    // The first window with an address decides what Run prints: after "/a" and then "/b" it stays
    // "/a".
    if (start_url_.empty()) start_url_ = options.url;
    return ref;
  }

  bool HasWindow(std::uint32_t id) const override {
    std::lock_guard lock(mu_);
    return open_.contains(id);
  }

  Tray& NewTray() override {
    std::lock_guard lock(mu_);
    trays_.push_back(std::make_unique<TrayModel>());
    return *trays_.back();
  }

  void OnStarted(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    started_.push_back(std::move(handler));
  }

  Result<void> Run() override {
    std::vector<std::function<void()>> started;
    std::string url;
    {
      std::lock_guard lock(mu_);
      ui_thread_ = std::this_thread::get_id();
      // Taken out under the lock but called without it, so that a handler may use methods that
      // lock, such as NewWindow.
      started.swap(started_);
      url = start_url_.empty() ? "/" : start_url_;
    }
    // The token goes into the fragment, which browsers leave out of the request. The page has to
    // pick it up there and send it back in the token header.
    std::fprintf(stderr, "main window: %s%s#%s=%s\n", origin_.c_str(), url.c_str(), std::string(kTokenKey).c_str(),
                 token_.c_str());
    std::fflush(stderr);
    for (auto& handler : started) handler();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        queue_cv_.wait(lock, [&] { return destroyed_ || !queue_.empty(); });
        if (queue_.empty()) break;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
    ping_.Stop();
    server_->Stop();
    return {};
  }

  void DestroySync() override {
    // Waiting here on the UI thread would block the very thread that has to run the queued task.
    if (OnUiThread()) return Destroy();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!Post([this, done] {
          Destroy();
          done->set_value();
        })) {
      return;
    }
    finished.wait();
  }

  void Dispatch(std::function<void()> fn) override { Post(std::move(fn)); }

  void Emit(std::string_view event, const nlohmann::ordered_json& args) override {
    // Arguments that are not an array are replaced by an empty one.
    nlohmann::ordered_json message = {{"event", event},
                                      {"args", args.is_array() ? args : nlohmann::ordered_json::array()}};
    // A blank line ends an event, so the JSON has to stay on one line.
    Broadcast("data: " + base::DumpJson(message) + "\n\n");
  }

  // The clipboard is the browser's: the page runtime writes it there.
  Result<void> SetClipboardText(std::string) override { return Fail(std::string(kNoClipboard)); }
  Result<std::string> ClipboardText() const override { return Fail(std::string(kNoClipboard)); }

  Result<std::string> OpenFile(const OpenFileOptions&) override { return Fail("no file dialog without a display"); }

  Result<void> OpenURL(std::string_view url) override {
    if (auto checked = CheckWebURL(url); !checked) return checked;
    if (!options_.open_url) return Fail("no browser to open the address in");
    return options_.open_url(url);
  }

 private:
  bool OnUiThread() {
    std::lock_guard lock(mu_);
    // Before Run the optional is empty and equals no thread id, so no thread counts as the UI
    // thread yet.
    return ui_thread_ == std::this_thread::get_id();
  }

  bool Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // Dispatch ignores this answer: work handed over after the end is dropped silently.
    if (destroyed_) return false;
    queue_.push_back(std::move(fn));
    queue_cv_.notify_one();
    return true;
  }

  // On the UI thread: the shutdown hook, then the end of Run.
  void Destroy() {
    {
      std::lock_guard lock(mu_);
      // A shutdown hook that calls DestroySync itself comes back here and returns, instead of
      // running the hook again.
      if (destroying_) return;
      destroying_ = true;
    }
    if (options_.on_shutdown) options_.on_shutdown();
    // Run leaves its loop only on an empty queue, so the flag and the clearing share one lock: no
    // task can be posted in between.
    std::lock_guard lock(mu_);
    destroyed_ = true;
    queue_.clear();
    queue_cv_.notify_all();
  }

  void Broadcast(const std::string& bytes) {
    // Written to from a copy, because the abandon handler takes the same mutex and a slow stream
    // should not hold up the rest. A stream may have been abandoned by the time its turn comes.
    std::vector<Responder> streams;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, stream] : streams_) streams.push_back(stream);
    }
    for (auto& stream : streams) stream.Append(bytes);
  }

  // Calls and events carry the token in a header no browser sends for
  // another origin's page (and which needs a preflight from one); the pages,
  // the runtime and the assets hold nothing secret.
  bool Refuse(const Request& request) {
    // A foreign page whose own host name resolves to this address would still send that name here,
    // so the match must be exact.
    if (request.Header("host").value_or("") != host_) return true;
    auto origin = request.Header("origin");
    if (origin && *origin != origin_) return true;
    if (FromElsewhere(request)) return true;
    // Browsers send Origin with a POST, but may leave it out of a same-origin GET, so only calls
    // must have it.
    if (request.path == kCallPath && !origin) return true;
    // Pages and assets need no token: a browser loading the first page cannot add the header.
    if (request.path != kCallPath && request.path != kEventsPath) return false;
    return !SameSecret(request.Header(kTokenHeader).value_or(""), token_);
  }

  void Serve(Request request, Responder responder) {
    if (Refuse(request)) {
      logger_->Warn("Refused a window request", {{"method", request.method}, {"path", request.path}});
      return responder.Send(Forbidden());
    }
    // Lifts the kShowTokenWithin limit from the connection, so it must come after Refuse has
    // compared the token. Connections that fetch only pages or assets stay under the limit.
    if (request.path == kCallPath || request.path == kEventsPath) responder.Authenticated();
    if (request.path == kCallPath) return Call(std::move(request), responder);
    if (request.path == kEventsPath) return Subscribe(request, responder);
    // Other methods on this path fall through to the asset handler.
    if (request.path == kRuntimePath && (request.method == "GET" || request.method == "HEAD")) {
      Response script = Response::Text(200, std::string(RuntimeScript()));
      script.headers = {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}};
      return responder.Send(std::move(script));
    }
    if (!options_.assets) return responder.Send(Response::Text(404, "404 page not found\n"));
    responder.Send(Unframed(options_.assets(request)));
  }

  void Call(Request request, Responder responder) {
    if (request.method != "POST") return responder.Send(Response::Text(405, "405 method not allowed\n"));
    // A method may take long, so it runs as a task of its own. The responder is copied, not moved,
    // because the refusal below still needs it when no task could start.
    bool started = calls_.Start([this, body = std::move(request.body), responder](const Context&) mutable {
      // A failed method is answered with status 200 as well; the page has to look for "error" in
      // the body.
      Response answer = Response::Text(200, bridge_.Call(body));
      answer.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
      responder.Send(std::move(answer));
    });
    if (!started) responder.Send(Response::Text(503, R"({"error":"too many calls at once"})"));
  }

  void Subscribe(const Request& request, Responder& responder) {
    if (request.method != "GET") return responder.Send(Response::Text(405, "405 method not allowed\n"));
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_stream_++;
      streams_.emplace(id, responder);
    }
    // Set after the entry exists: the other way round, a stream abandoned at once would find
    // nothing to erase and leave a dead entry behind.
    responder.OnAbandon([this, id] {
      std::lock_guard lock(mu_);
      streams_.erase(id);
    });
    Response head = Response::Text(200, ":\n\n");
    head.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}};
    responder.SendStream(std::move(head));
  }

  AppOptions options_;
  std::shared_ptr<base::Logger> logger_;
  const std::string token_;
  Bridge bridge_;
  std::unique_ptr<SingleInstance> instance_;
  std::string host_, origin_;

  // Guards the fields from queue_ to next_stream_; those above are filled by the constructor or
  // Start.
  mutable base::Mutex mu_;
  base::CondVar queue_cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<std::thread::id> ui_thread_;
  // Set when shutdown begins, destroyed_ when the hook has returned; in between, Post still
  // accepts work.
  bool destroying_ = false;
  bool destroyed_ = false;
  std::vector<std::function<void()>> started_;
  // Keeps closed windows too, so references from NewWindow stay valid; open_ holds the ids that
  // are not closed.
  std::vector<std::unique_ptr<WindowModel>> windows_;
  std::map<std::uint32_t, std::string> open_;
  std::uint32_t next_window_ = 1;
  std::string start_url_;
  std::vector<std::unique_ptr<TrayModel>> trays_;
  std::map<std::uint64_t, Responder> streams_;
  std::uint64_t next_stream_ = 1;

  // Last: calls and the ping end before what they use.
  base::TaskGroup calls_{kMaxCalls};
  base::Task ping_;
  std::unique_ptr<localserver::Server> server_;
};

}  // namespace

Result<std::unique_ptr<App>> NewHeadlessApp(AppOptions options) {
  // Made on the heap before Start, which gives `this` to callbacks: the object must not move
  // afterwards.
  auto app = std::make_unique<HeadlessApp>(std::move(options));
  if (auto started = app->Start(); !started) return Fail(std::move(started.error()));
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace kivo::webview
