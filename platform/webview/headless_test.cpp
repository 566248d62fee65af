// The headless backend: hostile requests on raw sockets, then a real page in
// headless Chromium calling bound methods and receiving events.
#include "webview/headless.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/testing/child_process.h"
#include "pkg/base/testing/loopback_client.h"
#include "pkg/localserver/testing/other_user.h"
#include "webview/runtime_script.h"

namespace kivo::webview {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Given in full to each read and each wait on the peer: RunPeer may spend 120 s on the output and
// another 120 s on the exit status.
constexpr std::chrono::seconds kPeerRun{120};

// Runs `fn` with standard error going to a pipe; returns the first line written.
std::string FirstStderrLine(const std::function<void()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // Text buffered earlier goes to the old standard error, so the pipe gets only what is written
  // while `fn` runs.
  std::fflush(stderr);
  // Descriptor 2 belongs to the whole process, so output from other threads is caught too; SetUp
  // needs that, as Run works on a thread of its own.
  int saved = ::dup(2);
  ::dup2(fds[1], 2);
  // Nothing reads the pipe until `fn` returns, so what it writes must fit in the pipe's buffer or
  // the writer blocks.
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  // Descriptor 2 is restored and the pipe's write end closed by now, so the read loop meets the
  // end of the data even if no newline was written.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  return line;
}

// One request on a fresh connection; the whole answer, or the head of an
// event stream (which stays open).
std::string Exchange(std::uint16_t port, const std::string& request) {
  // Each exchange is one request: the server closes after its answer.
  std::string closing = request;
  // The header goes in right after the request line, ahead of Host, so `request` must hold at
  // least one line end.
  closing.insert(closing.find("\r\n") + 2, "Connection: close\r\n");
  base::testing::LoopbackClient client(port);
  if (!client.Send(closing)) return "";
  std::string answer = client.ReadAnswer(true);
  // An event stream stays open while the program runs, so reading on to its close would block
  // here.
  if (answer.find("text/event-stream") != std::string::npos) return answer;
  return answer + client.Read(base::testing::kMaxReply);
}

// An empty answer, as after a failed send, gives an empty status line, which matches no expected
// status.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string Body(const std::string& answer) {
  // Headers end at the first blank line, four bytes long, hence at + 4; an answer without one
  // counts as having no body.
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Each test gets its own App, running on a second thread. The callbacks given to the App capture
// the fixture, so the program has to be stopped in TearDown, before the fields they use are
// destroyed.
class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions options;
    options.name = "test";
    options.backend = Backend::kHeadless;
    options.assets = [](const localserver::Request& request) {
      // 4 << 20 is 4,194,304 bytes, the long answer that the test with another user's connections
      // asks for and leaves unread.
      if (request.path == "/big") return localserver::Response::Text(200, std::string(4 << 20, 'x'));
      localserver::Response page = localserver::Response::Text(
          200, "<!doctype html><title>page " + request.path + "</title><script src=\"/kivo/runtime.js\"></script>");
      page.headers = {{"Content-Type", "text/html"}};
      return page;
    };
    // Records the address in place of opening it. The lock is needed because the program calls
    // this while the test runs on its own thread.
    options.open_url = [this](std::string_view url) -> Result<void> {
      std::lock_guard lock(mu_);
      opened_.emplace_back(url);
      return {};
    };
    options.on_shutdown = [this] { shutdown_ran_ = true; };
    options.services.push_back(TestService());
    auto app = App::New(std::move(options));
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    WindowOptions window;
    window.url = "/home";
    // The window is made before Run, and its /home is the path expected in the printed address.
    app_->NewWindow(window);
    std::promise<void> running;
    line_ = FirstStderrLine([&] {
      // The callback is registered before the thread starts, so the start cannot be missed.
      // Waiting for it keeps standard error redirected until then, so the address must be printed
      // before OnStarted's callbacks run.
      app_->OnStarted([&] { running.set_value(); });
      ui_ = std::thread([this] { ASSERT_TRUE(app_->Run()); });
      ASSERT_EQ(running.get_future().wait_for(30s), std::future_status::ready);
    });
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(line_, m, std::regex(R"(main window: (http://127\.0\.0\.1:(\d+)/\S*token=([0-9a-f]+)\S*))")))
        << line_;
    address_ = m[1];
    port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
    token_ = m[3];
  }

  void TearDown() override {
    // The program is stopped first because the join waits for Run to return. TearDown also runs
    // when SetUp failed halfway, so both the App and the thread may be absent.
    if (app_) app_->DestroySync();
    if (ui_.joinable()) ui_.join();
    EXPECT_TRUE(shutdown_ran_);
  }

  Service TestService() {
    return {
        {"test.Service.Echo",
         [](const Json& args) -> Result<nlohmann::ordered_json> {
           // The count is checked before at() is used. An argument of the wrong type makes get()
           // throw instead, and the page is expected to see that as an error too.
           if (args.size() != 2) return Fail("Echo takes 2 arguments");
           return nlohmann::ordered_json{args.at(0).get<std::string>(), args.at(1).get<int>()};
         }},
        {"test.Service.Fail", [](const Json&) -> Result<nlohmann::ordered_json> { return Fail("refused on purpose"); }},
        {"test.Service.Emit",
         [this](const Json& args) -> Result<nlohmann::ordered_json> {
           // The array becomes the callback's argument list: an argument of 1 reaches the page's
           // listener as callback(1, "tock").
           app_->Emit("tick", nlohmann::ordered_json::array({args.at(0), "tock"}));
           return nullptr;
         }},
        {"test.Service.Mark",
         [this](const Json&) -> Result<nlohmann::ordered_json> {
           // Counts the calls that really ran, which the status of an answer alone would not
           // prove.
           ++marks_;
           return nullptr;
         }},
        {"test.Service.Clipboard",
         [this](const Json&) -> Result<nlohmann::ordered_json> {
           auto text = app_->ClipboardText();
           if (!text) return Fail(text.error());
           return *text;
         }},
    };
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The page peer in headless Chromium, given 120 s.
  base::testing::ChildProcess Peer(std::string_view mode) const {
    // The peer's arguments are, in order, the source directory, the printed address with its
    // token, and the mode.
    return base::testing::ChildProcess({"node", KIVO_SOURCE_DIR "/platform/webview/testing/page_peer.cjs",
                                        KIVO_SOURCE_DIR, address_, std::string(mode)});
  }

  std::string RunPeer(std::string_view mode) const {
    auto peer = Peer(mode);
    auto out = peer.ReadAll(kPeerRun);
    if (!out) return "the peer did not end within 120 s";
    auto status = peer.Wait(kPeerRun);
    // The added words make the output invalid JSON, so a failed peer fails the caller's parse
    // check, which prints the whole output.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) *out += " (the peer failed)";
    return *out;
  }

  std::unique_ptr<App> app_;
  std::thread ui_;
  std::string line_, address_, token_;
  std::uint16_t port_ = 0;
  base::Mutex mu_;
  std::vector<std::string> opened_;
  std::atomic<bool> shutdown_ran_ = false;
  std::atomic<int> marks_ = 0;
};

