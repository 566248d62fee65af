/*
 * Lets a test play the part of the page and the engine while the client code under test runs as it
 * would with a real one. The free functions in fake post a task to the engine's UI thread through
 * OnUi or WithBrowser and wait for its result, so what each Browser holds is read there. What
 * belongs to the whole runtime, such as settings, processes and requests, sits in one Fake object
 * behind a mutex and is read from the calling thread. FakeEngine fills that object as it starts,
 * stops and creates browsers, and leaves the rest to LoopEngine.
 */
#include "cef/fake/fake.h"

#include <future>
#include <map>
#include <thread>

#include "cef/engine/browser.h"
#include "cef/engine/loop_engine.h"
#include "cef/engine/page_router.h"
#include "cef/engine/queue_loop.h"
#include "pkg/base/mutex.h"

namespace cef {
namespace {

// What the fake recorded, and what the next start and sub-process do.
struct Fake {
  // Guards every other field. Release it before waiting for the UI thread, because tasks there
  // take it too.
  kivo::base::Mutex mu;
  bool running = false;
  // Exit code for one failing start. FakeEngine::Start empties it as it reads it, so the start
  // after that goes ahead.
  std::optional<int> failInit;
  int subProcessResult = 0;
  std::optional<CefSettings> settings;
  // Held until Stop so that OpenBrowser can hand it to each new browser.
  CefRefPtr<CefApp> app;
  std::vector<internal::ProcessRecord> processes;
  int webkitInits = 0;
  std::vector<fake::BrowserRequest> requests;
};
Fake& F() {
  static Fake f;
  return f;
}

// Declared here because OnUi needs the engine before FakeEngine is defined.
internal::LoopEngine& Engine();

// Runs fn on the UI thread and waits for it.
template <class R>
R OnUi(std::function<R()> fn, R fallback) {
  // The task shares ownership of the promise, so a task that runs after the wait below has given
  // up still sets a live object.
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> result = promise->get_future();
  // PostUi refuses work when the engine isn't running; the caller then gets the fallback at once
  // instead of waiting 30 seconds.
  if (!Engine().PostUi([promise, fn] { promise->set_value(fn()); })) return fallback;
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fallback;
  return result.get();
}

using internal::PageContext;

// Serves as either onSuccess or onFailure of one query, as the success flag says. It appends to
// the browser's answers through plain pointers, so the vector and the id slot must outlive it.
class Recorder final : public CefV8Handler {
 public:
  Recorder(std::vector<fake::Answer>* answers, int* query, bool success)
      : answers_(answers), query_(query), success_(success) {}
  bool Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList& args, CefRefPtr<CefV8Value>&,
               CefString&) override {
    fake::Answer a;
    // Read when the answer comes, not when the recorder is made: the id is known only after
    // kivoQuery has returned.
    a.query = *query_;
    a.success = success_;
    if (success_ && !args.empty()) a.text = args[0]->GetStringValue();
    // A failure carries a code and a message. With fewer than two arguments the answer is still
    // recorded, with code 0 and no message.
    if (!success_ && args.size() >= 2) {
      a.code = args[0]->GetIntValue();
      a.message = args[1]->GetStringValue();
    }
    answers_->push_back(a);
    return true;
  }

 private:
  std::vector<fake::Answer>* answers_;
  int* query_;
  bool success_;
  IMPLEMENT_REFCOUNTING(Recorder);
};

// A browser on the engines' shared base whose view is the test's: it draws
// each move at once, records what the host asked of it, and its page is
// driven by the test (loads, queries, paints).
class Browser final : public internal::Browser {
 public:
  Browser(internal::LoopEngine& engine, int id, CefRefPtr<CefClient> client, const CefWindowInfo& info,
          CefRefPtr<CefApp> app)
      : internal::Browser(engine, id, client, info, {}) {
    app_ = app;
  }

