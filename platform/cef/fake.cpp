/*
 * Plays a browser engine inside the process: one thread runs queued tasks, and each browser object
 * is browser, host and frame at once, with the application's render-process handler called in
 * place of a renderer process. Starting the engine brings up the thread; creating a browser starts
 * its renderer and loads its URL there. Host calls post tasks that record what was asked, and the
 * functions in `fake` read those records back or drive a browser, waiting for the UI thread where
 * they need a result. Tasks run with the lock released, so they may post more.
 */
#include "cef/fake.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "cef/page_router.h"

namespace cef {
namespace {

class Browser;

// The state of the one engine, shared by its callers and the UI thread. `mu` and `cv` serve the
// task queue and the two flags that decide whether it takes work.
struct Fake {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::thread ui;
  std::thread::id uiId;
  bool running = false;
  bool stopping = false;
  // The exit code the next start fails with. That start takes it, so the one after goes through.
  std::optional<int> failInit;
  int subProcessResult = 0;
  std::optional<CefSettings> settings;
  CefRefPtr<CefApp> app;
  std::vector<internal::ProcessRecord> processes;
  int webkitInits = 0;
  std::vector<fake::BrowserRequest> requests;
  std::map<int, CefRefPtr<Browser>> browsers;  // UI thread only
  // Both counters are raised before use, so numbers start at 1. Reset leaves them running on, so a
  // number does not come back after a later start.
  int nextId = 0;
  int nextContext = 0;
};
Fake& F() {
  static Fake f;
  return f;
}

// Queues a task for the UI thread. False means the engine is not running or is stopping, and the
// task is dropped without being run.
bool Post(std::function<void()> fn) {
  Fake& f = F();
  std::lock_guard lock(f.mu);
  if (!f.running || f.stopping) return false;
  f.tasks.push_back(std::move(fn));
  f.cv.notify_one();
  return true;
}

// Runs fn on the UI thread and waits for it.
template <class R>
R OnUi(std::function<R()> fn, R fallback) {
  // Shared with the task, because a wait that times out leaves the task queued, and it still needs
  // a promise to set when it runs.
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> result = promise->get_future();
  if (!Post([promise, fn] { promise->set_value(fn()); })) return fallback;
  // Never call this on the UI thread: the task would sit behind the one that waits for it, so the
  // wait would last the full 30 seconds and give the fallback.
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fallback;
  return result.get();
}

using internal::PageContext;

// The onSuccess or onFailure of a query made by Browser::Query; it appends what it is given to
// that browser's answers. The query's id is read through a pointer at the time of the answer,
// because it is not known until the query function has returned; an answer given during that call
// is recorded under 0. Both pointers lead to memory the browser owns, so it must outlive the
// recorder's calls.
class Recorder final : public CefV8Handler {
 public:
  Recorder(std::vector<fake::Answer>* answers, int* query, bool success)
      : answers_(answers), query_(query), success_(success) {}
  bool Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList& args, CefRefPtr<CefV8Value>&,
               CefString&) override {
    fake::Answer a;
    a.query = *query_;
    a.success = success_;
    if (success_ && !args.empty()) a.text = args[0]->GetStringValue();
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

// A browser with its host and its one frame; the renderer is this object's
// script context and the application object's render-process handler.
class Browser final : public CefBrowser, public CefBrowserHost, public CefFrame {
 public:
  Browser(int id, CefRefPtr<CefClient> client, std::string url) : id_(id), client_(client) { calls.url = url; }

  // CefBrowser
  CefRefPtr<CefBrowserHost> GetHost() override { return this; }
  int GetIdentifier() override { return id_; }
  CefRefPtr<CefFrame> GetMainFrame() override { return this; }
  void Reload() override {
    // The task holds a reference of its own, so the browser lives until the task has run even if
    // it leaves the map before that. The other host calls do the same.
    CefRefPtr<Browser> self(this);
    Post([self] {
      ++self->calls.reloads;
      // After a crash there is no renderer, and Load makes no script context without one.
      if (!self->renderer_) self->StartRenderer();
      self->Load(self->calls.url);
    });
  }
  // CefBrowserHost
  CefRefPtr<CefBrowser> GetBrowser() override { return this; }
  // Each request is counted when its task runs, also for a browser that is closed by then, where
  // Close itself does nothing more.
  void CloseBrowser(bool) override {
    CefRefPtr<Browser> self(this);
    Post([self] {
      ++self->calls.closeRequests;
      self->Close();
    });
  }
  void WasResized() override {
    CefRefPtr<Browser> self(this);
    Post([self] {
      ++self->calls.resized;
      // Asks the client for its view rectangle as a resize would; the call is what matters, and
      // its result is dropped.
      self->ViewRect();
    });
  }
  void WasHidden(bool hidden) override {
    CefRefPtr<Browser> self(this);
    Post([self, hidden] { self->calls.hidden.push_back(hidden); });
  }
  void SendMouseMoveEvent(const CefMouseEvent& e, bool leave) override {
    CefRefPtr<Browser> self(this);
    Post([self, e, leave] { self->calls.mouse.push_back({false, e, leave, false}); });
  }
  void SendMouseClickEvent(const CefMouseEvent& e, cef_mouse_button_type_t, bool up, int) override {
    CefRefPtr<Browser> self(this);
    Post([self, e, up] { self->calls.mouse.push_back({true, e, false, up}); });
  }
  // CefFrame
  CefString GetURL() override { return calls.url; }
  bool IsMain() override { return true; }
  void SendProcessMessage(cef_process_id_t target, CefRefPtr<CefProcessMessage> message) override {
    CefRefPtr<Browser> self(this);
    // The generation at the time of sending. A crash raises it, so a message sent at generation 0
    // finds 1 when its task runs and is dropped, even if a reload has started a new renderer by
    // then. Messages to the browser side are not bound to it.
    const int generation = generation_;
    Post([self, target, message, generation] {
      if (target == PID_BROWSER) {
        if (self->client_ && !self->closed_) self->client_->OnProcessMessageReceived(self, self, PID_RENDERER, message);
      } else if (self->renderer_ && self->generation_ == generation) {
        self->renderer_->OnProcessMessageReceived(self, self, PID_BROWSER, message);
      }
    });
  }

  // The fake's own, on the UI thread.
  void Created() {
    StartRenderer();
    if (auto life = client_->GetLifeSpanHandler()) life->OnAfterCreated(this);
    Load(calls.url);
  }
  // False when the browser is closed or the client's request handler stops the navigation. That
  // check comes before the old context is released, so a refused load leaves the shown document
  // and its URL as they were.
  bool Load(const std::string& url) {
    if (closed_) return false;
    if (auto rh = client_->GetRequestHandler())
      if (rh->OnBeforeBrowse(this, this, internal::NewRequest(url), false, false)) return false;
    ReleaseContext(true);
    calls.url = url;
    if (renderer_) {
      context_ = new PageContext(this, ++F().nextContext);
      renderer_->OnContextCreated(this, this, context_);
    }
    return true;
  }
  // The context is released while the renderer's handler is still there to be told, and
  // OnBeforeClose runs while the client is still held. `closed_` is set before that callback, so a
  // close or load made from within it does nothing. The caller must hold a reference, as the erase
  // may drop the last one while members are still in use.
  void Close() {
    if (closed_) return;
    ReleaseContext(true);
    closed_ = true;
    if (auto life = client_->GetLifeSpanHandler()) life->OnBeforeClose(this);
    F().browsers.erase(id_);
    client_ = nullptr;
    renderer_ = nullptr;
  }
  // A dead renderer cannot be told that its context goes, so only the client hears of the crash.
  // The browser stays in the map, and a reload can bring it back.
  void Crash(cef_termination_status_t status, int code, const std::string& text) {
    ReleaseContext(false);
    renderer_ = nullptr;
    ++generation_;
    if (auto rh = client_->GetRequestHandler()) rh->OnRenderProcessTerminated(this, status, code, text);
  }
  CefRect ViewRect() {
    CefRect r;
    if (auto render = client_->GetRenderHandler()) render->GetViewRect(this, r);
    return r;
  }
  // Calls the query function as a page's script would. Gives 0 when there is no context, no such
  // function or no integer id in return.
  int Query(const std::string& request, bool persistent) {
    if (!context_) return 0;
    CefRefPtr<CefV8Value> fn = context_->GetGlobal()->GetValue("kivoQuery");
    if (!fn->IsFunction()) return 0;
    // The callbacks must exist before the call that yields the id, so both get this slot, which is
    // filled afterwards. `slots_` keeps it alive, since the recorders hold bare pointers.
    auto slot = std::make_shared<int>(0);
    slots_.push_back(slot);
    CefRefPtr<CefV8Value> o = CefV8Value::CreateObject();
    o->SetValue("request", CefV8Value::CreateString(request));
    o->SetValue("persistent", CefV8Value::CreateBool(persistent));
    o->SetValue("onSuccess", CefV8Value::CreateFunction("onSuccess", new Recorder(&answers, slot.get(), true)));
    o->SetValue("onFailure", CefV8Value::CreateFunction("onFailure", new Recorder(&answers, slot.get(), false)));
    CefRefPtr<CefV8Value> id = fn->ExecuteFunction(nullptr, {o});
    *slot = id && id->IsInt() ? id->GetIntValue() : 0;
    return *slot;
  }
  void Cancel(int query) {
    if (!context_) return;
    CefRefPtr<CefV8Value> fn = context_->GetGlobal()->GetValue("kivoQueryCancel");
    if (fn->IsFunction()) fn->ExecuteFunction(nullptr, {CefV8Value::CreateInt(query)});
  }
  bool HasFunction(const std::string& name) { return context_ && context_->GetGlobal()->GetValue(name)->IsFunction(); }

  CefRefPtr<CefClient> client() { return client_; }
  fake::HostCalls calls;
  std::vector<fake::Answer> answers;

 private:
  // Records a renderer process and initialises the application's handler in this one. Without an
  // application or a handler `renderer_` stays null, and loads then change the URL but make no
  // context.
  void StartRenderer() {
    Fake& f = F();
    f.processes.push_back(internal::StartProcess("renderer", f.app));
    renderer_ = f.app ? f.app->GetRenderProcessHandler() : nullptr;
    if (renderer_) {
      ++f.webkitInits;
      renderer_->OnWebKitInitialized();
    }
  }
  // The handler sees the context before Detach, while its frame and its global object with the
  // window functions are still in place. `tell` is false for a crash.
  void ReleaseContext(bool tell) {
    if (!context_) return;
    if (tell && renderer_) renderer_->OnContextReleased(this, this, context_);
    context_->Detach();
    context_ = nullptr;
  }

  int id_;
  CefRefPtr<CefClient> client_;
  CefRefPtr<CefRenderProcessHandler> renderer_;
  CefRefPtr<PageContext> context_;
  std::vector<std::shared_ptr<int>> slots_;
  int generation_ = 0;
  bool closed_ = false;
  IMPLEMENT_REFCOUNTING(Browser);
};

class PromptCallback final : public CefPermissionPromptCallback {
 public:
  void Continue(cef_permission_request_result_t r) override { result = r; }
  // Starts as a denial, so a handler that takes the prompt but has not answered by the time it
  // returns counts as refusing.
  cef_permission_request_result_t result = CEF_PERMISSION_RESULT_DENY;
  IMPLEMENT_REFCOUNTING(PromptCallback);
};

class FakeEngine final : public internal::Engine {
 public:
  bool Start(const CefSettings& settings, CefRefPtr<CefApp> app, int& exitCode) override {
    Fake& f = F();
    std::unique_lock lock(f.mu);
    if (f.failInit) {
      exitCode = *std::exchange(f.failInit, std::nullopt);
      return false;
    }
    f.settings = settings;
    f.app = app;
    // The records each start makes: the main process with an empty type, then the GPU and utility
    // ones. Renderers are added as browsers start them.
    f.processes.push_back(internal::StartProcess("", app));
    f.processes.push_back(internal::StartProcess("gpu-process", app));
    f.processes.push_back(internal::StartProcess("utility", app));
    f.running = true;
    f.stopping = false;
    // The lock is still held here, and the loop needs it before it can take a task, so `uiId` is
    // set before any task can ask whether it is on the UI thread.
    f.ui = std::thread([] { Loop(); });
    f.uiId = f.ui.get_id();
    return true;
  }

  void Stop() override {
    Fake& f = F();
    // Posted before `stopping` is set, because Post refuses tasks from then on.
    Post([] {
      // Goes through a copy, since Close erases the browser from the map itself; the copy also
      // keeps each one alive during its Close.
      for (auto& [id, b] : std::map<int, CefRefPtr<Browser>>(F().browsers)) b->Close();
      F().browsers.clear();
    });
    {
      std::lock_guard lock(f.mu);
      f.stopping = true;
      f.cv.notify_one();
    }
    // Joined without the lock, which the loop needs in order to finish.
    if (f.ui.joinable()) f.ui.join();
    std::lock_guard lock(f.mu);
    f.running = false;
    f.app = nullptr;
  }

  bool PostUi(std::function<void()> task) override { return Post(std::move(task)); }
  bool OnUi() override { return std::this_thread::get_id() == F().uiId; }

  // The request is recorded at once, even if the post is then refused. True means that the
  // creation is queued, not that the browser exists already.
  bool CreateBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client, const std::string& url,
                     const CefBrowserSettings& settings) override {
    {
      std::lock_guard lock(F().mu);
      F().requests.push_back({info, settings, url});
    }
    return Post([client, url] {
      const int id = ++F().nextId;
      CefRefPtr<Browser> b(new Browser(id, client, url));
      F().browsers[id] = b;
      b->Created();
    });
  }

  // Starts no loop and no process: a renderer only has its handler initialised, and the result is
  // the one set beforehand.
  int RunSubProcess(const std::string& type, CefRefPtr<CefApp> app) override {
    if (type == "renderer" && app)
      if (auto r = app->GetRenderProcessHandler()) r->OnWebKitInitialized();
    std::lock_guard lock(F().mu);
    return F().subProcessResult;
  }

 private:
  static void Loop() {
    Fake& f = F();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(f.mu);
        f.cv.wait(lock, [&] { return !f.tasks.empty() || f.stopping; });
        // Stopping ends the loop only once the queue is empty, so the closing task and whatever
        // was queued ahead of it still run.
        if (f.tasks.empty()) return;
        task = std::move(f.tasks.front());
        f.tasks.pop_front();
      }
      // Runs outside the lock: a task that posts another would otherwise block on the mutex its
      // own thread holds.
      task();
    }
  }
};