TEST_F(HeadlessTest, CallsAndEventsNeedTheTokenHeaderAndNothingComesFromElsewhere) {
  // The method is named by its number, and args is left out because Mark ignores its arguments.
  std::string call = R"({"id":)" + std::to_string(MethodId("test.Service.Mark")) + "}";
  // `extra` is a run of complete header lines, each with its own line end, since Content-Length
  // follows it directly.
  auto post = [&](std::string host, std::string extra) {
    return "POST /kivo/call HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
           "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
  };
  auto get = [&](std::string target, std::string host, std::string extra) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
  };
  std::string token = std::string(kTokenHeader) + ": " + token_ + "\r\n";
  // The token itself is right here and only its place is wrong, so a refusal shows that a cookie
  // does not count.
  std::string cookie = "Cookie: kivo-" + std::to_string(port_) + "=" + token_ + "\r\n";
  std::string own = "Origin: http://" + Host() + "\r\n";
  // Another port of the same host is the same site but a different origin, so same-site must not
  // pass as the program's own page.
  std::string elsewhere = "Sec-Fetch-Site: same-site\r\n";
  // The query case inserts its text at offset 15, the length of "POST /kivo/call", which makes the
  // target /kivo/call?token= followed by the token.
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"call with the token as a cookie", post(Host(), cookie + own), "HTTP/1.1 403 Forbidden"},
      {"call with the token in the query", post(Host(), own).replace(15, 0, "?token=" + token_),
       "HTTP/1.1 403 Forbidden"},
      {"call with a wrong token", post(Host(), std::string(kTokenHeader) + ": 00\r\n" + own), "HTTP/1.1 403 Forbidden"},
      {"call without an origin", post(Host(), token), "HTTP/1.1 403 Forbidden"},
      {"call from a foreign origin", post(Host(), token + "Origin: http://127.0.0.1:1\r\n"), "HTTP/1.1 403 Forbidden"},
      {"call from another site", post(Host(), token + own + elsewhere), "HTTP/1.1 403 Forbidden"},
      {"call to a rebound host name", post("evil.example:" + std::to_string(port_), token + own),
       "HTTP/1.1 403 Forbidden"},
      {"preflight from a foreign origin",
       "OPTIONS /kivo/call HTTP/1.1\r\nHost: " + Host() +
           "\r\nOrigin: http://127.0.0.1:1\r\nAccess-Control-Request-Method: POST\r\n"
           "Access-Control-Request-Headers: x-kivo-token\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"events without the token", get("/kivo/events", Host(), cookie), "HTTP/1.1 403 Forbidden"},
      {"events from a foreign origin", get("/kivo/events", Host(), token + "Origin: null\r\n"),
       "HTTP/1.1 403 Forbidden"},
      {"page loaded by another site", get("/home", Host(), elsewhere), "HTTP/1.1 403 Forbidden"},
      {"page on a rebound host name", get("/home", "evil.example:" + std::to_string(port_), ""),
       "HTTP/1.1 403 Forbidden"},
      {"page typed by the user", get("/home", Host(), "Sec-Fetch-Site: none\r\n"), "HTTP/1.1 200 OK"},
      {"runtime script", get(std::string(kRuntimePath), Host(), ""), "HTTP/1.1 200 OK"},
      {"events", get("/kivo/events", Host(), token), "HTTP/1.1 200 OK"},
  };
  // Accepted answers are searched for the token and for Set-Cookie as well, not just the refusals.
  for (const auto& c : cases) {
    std::string answer = Exchange(port_, c.request);
    EXPECT_EQ(StatusLine(answer), c.status) << c.name << "\n" << answer;
    EXPECT_EQ(answer.find(token_), std::string::npos) << c.name;
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << c.name;
  }
  EXPECT_EQ(marks_, 0) << "no refused call ran";
  std::string page = Exchange(port_, get("/home", Host(), ""));
  EXPECT_NE(page.find("X-Frame-Options: DENY\r\n"), std::string::npos) << page;
  // The same call with the token header, its own origin and a same-origin mark succeeds, so the
  // refusals above were not caused by a malformed request.
  EXPECT_EQ(Body(Exchange(port_, post(Host(), token + own + "Sec-Fetch-Site: same-origin\r\n"))), R"({"result":null})");
  EXPECT_EQ(marks_, 1);
  EXPECT_NE(line_.find("/home#token=" + token_), std::string::npos) << "the token is in the fragment\n" << line_;
}