  // CefBrowserHost: recorded, then run as every engine runs them.
  void CloseBrowser(bool forceClose) override {
    // Counted in a posted task, not in place, so that fake::Calls, which flushes first, finds it
    // done.
    Post(this, [](Browser& b) { ++b.calls.closeRequests; });
    internal::Browser::CloseBrowser(forceClose);
  }
  void WasResized() override {
    Post(this, [](Browser& b) { ++b.calls.resized; });
    internal::Browser::WasResized();
  }
  void WasHidden(bool hidden) override {
    Post(this, [hidden](Browser& b) { b.calls.hidden.push_back(hidden); });
    internal::Browser::WasHidden(hidden);
  }
  void Reload() override {
    Post(this, [](Browser& b) { ++b.calls.reloads; });
    internal::Browser::Reload();
  }

  // The fake's own, on the UI thread.
  void Create(const std::string& url) {
    // Set before anything can refuse the page, so the address is there even if Opened returns
    // false and no load follows.
    url_ = url;
    Resize();
    if (Opened()) Load(url);
  }
  bool Load(const std::string& url) {
    // A closed browser is turned away before AllowNavigation is called. False means the current
    // document stays.
    if (closed_ || !AllowNavigation(url, false, false)) return false;
    NewDocument(url);
    return true;
  }
  // Asks the client afresh on each call; without a render handler the result is an empty
  // rectangle.
  CefRect ViewRect() {
    CefRect r;
    if (auto render = client_->GetRenderHandler()) render->GetViewRect(this, r);
    return r;
  }
  // Calls the page's kivoQuery as a script would, with an object holding the request and both
  // callbacks. It returns the query's id, or 0 when there is no script context or no such
  // function.
  int Query(const std::string& request, bool persistent) {
    PageContext* context = router_.Context();
    if (!context) return 0;
    CefRefPtr<CefV8Value> fn = context->GetGlobal()->GetValue("kivoQuery");
    if (!fn->IsFunction()) return 0;
    auto slot = std::make_shared<int>(0);
    // Keeps the slot alive as long as the browser: the recorders hold only its address, and a
    // persistent query can answer long after this call.
    slots_.push_back(slot);
    CefRefPtr<CefV8Value> o = CefV8Value::CreateObject();
    o->SetValue("request", CefV8Value::CreateString(request));
    o->SetValue("persistent", CefV8Value::CreateBool(persistent));
    o->SetValue("onSuccess", CefV8Value::CreateFunction("onSuccess", new Recorder(&answers, slot.get(), true)));
    o->SetValue("onFailure", CefV8Value::CreateFunction("onFailure", new Recorder(&answers, slot.get(), false)));
    // If this returns the integer 7, the slot becomes 7 and later answers carry query 7. A null or
    // non-integer result leaves 0.
    CefRefPtr<CefV8Value> id = fn->ExecuteFunction(nullptr, {o});
    *slot = id && id->IsInt() ? id->GetIntValue() : 0;
    return *slot;
  }
  void Cancel(int query) {
    PageContext* context = router_.Context();
    if (!context) return;
    CefRefPtr<CefV8Value> fn = context->GetGlobal()->GetValue("kivoQueryCancel");
    if (fn->IsFunction()) fn->ExecuteFunction(nullptr, {CefV8Value::CreateInt(query)});
  }
  bool HasFunction(const std::string& name) {
    PageContext* context = router_.Context();
    return context && context->GetGlobal()->GetValue(name)->IsFunction();
  }
  // The url field of calls is never written as the page moves; it is filled in on the copy from
  // url_.
  fake::HostCalls Calls() const {
    fake::HostCalls out = calls;
    out.url = url_;
    return out;
  }

  fake::HostCalls calls;
  std::vector<fake::Answer> answers;

 private:
  void LoadPage(const std::string& url) override { Load(url); }
  void DestroyView() override {}
  void RunInPage(const std::string&) override {}
  void SizeView(int, int) override {}
  void PlaceView(const CefRect&) override {}
  void MoveView(const CefRect&, int move) override { area_.Drawn(move); }
  void ShowView() override {}
  // The pointer comes relative to the view and is recorded with the area's origin added: 5,6 in an
  // area at 10,20 becomes 15,26. A press and a release both count as clicks, told apart by the
  // last flag; any other kind is a move or a leave.
  void SendPointer(const Pointer& p) override {
    const CefMouseEvent event{p.x + area_.rect().x, p.y + area_.rect().y, p.modifiers};
    const bool click = p.kind == Pointer::Kind::kPress || p.kind == Pointer::Kind::kRelease;
    calls.mouse.push_back({click, event, p.kind == Pointer::Kind::kLeave, p.kind == Pointer::Kind::kRelease});
  }
  void RendererStarted(const internal::ProcessRecord& record) override {
    std::lock_guard lock(F().mu);
    F().processes.push_back(record);
    // Counted only when the application has a render-process handler, so this can be lower than
    // the number of renderer records.
    if (app_ && app_->GetRenderProcessHandler()) ++F().webkitInits;
  }