// For the UI thread, which owns the map. Null for an id that was never given out or whose browser
// has closed.
CefRefPtr<Browser> Find(int id) {
  auto it = F().browsers.find(id);
  return it == F().browsers.end() ? nullptr : it->second;
}

// Runs `fn` with the browser on the UI thread. The fallback comes back alike for an unknown
// browser, an engine that takes no tasks and a wait that timed out, so a caller cannot tell these
// apart.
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
Engine& GetEngine() {
  static FakeEngine engine;
  return engine;
}
}  // namespace internal

CefString CefRuntimeLibraryPath() { return "libcef.so"; }
CefString CefEngineVersion() { return "the fake renderer"; }

namespace fake {

// Clears the records and presets only; the thread, the queue, the browsers and the number counters
// stay as they are.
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

std::optional<CefSettings> Settings() {
  std::lock_guard lock(F().mu);
  return F().settings;
}

std::vector<internal::ProcessRecord> Processes() {
  // Renderers are recorded by queued tasks, so those have to run first. Requests needs no flush,
  // as CreateBrowser records before it posts.
  Flush();
  std::lock_guard lock(F().mu);
  return F().processes;
}

int WebKitInitializations() {
  Flush();
  std::lock_guard lock(F().mu);
  return F().webkitInits;
}

std::vector<BrowserRequest> Requests() {
  std::lock_guard lock(F().mu);
  return F().requests;
}

std::vector<int> Browsers() {
  return OnUi<std::vector<int>>(
      [] {
        std::vector<int> ids;
        for (auto& [id, b] : F().browsers) ids.push_back(id);
        return ids;
      },
      {});
}

// The number of rounds is fixed at four. Each waits for everything queued ahead of it, so a
// message and the reply it causes take two, and a chain of more than four tasks may not be
// finished on return.
void Flush() {
  // Tasks posted by tasks run too: repeat until a round posts nothing new.
  for (int i = 0; i < 4; ++i) OnUi<bool>([] { return true; }, false);
}

HostCalls Calls(int browser) {
  Flush();
  return WithBrowser<HostCalls>(browser, {}, [](Browser& b) { return b.calls; });
}

CefRect ViewRect(int browser) {
  return WithBrowser<CefRect>(browser, {}, [](Browser& b) { return b.ViewRect(); });
}

// Hands the client one frame with its whole area as the only dirty rectangle. The size of `bgra`
// is not checked: at four bytes a pixel, a frame of 2 by 3 needs 24.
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

// False for a refused navigation as well as for an unknown browser.
bool Navigate(int browser, const std::string& url) {
  return WithBrowser<bool>(browser, false, [&](Browser& b) { return b.Load(url); });
}

Response Load(int browser, const std::string& url) {
  Response none;
  // What an unknown browser gives: a failed response, not an empty success.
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
    // The body comes in pieces until a read gives 0. With a handler that fills the buffer, 10000
    // bytes arrive as 4096, 4096 and 1808.
    for (std::size_t n; (n = r.handler->ReadBody(chunk, sizeof chunk)) > 0;) out.body.append(chunk, n);
    return out;
  });
}

// True only if the handler took the prompt and accepted it before returning; a later answer is not
// waited for.
bool Permission(int browser, const std::string& origin, std::uint32_t permissions) {
  return WithBrowser<bool>(browser, false, [&](Browser& b) {
    auto p = b.client()->GetPermissionHandler();
    CefRefPtr<PromptCallback> cb(new PromptCallback());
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
    b.Crash(status, code, text);
    return true;
  });
  Flush();
}

int Query(int browser, const std::string& request, bool persistent) {
  const int id = WithBrowser<int>(browser, 0, [&](Browser& b) { return b.Query(request, persistent); });
  // Lets the messages this query posted, and their replies, run before the caller looks at the
  // answers.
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

std::vector<Answer> Answers(int browser) {
  Flush();
  return WithBrowser<std::vector<Answer>>(browser, {}, [](Browser& b) { return b.answers; });
}

bool HasWindowFunction(int browser, const std::string& name) {
  return WithBrowser<bool>(browser, false, [&](Browser& b) { return b.HasFunction(name); });
}

}  // namespace fake
}  // namespace cef