// Another user holding more connections than the window server's cap, each
// busy with a long answer it never reads: they are closed unserved and every
// one of the page's calls is answered meanwhile.
TEST_F(HeadlessTest, AnotherUsersConnectionsLeaveThePageItsCalls) {
  ASSERT_EQ(::geteuid(), 0U) << "this test connects as another user, which needs root";
  std::string request = "GET /big HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
  localserver::testing::OtherUserConnections other(AF_INET, port_, 160, request);
  ASSERT_EQ(other.Opened(), 160) << "the child could not connect as uid " << localserver::testing::kOtherUid;
  std::string call = R"({"id":)" + std::to_string(MethodId("test.Service.Mark")) + "}";
  std::string post = "POST /kivo/call HTTP/1.1\r\nHost: " + Host() + "\r\n" + std::string(kTokenHeader) + ": " +
                     token_ + "\r\nOrigin: http://" + Host() + "\r\nContent-Length: " + std::to_string(call.size()) +
                     "\r\n\r\n" + call;
  // Every call uses a fresh connection, so each one has to be accepted anew while the other user's
  // 160 are being dealt with.
  for (int i = 0; i < 39; ++i) EXPECT_EQ(Body(Exchange(port_, post)), R"({"result":null})") << "call " << i;
  EXPECT_EQ(marks_, 39);
  EXPECT_EQ(other.ClosedByServer(), 160);
}