  std::vector<std::shared_ptr<int>> slots_;
  IMPLEMENT_REFCOUNTING(Browser);
};

// Keeps the client's answer to a permission prompt. It starts as a denial, so a handler that takes
// the prompt but hasn't answered when it returns counts as refusing.
class PromptCallback final : public CefPermissionPromptCallback {
 public:
  void Continue(cef_permission_request_result_t r) override { result = r; }
  cef_permission_request_result_t result = CEF_PERMISSION_RESULT_DENY;
  IMPLEMENT_REFCOUNTING(PromptCallback);
};

// The engines' shared frame on a loop of the fake's own: a queue its thread
// waits on. It starts again after each stop.
class FakeEngine final : public internal::LoopEngine {
 public:
  FakeEngine() : LoopEngine(true) {}

  bool Start(const CefSettings& settings, CefRefPtr<CefApp> app, int& exitCode) override {
    {
      Fake& f = F();
      std::lock_guard lock(f.mu);
      // A scripted failure returns before anything is recorded, so settings and processes stay as
      // they were.
      if (f.failInit) {
        exitCode = *std::exchange(f.failInit, std::nullopt);
        return false;
      }
      f.settings = settings;
      f.app = app;
      f.processes.push_back(internal::StartProcess("", app));
      f.processes.push_back(internal::StartProcess("gpu-process", app));
      f.processes.push_back(internal::StartProcess("utility", app));
    }
    // Called with the mutex released, since work on the UI thread such as OpenBrowser takes it.
    const bool started = LoopEngine::Start(settings, app, exitCode);
    std::lock_guard lock(F().mu);
    F().running = started;
    return started;
  }

  void Stop() override {
    // Runs first and without the mutex, so tasks that still need the application can finish before
    // it is dropped.
    LoopEngine::Stop();
    std::lock_guard lock(F().mu);
    F().running = false;
    F().app = nullptr;
  }

  bool CreateBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client, const std::string& url,
                     const CefBrowserSettings& settings) override {
    {
      // Recorded before the engine decides, so Requests also lists browsers that were then
      // refused.
      std::lock_guard lock(F().mu);
      F().requests.push_back({info, settings, url});
    }
    return LoopEngine::CreateBrowser(info, client, url, settings);
  }

  int RunSubProcess(const std::string& type, CefRefPtr<CefApp> app) override {
    // The callback runs before the mutex is taken. Other process types, or a missing application,
    // go straight to the scripted result.
    if (type == "renderer" && app)
      if (auto r = app->GetRenderProcessHandler()) r->OnWebKitInitialized();
    std::lock_guard lock(F().mu);
    return F().subProcessResult;
  }

 private:
  bool Prepare(const CefSettings&, CefRefPtr<CefApp>) override { return true; }
  bool SetUp(CefRefPtr<CefApp>) override {
    // The same loop object serves each start, so it must be made ready again after the last quit.
    loop_.Reset();
    return true;
  }
  void TearDown() override {}
  void RunLoop() override {
    loop_.Run([this] { Drain(); });
  }
  void QuitLoop() override { loop_.Quit(); }
  void Wake() override { loop_.Wake(); }
  void OpenBrowser(int id, CefRefPtr<CefClient> client, const CefWindowInfo& info, const std::string& url) override {
    CefRefPtr<CefApp> app;
    {
      std::lock_guard lock(F().mu);
      app = F().app;
    }
    CefRefPtr<Browser> b(new Browser(*this, id, client, info, app));
    // Kept before Create, so the browser can already be found by its id when its first load calls
    // the client.
    Keep(b);
    b->Create(url);
  }

  internal::QueueLoop loop_;
};

FakeEngine& TheEngine() {
  static FakeEngine engine;
  return engine;
}

internal::LoopEngine& Engine() { return TheEngine(); }

