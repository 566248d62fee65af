// The window backend under its own Xvfb: a page loaded from the program's
// scheme calls bound methods through the runtime and hears events; closing
// asks the hook; the app ends on DestroySync from another thread.
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/base/mutex.h"
#include "webview/app.h"
#include "win32/testing/xvfb.h"

namespace kivo::webview {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Drives the test from the page. fnv is 32-bit FNV-1a over the UTF-8 bytes and turns a method's
// name into its id; Math.imul and >>> 0 keep it an unsigned 32-bit number. settle turns a rejected
// promise into data, so one failed call does not stop the script. The ping handler is set before
// the first report is sent, because the test emits ping as soon as that report arrives.
constexpr std::string_view kPage = R"html(<!doctype html><title>window page</title>
<script src="/kivo/runtime.js"></script>
<script>
const fnv = (text) => {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) { h ^= b; h = Math.imul(h, 0x01000193) >>> 0; }
  return h;
};
const settle = (p) => p.then((value) => ({ value }), (err) => ({ error: err.message }));
(async () => {
  const r = { frozen: Object.isFrozen(window.kivo), path: location.pathname };
  r.echo = await settle(kivo.call(fnv('test.Service.Echo'), ['hi']));
  r.fail = await settle(kivo.call(fnv('test.Service.Fail'), []));
  r.unknown = await settle(kivo.call(7, []));
  r.openFileUrl = await settle(kivo.openURL('file:///etc/passwd'));
  kivo.on('ping', (n) => kivo.call(fnv('test.Service.Report'), [{ event: n }]));
  await kivo.call(fnv('test.Service.Report'), [r]);
})();
</script>)html";

class Reports {
 public:
  void Add(Json report) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(report));
    cv_.notify_all();
  }
  std::optional<Json> Wait(std::size_t n) {
    std::unique_lock lock(mu_);
    // Wait(0) needs one report, Wait(1) two. The time limit gives an empty result instead of a
    // hang, so the driver still reaches DestroySync.
    if (!cv_.wait_for(lock, 60s, [&] { return reports_.size() > n; })) return std::nullopt;
    return reports_[n];
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Json> reports_;
};

TEST(WindowBackendTest, APageCallsMethodsHearsEventsAndTheAppEnds) {
  // An X server of the test's own, ended with the test.
  win32::testing::Xvfb x;
  std::string error;
  ASSERT_TRUE(x.Start(error, 1280, 1024)) << error;
  ::unsetenv("WAYLAND_DISPLAY");
  Reports reports;
  bool shut_down = false;
  AppOptions options;
  options.backend = Backend::kWindow;
  options.assets = [](const localserver::Request& request) {
    // Only "/start" redirects; other paths get the page, so a reported path of "/home" shows that
    // the redirect was taken.
    if (request.path == "/start") {
      localserver::Response moved;
      moved.status = 302;
      moved.headers = {{"Location", "/home"}};
      return moved;
    }
    localserver::Response page = localserver::Response::Text(200, std::string(kPage));
    page.headers = {{"Content-Type", "text/html"}};
    return page;
  };
  options.on_shutdown = [&] { shut_down = true; };
  options.services.push_back({
      {"test.Service.Echo", [](const Json& args) -> Result<nlohmann::ordered_json> { return args.at(0); }},
      {"test.Service.Fail", [](const Json&) -> Result<nlohmann::ordered_json> { return Fail("refused on purpose"); }},
      {"test.Service.Report",
       [&](const Json& args) -> Result<nlohmann::ordered_json> {
         reports.Add(args.at(0));
         return nullptr;
       }},
  });
  auto made = App::New(std::move(options));
  ASSERT_TRUE(made) << made.error().message();
  App& app = **made;
  WindowOptions window_options;
  window_options.url = "/start";
  Window& window = app.NewWindow(window_options);
  // The hook reads allow at each Close, so the driver can turn a refusal into consent.
  bool allow = false;
  window.OnClosing([&] { return allow; });

  std::optional<Json> first, second;
  bool kept_open = false, closed = false;
  // Run holds the main thread in the GTK loop, so the steps go on a second thread. It records
  // results and asserts nothing: a fatal assertion would leave it before DestroySync, and Run
  // would not return.
  std::thread driver([&] {
    first = reports.Wait(0);
    app.Emit("ping", nlohmann::ordered_json::array({5}));
    second = reports.Wait(1);
    window.Close();
    kept_open = app.HasWindow(window.Id());
    allow = true;
    window.Close();
    // Already true when Close returns, as the id goes at once and only the widget's destruction is
    // posted.
    closed = !app.HasWindow(window.Id());
    app.DestroySync();
  });
  ASSERT_TRUE(app.Run());
  // Joined before the results are read, so they need no lock.
  driver.join();
  made->reset();

  ASSERT_TRUE(first) << "the page did not report";
  Json r = *first;
  EXPECT_EQ(r["frozen"], true);
  EXPECT_EQ(r["path"], "/home") << "a redirect of the asset handler is followed";
  EXPECT_EQ(r["echo"]["value"], "hi");
  EXPECT_EQ(r["fail"]["error"], "refused on purpose");
  EXPECT_EQ(r["unknown"]["error"], "no bound method with id 7");
  EXPECT_EQ(r["openFileUrl"]["error"], "only http and https addresses can be opened");
  ASSERT_TRUE(second) << "the event did not arrive";
  EXPECT_EQ((*second)["event"], 5);
  EXPECT_TRUE(kept_open) << "the hook keeps the window";
  EXPECT_TRUE(closed);
  EXPECT_TRUE(shut_down);
}

}  // namespace
}  // namespace kivo::webview