// What the page runtime's calls, events and clipboard do in Chromium, and
// what a page of another origin in the same browser gets of the program.
TEST_F(HeadlessTest, APageInChromiumCallsMethodsAndReceivesEvents) {
  std::string out = RunPeer("calls");
  auto parsed = base::ParseJson(out);
  ASSERT_TRUE(parsed && parsed->is_object()) << out;
  // A mutable copy, because operator[] with an unknown key is undefined on a const object, while
  // here it yields null.
  Json seen = *parsed;
  ASSERT_FALSE(seen.contains("error")) << out;
  EXPECT_EQ(seen["path"], "/home") << out;
  EXPECT_EQ(seen["hash"], "") << "the runtime takes the token out of the address";
  EXPECT_EQ(seen["title"], "page /home");
  Json s = seen["steps"];
  EXPECT_EQ(s["frozen"], true);
  EXPECT_EQ(s["kept"], true);
  EXPECT_EQ(s["cookie"], "");
  EXPECT_EQ(s["echo"]["value"], Json::array({"hi", 2}));
  EXPECT_EQ(s["fail"]["error"], "refused on purpose");
  EXPECT_EQ(s["unknown"]["error"], "no bound method with id 12345");
  EXPECT_TRUE(s["wrongType"].contains("error")) << s["wrongType"];
  EXPECT_EQ(s["wrongCount"]["error"], "Echo takes 2 arguments");
  // The outer array lists the callback's runs and the inner one the arguments of a run: one run,
  // with 1 and "tock".
  EXPECT_EQ(s["events"], Json::array({Json::array({1, "tock"})})) << "an unsubscribed callback hears nothing more";
  EXPECT_EQ(s["copy"]["value"], nullptr) << s["copy"];
  EXPECT_EQ(s["clipboard"]["value"], "copied text") << "the copy reached the browser's clipboard";
  EXPECT_TRUE(s["serverClipboard"].contains("error")) << "the program has no clipboard of its own to claim";
  EXPECT_EQ(s["openFileUrl"]["error"], "only http and https addresses can be opened");
  EXPECT_EQ(s["openWeb"]["value"], nullptr);
  EXPECT_TRUE(s["dialog"].contains("error"));
  EXPECT_EQ(seen["afterNavigation"]["value"], Json::array({"again", 3})) << "the tab keeps the token";

  Json foreign = seen["foreign"];
  // An opaque response hides its status and body from the foreign page, so marks_ is what shows
  // whether the call ran.
  EXPECT_EQ(foreign["simple"]["type"], "opaque") << foreign;
  EXPECT_EQ(foreign["withHeader"]["error"], "TypeError") << "the preflight is refused";
  EXPECT_EQ(foreign["events"]["type"], "opaque") << foreign;
  EXPECT_EQ(marks_, 1) << "only the program's own page ran the call";
  std::lock_guard lock(mu_);
  // The refused file address is absent too: it was turned down before reaching open_url.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.invalid/page"});
}

TEST_F(HeadlessTest, APageShowsThatItsProgramHasGone) {
  auto peer = Peer("gone");
  ASSERT_TRUE(peer.started());
  const std::string line = peer.ReadLine(kPeerRun).value_or("(nothing)");
  // Stopping has to wait for the peer's first line, so that the page is there to see its program
  // end. TearDown calls DestroySync again, so a second call must be harmless.
  app_->DestroySync();
  const std::string out = peer.ReadAll(kPeerRun).value_or("(no end to its output)");
  auto status = peer.Wait(kPeerRun);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
  // Checked only after the peer has ended, so that a failure can show all of its output.
  ASSERT_EQ(line, "ready") << out;
  auto parsed = base::ParseJson(out);
  ASSERT_TRUE(parsed && parsed->is_object()) << out;
  EXPECT_EQ((*parsed)["refused"], "refused") << "a page opened without the token is told so" << out;
  EXPECT_EQ((*parsed)["closed"], "closed") << out;
}

TEST_F(HeadlessTest, WindowsHideRestoreAndCloseThroughTheirHook) {
  WindowOptions second;
  second.url = "/x";
  Window& window = app_->NewWindow(second);
  bool allow = false;
  // The hook hides the window and refuses to close it until `allow` is set. It may call Hide
  // because Close runs it without holding the window's lock.
  window.OnClosing([&] {
    if (!allow) window.Hide();
    return allow;
  });
  window.Maximise();
  window.Restore();
  EXPECT_EQ(window.State(), WindowState::kNormal);
  window.Close();
  EXPECT_TRUE(app_->HasWindow(window.Id()));
  EXPECT_EQ(window.State(), WindowState::kHidden);
  window.Restore();
  window.Focus();
  EXPECT_EQ(window.State(), WindowState::kHidden) << "restoring does not show a hidden window";
  EXPECT_FALSE(window.Focused());
  window.Show();
  // Hide remembered kNormal, as Restore had already undone Maximise, and Show brings that state
  // back.
  EXPECT_EQ(window.State(), WindowState::kNormal);
  allow = true;
  window.Close();
  EXPECT_FALSE(app_->HasWindow(window.Id()));
  // Closing a closed window does nothing, and the test relies on the reference staying usable
  // after the App has dropped the window.
  window.Close();

  Tray& tray = app_->NewTray();
  int opened = 0;
  // Activate runs the action on the calling thread before it returns, so `opened` needs no lock.
  tray.SetMenu({{"Open", [&] { ++opened; }}});
  EXPECT_TRUE(tray.Activate("Open"));
  EXPECT_FALSE(tray.Activate("Quit"));
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace kivo::webview