// Call on the UI thread, where the browser map changes. The cast holds because OpenBrowser keeps
// only this Browser type.
CefRefPtr<Browser> Find(int id) {
  const auto& browsers = Engine().browsers();
  auto it = browsers.find(id);
  return it == browsers.end() ? nullptr : static_cast<Browser*>(it->second.get());
}

// Looks the browser up inside the task and holds a reference while fn runs, so fn may close it.
// The fallback stands for an unknown id, a stopped engine and a timeout alike.
template <class R>
R WithBrowser(int id, R fallback, std::function<R(Browser&)> fn) {
  return OnUi<R>(
      [id, fallback, fn]() -> R {
        CefRefPtr<Browser> b = Find(id);
        return b ? fn(*b) : fallback;
      },
      fallback);
}

}  // namespace

namespace internal {
Engine& GetEngine() { return TheEngine(); }
}  // namespace internal

CefString CefRuntimeLibraryPath() { return "libcef.so"; }
CefString CefEngineVersion() { return "the fake renderer"; }

namespace fake {

// Leaves running and app alone, as those follow Start and Stop.
void Reset() {
  Fake& f = F();
  std::lock_guard lock(f.mu);
  f.failInit.reset();
  f.subProcessResult = 0;
  f.settings.reset();
  f.processes.clear();
  f.webkitInits = 0;
  f.requests.clear();
}

void FailInitialize(int exitCode) {
  std::lock_guard lock(F().mu);
  F().failInit = exitCode;
}

void SetSubProcessResult(int result) {
  std::lock_guard lock(F().mu);
  F().subProcessResult = result;
}

bool Running() {
  std::lock_guard lock(F().mu);
  return F().running;
}

// Empty until a start gets past the scripted failure.
std::optional<CefSettings> Settings() {
  std::lock_guard lock(F().mu);
  return F().settings;
}

std::vector<internal::ProcessRecord> Processes() {
  // Must come before the lock: RendererStarted takes the same mutex on the UI thread, and Flush
  // waits for that thread.
  Flush();
  std::lock_guard lock(F().mu);
  return F().processes;
}

int WebKitInitializations() {
  Flush();
  std::lock_guard lock(F().mu);
  return F().webkitInits;
}

// Needs no Flush, because CreateBrowser records the request before it returns.
std::vector<BrowserRequest> Requests() {
  std::lock_guard lock(F().mu);
  return F().requests;
}

std::vector<int> Browsers() {
  return OnUi<std::vector<int>>(
      [] {
        std::vector<int> ids;
        for (const auto& [id, b] : Engine().browsers()) ids.push_back(id);
        return ids;
      },
      {});
}

// Each round queues an empty task and waits for it, so what was queued earlier has run. If task A
// posts B, B posts C and C posts D, round one covers A and round four covers D.
void Flush() {
  // Tasks posted by tasks run too: repeat until a round posts nothing new.
  for (int i = 0; i < 4; ++i) OnUi<bool>([] { return true; }, false);
}

HostCalls Calls(int browser) {
  Flush();
  return WithBrowser<HostCalls>(browser, {}, [](Browser& b) { return b.Calls(); });
}

CefRect ViewRect(int browser) {
  return WithBrowser<CefRect>(browser, {}, [](Browser& b) { return b.ViewRect(); });
}

// Reports the whole image as one changed rectangle. The size of bgra isn't checked: it needs four
// bytes a pixel, so 16 for a 2 by 2 image.
void Paint(int browser, int width, int height, const std::vector<std::uint8_t>& bgra, bool popup) {
  WithBrowser<bool>(browser, false, [&](Browser& b) {
    if (auto r = b.client()->GetRenderHandler())
      r->OnPaint(&b, popup ? PET_POPUP : PET_VIEW, {{0, 0, width, height}}, bgra.data(), width, height);
    return true;
  });
}

void AcceleratedPaint(int browser, void* handle, int width, int height, bool popup) {
  WithBrowser<bool>(browser, false, [&](Browser& b) {
    if (auto r = b.client()->GetRenderHandler())
      r->OnAcceleratedPaint(&b, popup ? PET_POPUP : PET_VIEW, {{0, 0, width, height}}, {handle, width, height});
    return true;
  });
}

bool Console(int browser, cef_log_severity_t level, const std::string& message, const std::string& source, int line) {
  return WithBrowser<bool>(browser, false, [&](Browser& b) {
    auto d = b.client()->GetDisplayHandler();
    return d && d->OnConsoleMessage(&b, level, message, source, line);
  });
}

bool Navigate(int browser, const std::string& url) {
  return WithBrowser<bool>(browser, false, [&](Browser& b) { return b.Load(url); });
}

// Fetches through the client's request handling without calling Browser::Load. The fallback is
// marked failed, so a missing browser looks like a missing handler.
Response Load(int browser, const std::string& url) {
  Response none;
  none.failed = true;
  return WithBrowser<Response>(browser, none, [&](Browser& b) {
    Response out;
    internal::Resolved r = internal::ResolveRequest(b.client(), &b, &b, url);
    out.blocked = r.blocked;
    if (!r.handler) {
      out.failed = true;
      return out;
    }
    out.status = r.handler->GetStatus();
    out.statusText = r.handler->GetStatusText();
    out.mimeType = r.handler->GetMimeType();
    out.headers = r.handler->GetHeaderMap();
    char chunk[4096];
    // Reads until the handler gives 0 bytes. A body of 10000 bytes from a handler that fills each
    // chunk comes as 4096, 4096 and 1808.
    for (std::size_t n; (n = r.handler->ReadBody(chunk, sizeof chunk)) > 0;) out.body.append(chunk, n);
    return out;
  });
}

bool Permission(int browser, const std::string& origin, std::uint32_t permissions) {
  return WithBrowser<bool>(browser, false, [&](Browser& b) {
    auto p = b.client()->GetPermissionHandler();
    CefRefPtr<PromptCallback> cb(new PromptCallback());
    // No handler, or a prompt the handler doesn't take, gives the same false as a denial.
    if (!p || !p->OnShowPermissionPrompt(&b, 1, origin, permissions, cb)) return false;
    return cb->result == CEF_PERMISSION_RESULT_ACCEPT;
  });
}

bool Cursor(int browser, CefCursorHandle cursor) {
  return WithBrowser<bool>(browser, false, [&](Browser& b) {
    auto d = b.client()->GetDisplayHandler();
    return d && d->OnCursorChange(&b, cursor);
  });
}

// Without a life-span handler nothing prevents the popup, so the answer is false.
bool Popup(int browser, const std::string& url) {
  return WithBrowser<bool>(browser, false, [&](Browser& b) {
    auto l = b.client()->GetLifeSpanHandler();
    return l && l->OnBeforePopup(&b, &b, url, "", CEF_WOD_NEW_POPUP, true);
  });
}

bool OpenFromTab(int browser, const std::string& url) {
  return WithBrowser<bool>(browser, false, [&](Browser& b) {
    auto r = b.client()->GetRequestHandler();
    return r && r->OnOpenURLFromTab(&b, &b, url, CEF_WOD_NEW_FOREGROUND_TAB, true);
  });
}

void Crash(int browser, cef_termination_status_t status, int code, const std::string& text) {
  WithBrowser<bool>(browser, false, [&](Browser& b) {
    b.Terminated(status, code, text);
    return true;
  });
  // Lets the tasks that the termination posted run before the test looks at the outcome.
  Flush();
}

int Query(int browser, const std::string& request, bool persistent) {
  const int id = WithBrowser<int>(browser, 0, [&](Browser& b) { return b.Query(request, persistent); });
  // Answers that arrive in posted tasks are recorded by the time the id is returned.
  Flush();
  return id;
}

void CancelQuery(int browser, int query) {
  WithBrowser<bool>(browser, false, [&](Browser& b) {
    b.Cancel(query);
    return true;
  });
  Flush();
}

// Returns a copy in order of arrival and clears nothing, so a persistent query can appear several
// times under one id.
std::vector<Answer> Answers(int browser) {
  Flush();
  return WithBrowser<std::vector<Answer>>(browser, {}, [](Browser& b) { return b.answers; });
}

bool HasWindowFunction(int browser, const std::string& name) {
  return WithBrowser<bool>(browser, false, [&](Browser& b) { return b.HasFunction(name); });
}

}  // namespace fake
}  // namespace cef
