#include "browser_stage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cef/cef_message_router.h"
#include "cef_host.h"
#include "console_budget.h"
#include "d3d/software.h"
#include "gpu_device.h"
#include "json_helpers.h"
#include "log.h"
#include "overlay_app.h"
#include "pkg/base/frame_trace.h"
#include "pkg/base/mutex.h"
#include "text.h"

namespace kivo::overlay_host {

using namespace cef;
using namespace d3d;

namespace {

constexpr UINT WM_PAGE_SIZE_REQUEST = win32::WM_APP + 1;
constexpr int kMaxCachedTextures = 8;
constexpr int kWatchdogWindow = 120;
constexpr int kSlowCopyLimit = 12;
constexpr long long kCopyWaitMs = 6;
constexpr std::uint32_t kAllowedPermission = 0x08000000u;
// A page's size request beyond this is cut to it before it reaches the
// window and the swapchain.
constexpr std::int32_t kMaxRequestedSize = 16384;
// The page's renderer ending this often within the window, the page running
// again between the ends, gives the page up;
// before, the first end reloads it at once, and each later reload waits
// twice as long as the last, from 1 s, as the program's restarts of the host do.
constexpr auto kEndedWindow = std::chrono::seconds(120);
constexpr std::size_t kEndedLimit = 4;
// A page that asks nothing this long after its load has no renderer that
// runs it (one the engine cannot start any more), even on a loaded machine.
constexpr auto kAnswerBound = std::chrono::seconds(30);

const char* ModeText(HandoverKind mode) {
  switch (mode) {
    case HandoverKind::kPixels:
      return "pixels";
    case HandoverKind::kShared:
      return "shared GPU textures";
    case HandoverKind::kSharedWaited:
      return "shared GPU textures, copies waited for";
  }
  return "pixels";
}

class FunctionTask final : public CefTask {
 public:
  explicit FunctionTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Execute() override { fn_(); }

 private:
  std::function<void()> fn_;
  IMPLEMENT_REFCOUNTING(FunctionTask);
};

// `r` added to the rectangles a frame copies: where it meets one, the two
// become their bounding rectangle when that spans no more than both, so a
// part that changed in this frame and the last is copied once.
void AddCopy(std::vector<RECT>& copy, const RECT& r) {
  const auto area = [](const RECT& a) { return std::int64_t{a.right - a.left} * (a.bottom - a.top); };
  for (RECT& c : copy) {
    const RECT both{std::min(c.left, r.left), std::min(c.top, r.top), std::max(c.right, r.right),
                    std::max(c.bottom, r.bottom)};
    const bool meet = c.left < r.right && r.left < c.right && c.top < r.bottom && r.top < c.bottom;
    if (meet && area(both) <= area(c) + area(r)) {
      c = both;
      return;
    }
  }
  copy.push_back(r);
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

HandoverChoice HandoverMode() {
  const char* env = std::getenv("KIVO_OVERLAY_HANDOVER");
  if (env && *env && std::strlen(env) < 32) {
    const std::string value = env;
    if (value == "pixels") return {HandoverKind::kPixels, "KIVO_OVERLAY_HANDOVER", true};
    if (value == "shared") return {HandoverKind::kShared, "KIVO_OVERLAY_HANDOVER", true};
    if (value == "shared-waited") return {HandoverKind::kSharedWaited, "KIVO_OVERLAY_HANDOVER", true};
    Log(kWarn, "Stage: KIVO_OVERLAY_HANDOVER=%s is none of pixels, shared or shared-waited", LogText(value).c_str());
  }
  if (Stage::PixelsFallback()) return {HandoverKind::kPixels, "shared textures' copies ran too long", false};
  if (GpuDevice* gpu = GetGpuDevice(); gpu && gpu->hardwareScheduling)
    return {HandoverKind::kSharedWaited, "hardware GPU scheduling on", false};
  return {HandoverKind::kPixels, "hardware GPU scheduling off", false};
}

// The browser's client: policy, paints, life and the browser half of the
// page bridge. Every callback runs on the UI thread.
class BrowserStage::Client final : public CefClient,
                                   public CefRenderHandler,
                                   public CefLifeSpanHandler,
                                   public CefDisplayHandler,
                                   public CefPermissionHandler,
                                   public CefRequestHandler,
                                   public CefResourceRequestHandler,
                                   public CefMessageRouterBrowserSide::Handler {
 public:
  // `address`: the stage's own document, the only one the page may show.
  Client(BrowserStage* stage, std::map<std::string, OverlayWindow*> windows, std::string address)
      : stage_(stage),
        windows_(std::move(windows)),
        address_(std::move(address)),
        router_(CefMessageRouterBrowserSide::Create(BridgeRouterConfig())) {
    router_->AddHandler(this, false);
  }
  ~Client() override { router_->RemoveHandler(this); }

  void Detach() {
    std::lock_guard lock(mu_);
    stage_ = nullptr;
    windows_.clear();
  }
  void SetLastLayout(std::string text) {
    std::lock_guard lock(layoutMu_);
    lastLayout_ = std::move(text);
  }
  void Push(std::string text) {
    CefRefPtr<Client> self(this);
    CefPostTask(TID_UI, new FunctionTask([self, text = std::move(text)] {
                  if (self->subscription_) self->subscription_->Success(text);
                }));
  }

  CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
  CefRefPtr<CefPermissionHandler> GetPermissionHandler() override { return this; }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, cef_process_id_t source,
                                CefRefPtr<CefProcessMessage> message) override {
    return router_->OnProcessMessageReceived(browser, frame, source, message);
  }

  void GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override {
    std::lock_guard lock(mu_);
    rect = stage_ ? CefRect{0, 0, stage_->pageWidth_.load(), stage_->pageHeight_.load()} : CefRect{0, 0, 1, 1};
  }
  void OnPaint(CefRefPtr<CefBrowser>, cef_paint_element_type_t type, const std::vector<CefRect>& dirty,
               const void* buffer, int width, int height) override {
    if (type != PET_VIEW) return;
    std::lock_guard lock(mu_);
    if (!stage_) return;
    stage_->PresentPixels(buffer, width, height, dirty);
    stage_->DumpFrames();
  }
  void OnAcceleratedPaint(CefRefPtr<CefBrowser>, cef_paint_element_type_t type, const std::vector<CefRect>&,
                          const CefAcceleratedPaintInfo& info) override {
    if (type != PET_VIEW) return;
    std::lock_guard lock(mu_);
    if (!stage_) return;
    stage_->PresentShared(info.shared_texture_handle);
    stage_->DumpFrames();
  }

  bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&, const CefString&,
                     cef_window_open_disposition_t, bool) override {
    return true;
  }
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override {
    g_openBrowsers.fetch_add(1);
    std::lock_guard lock(mu_);
    if (!stage_) {
      browser->GetHost()->CloseBrowser(true);
      return;
    }
    std::lock_guard stageLock(stage_->mu_);
    stage_->browser_ = browser;
    browser->GetHost()->WasHidden(stage_->hidden_);
    Log(kInfo, "Stage: browser created");
  }
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override {
    router_->OnBeforeClose(browser);
    subscription_ = nullptr;
    {
      std::lock_guard lock(mu_);
      if (stage_) {
        std::lock_guard stageLock(stage_->mu_);
        stage_->browser_ = nullptr;
      }
    }
    g_openBrowsers.fetch_sub(1);
  }

  bool OnConsoleMessage(CefRefPtr<CefBrowser>, cef_log_severity_t level, const CefString& message,
                        const CefString& source, int line) override {
    const auto now = ConsoleBudget::Clock::now();
    TellDropped(now);
    if (!console_.Take(source, now)) return true;
    // A failed WebSocket names its address, which carries the data token.
    const std::string text = LogText(RedactTokens(message));
    if (level < 3)
      Log(kInfo, "Page: %s", text.c_str());
    else if (level == 3)
      Log(kWarn, "Page: %s", text.c_str());
    else
      Log(kError, "Page: %s (%s:%d)", text.c_str(), LogText(RedactTokens(source)).c_str(), line);
    return true;
  }
  // Says how many console lines of each source, and blocked loads, were
  // dropped, once that is due (any thread).
  void TellDropped(ConsoleBudget::Clock::time_point now) {
    for (const ConsoleBudget::Dropped& d : console_.Due(now))
      Log(kWarn, "Page: %zu console lines from %s dropped (more than %g a second)", d.lines,
          d.source.empty() ? "other sources" : LogText(RedactTokens(d.source)).c_str(), ConsoleBudget::kPerSourceRate);
    for (const ConsoleBudget::Dropped& d : blocked_.Due(now))
      Log(kWarn, "Stage: %zu lines of blocked %ss dropped (more than %g a second)", d.lines, d.source.c_str(),
          ConsoleBudget::kPerSourceRate);
  }
  // Whether a blocked load of `what` is logged: a page can ask for them in
  // a loop.
  bool LogsBlocked(const char* what) {
    const auto now = ConsoleBudget::Clock::now();
    TellDropped(now);
    return blocked_.Take(what, now);
  }
  bool OnCursorChange(CefRefPtr<CefBrowser>, CefCursorHandle cursor) override {
    std::lock_guard lock(mu_);
    for (auto& [id, window] : windows_) window->SetCursor(cursor);
    return true;
  }

  bool OnShowPermissionPrompt(CefRefPtr<CefBrowser>, std::uint64_t, const CefString& origin, std::uint32_t permissions,
                              CefRefPtr<CefPermissionPromptCallback> callback) override {
    const bool ok = origin.starts_with("kivo-widget://stage") && (permissions & ~kAllowedPermission) == 0;
    callback->Continue(ok ? CEF_PERMISSION_RESULT_ACCEPT : CEF_PERMISSION_RESULT_DENY);
    return true;
  }

  bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request, bool,
                      bool) override {
    const std::string url = request->GetURL();
    // A widget's own files load as its resources, never as a document of
    // the page or of a frame in it: the stage would be gone, the overlays
    // frozen on their last picture.
    if (url == address_) {
      router_->OnBeforeBrowse(browser, frame);
      return false;
    }
    if (LogsBlocked("navigation")) Log(kWarn, "Stage: blocked navigation to %s", LogText(RedactTokens(url)).c_str());
    return true;
  }
  bool OnOpenURLFromTab(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&, cef_window_open_disposition_t,
                        bool) override {
    return true;
  }
  CefRefPtr<CefResourceRequestHandler> GetResourceRequestHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                                 CefRefPtr<CefRequest>, bool, bool, const CefString&,
                                                                 bool&) override {
    return this;
  }
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, cef_termination_status_t status, int code,
                                 const CefString& text) override {
    router_->OnRenderProcessTerminated(browser);
    subscription_ = nullptr;
    BrowserStage::PageEnd end;
    {
      // No frame of the ended document can come any more.
      std::lock_guard lock(mu_);
      if (!stage_) return;
      stage_->NewDocument();
      end = stage_->PageEnded();
    }
    const int how = static_cast<int>(status);
    if (end.kind == BrowserStage::PageEnd::Kind::kSame) {
      Log(kWarn, "Stage: page process ended (status %d, %d: %s) before the page ran again: the same end", how, code,
          LogText(text).c_str());
    } else if (end.kind == BrowserStage::PageEnd::Kind::kGivenUp) {
      Log(kError, "Stage: page process ended (status %d, %d: %s) %zu times in %lld s; the page is given up", how, code,
          LogText(text).c_str(), kEndedLimit, static_cast<long long>(kEndedWindow.count()));
    } else if (end.delay.count() == 0) {
      Log(kError, "Stage: page process ended (status %d, %d: %s); reloading", how, code, LogText(text).c_str());
      browser->Reload();
    } else {
      Log(kError, "Stage: page process ended (status %d, %d: %s); reloading in %lld s", how, code,
          LogText(text).c_str(), static_cast<long long>(end.delay.count()));
    }
  }
  cef_return_value_t OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request,
                                          CefRefPtr<CefCallback>) override {
    const std::string url = request->GetURL();
    if (IsAllowedRequest(url)) return RV_CONTINUE;
    if (LogsBlocked("request")) Log(kWarn, "Stage: blocked request to %s", LogText(RedactTokens(url)).c_str());
    return RV_CANCEL;
  }

  bool OnQuery(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, std::int64_t id, const CefString& request, bool persistent,
               CefRefPtr<CefMessageRouterBrowserSide::Callback> callback) override {
    {
      std::lock_guard lock(mu_);
      if (stage_) stage_->Answered();
    }
    const nlohmann::json message = ParseMessage(request);
    const std::string type = StringOr(message, "type", "");
    if (type == "stage" && persistent) {
      subscription_ = callback;
      subscriptionId_ = id;
      std::string last;
      {
        std::lock_guard lock(layoutMu_);
        last = lastLayout_;
      }
      if (!last.empty()) callback->Success(last);
      return true;
    }
    if (type == "requestSize") {
      const std::string instance = StringOr(message, "instance", "");
      const std::int32_t width = std::min(TruncateToInt32(NumberOr(message, "width", 0)), kMaxRequestedSize);
      const std::int32_t height = std::min(TruncateToInt32(NumberOr(message, "height", 0)), kMaxRequestedSize);
      std::lock_guard lock(mu_);
      auto it = windows_.find(instance);
      if (it != windows_.end() && width > 0 && height > 0) {
        win32::PostMessageW(it->second->hwnd(), WM_PAGE_SIZE_REQUEST, static_cast<win32::WPARAM>(width),
                            static_cast<win32::LPARAM>(height));
        callback->Success("{}");
      } else {
        callback->Failure(1, "unknown instance or bad size");
      }
      return true;
    }
    if (type == "marks") {
      std::lock_guard lock(mu_);
      if (stage_) stage_->MarkedFrames();
      callback->Success("{}");
      return true;
    }
    if (type == "trace") {
      WritePageTrace(message);
      callback->Success("{}");
      return true;
    }
    if (type == "interactive") {
      std::lock_guard lock(mu_);
      auto it = windows_.find(StringOr(message, "instance", ""));
      if (it == windows_.end()) {
        callback->Failure(1, "unknown instance");
        return true;
      }
      std::vector<win32::RECT> regions;
      if (const nlohmann::json* list = JsonFind(message, "regions"); list && list->is_array()) {
        for (const nlohmann::json& r : *list) {
          if (!r.is_array() || r.size() != 4) continue;
          if (!r[0].is_number() || !r[1].is_number() || !r[2].is_number() || !r[3].is_number()) continue;
          const std::int32_t x = TruncateToInt32(r[0].get<double>());
          const std::int32_t y = TruncateToInt32(r[1].get<double>());
          const std::int32_t w = TruncateToInt32(r[2].get<double>());
          const std::int32_t h = TruncateToInt32(r[3].get<double>());
          regions.push_back({x, y, SaturateToInt32(std::int64_t{x} + w), SaturateToInt32(std::int64_t{y} + h)});
        }
      }
      it->second->SetInteractiveRegions(std::move(regions));
      callback->Success("{}");
      return true;
    }
    callback->Failure(2, "unknown query");
    return true;
  }
  // The page's marks of the frame trace: [hop, session time, ns] each.
  static void WritePageTrace(const nlohmann::json& message) {
    constexpr std::size_t kMaxMarks = 2000;
    const nlohmann::json* marks = JsonFind(message, "marks");
    if (!base::trace::Enabled() || !marks || !marks->is_array() || marks->size() > kMaxMarks) return;
    for (const nlohmann::json& m : *marks) {
      if (!m.is_array() || m.size() != 3 || !m[0].is_string() || !m[1].is_number() || !m[2].is_number()) continue;
      const std::string& hop = m[0].get_ref<const std::string&>();
      const double ns = m[2].get<double>();
      if ((hop != "got" && hop != "drawn") || !(ns >= 0 && ns < 9e18)) continue;
      base::trace::Hop(hop, m[1].get<double>(), static_cast<std::int64_t>(ns));
    }
  }
  void OnQueryCanceled(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, std::int64_t id) override {
    if (subscription_ && id == subscriptionId_) subscription_ = nullptr;
  }

 private:
  base::Mutex mu_;
  BrowserStage* stage_ KIVO_GUARDED_BY(mu_);
  std::map<std::string, OverlayWindow*> windows_ KIVO_GUARDED_BY(mu_);
  const std::string address_;
  CefRefPtr<CefMessageRouterBrowserSide> router_;
  CefRefPtr<CefMessageRouterBrowserSide::Callback> subscription_;
  std::int64_t subscriptionId_ = 0;
  ConsoleBudget console_;
  ConsoleBudget blocked_;  // loads refused by the policy
  base::Mutex layoutMu_;
  std::string lastLayout_ KIVO_GUARDED_BY(layoutMu_);
  IMPLEMENT_REFCOUNTING(Client);
};

BrowserStage::BrowserStage(std::string frameDumpDir) : frameDumpDir_(std::move(frameDumpDir)) {}

BrowserStage::~BrowserStage() {
  Close();
  std::lock_guard lock(mu_);
  shared_.clear();
  browser_ = nullptr;
  client_ = nullptr;
  swapChain_.Reset();
}

bool BrowserStage::Open(const std::vector<OverlayWindow*>& windows, const std::string& url) {
  if (windows.empty() || !CefHost::Initialized()) return false;
  if (!GetGpuDevice()) return false;
  windows_ = windows;
  std::map<std::string, OverlayWindow*> byInstance;
  for (OverlayWindow* window : windows_) {
    byInstance[window->spec().instance] = window;
    window->onChanged = [this] { Layout(); };
    window->onPointer = [this, window](OverlayWindow::PointerEvent event, std::int32_t x, std::int32_t y, bool held) {
      ForwardPointer(*window, event, x, y, held);
    };
  }
  const HandoverChoice choice = HandoverMode();
  mode_ = choice.mode;
  watchdogArmed_ = choice.mode == HandoverKind::kSharedWaited && !choice.forced;
  // Pixel paints mean the engine composites in software: there WebGL is read
  // back every frame, and the stage draws cheaper on a 2D canvas. The page
  // cannot tell itself, as the engine names no real GL renderer to it.
  std::string stageUrl = url;
  if (mode_ == HandoverKind::kPixels) {
    // The query ends where a fragment begins.
    const std::size_t end = std::min(stageUrl.find('#'), stageUrl.size());
    const bool query = stageUrl.find('?') < end;
    stageUrl.insert(end, query ? "&renderer=canvas2d" : "?renderer=canvas2d");
  }
  if (base::trace::Enabled()) {
    const std::size_t end = std::min(stageUrl.find('#'), stageUrl.size());
    stageUrl.insert(end, stageUrl.find('?') < end ? "&trace=1" : "?trace=1");
  }
  client_ = new Client(this, std::move(byInstance), stageUrl);
  Layout();
  CefWindowInfo info;
  info.SetAsWindowless(windows_.front()->hwnd());
  info.shared_texture_enabled = mode_ != HandoverKind::kPixels;
  info.runtime_style = CEF_RUNTIME_STYLE_ALLOY;
  CefBrowserSettings settings;
  settings.windowless_frame_rate = 60;
  {
    std::lock_guard lock(mu_);
    loadedAt_ = std::chrono::steady_clock::now();
  }
  if (!CefBrowserHost::CreateBrowser(info, client_, stageUrl, settings, nullptr, nullptr)) {
    Log(kError, "Stage: CreateBrowser failed");
    return false;
  }
  Log(kInfo, "Stage: opened for %zu overlay windows; frames handed over as %s (%s)", windows_.size(), ModeText(mode_),
      choice.reason.c_str());
  return true;
}

Stage::Page BrowserStage::Poll() {
  const auto now = std::chrono::steady_clock::now();
  CefRefPtr<Client> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
  }
  // A page's console flood that ended in silence is told here.
  if (client) client->TellDropped(now);
  CefRefPtr<CefBrowser> reload;
  {
    std::lock_guard lock(mu_);
    if (givenUp_) return std::exchange(toldGivenUp_, true) ? Page::kRunning : Page::kGivenUp;
    if (reloadAt_ && now >= *reloadAt_ && browser_) {
      reloadAt_.reset();
      loadedAt_ = now;
      answered_ = false;
      reload = browser_;
    } else if (!reloadAt_ && !answered_ && now - loadedAt_ > kAnswerBound) {
      return Page::kLost;
    }
  }
  if (reload) reload->Reload();
  return Page::kRunning;
}

BrowserStage::PageEnd BrowserStage::PageEnded() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  while (!ended_.empty() && now - ended_.front() >= kEndedWindow) ended_.pop_front();
  // Nothing of the page ran since the last end: the same death still (the
  // end of Chromium's zygote ends its renderer, then each reload's renderer
  // fails to start). Counted, one death would give the page up at once.
  if (!ended_.empty() && !answered_) return {PageEnd::Kind::kSame};
  ended_.push_back(now);
  answered_ = false;
  if (ended_.size() >= kEndedLimit) {
    givenUp_ = true;
    reloadAt_.reset();
    return {PageEnd::Kind::kGivenUp};
  }
  if (ended_.size() == 1) {
    loadedAt_ = now;
    return {PageEnd::Kind::kReload};
  }
  const std::chrono::seconds delay(1 << (ended_.size() - 2));
  reloadAt_ = now + delay;
  return {PageEnd::Kind::kReload, delay};
}

void BrowserStage::Answered() {
  std::lock_guard lock(mu_);
  answered_ = true;
}

void BrowserStage::Close() {
  if (client_) client_->Detach();
  for (OverlayWindow* window : windows_) {
    window->onChanged = nullptr;
    window->onPointer = nullptr;
  }
  windows_.clear();
  std::lock_guard lock(mu_);
  if (browser_) browser_->GetHost()->CloseBrowser(true);
  browser_ = nullptr;
  client_ = nullptr;
  slots_.clear();
  if (GpuDevice* gpu = CurrentGpuDevice()) {
    std::lock_guard gpuLock(gpu->lock);
    swapChain_.Reset();
    for (Cached& c : shared_) CloseHandle(c.handle);
    shared_.clear();
  }
}

void BrowserStage::SendSettings(OverlayWindow& window) {
  if (!client_) return;
  const nlohmann::json push = {
      {"type", "settings"}, {"instance", window.spec().instance}, {"settings", window.spec().settings}};
  client_->Push(DumpCompact(push));
  Layout();
}

void BrowserStage::Layout() {
  GpuDevice* gpu = GetGpuDevice();
  if (!gpu || !client_) return;
  std::vector<OverlayWindow*> shown;
  std::vector<Extent> sizes, all;
  for (OverlayWindow* w : windows_) {
    all.push_back({w->pixelWidth(), w->pixelHeight()});
    if (!w->shown()) continue;
    shown.push_back(w);
    sizes.push_back(all.back());
  }
  const Packing packing = PackBesideMark(sizes);
  std::vector<Slot> slots;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const SlotRect& r = packing.slots[i];
    slots.push_back({shown[i], r.x, r.y, r.width, r.height});
  }
  // The page has room for every window shown at once, so windows shown one
  // after another (as the host starts) do not resize it each time.
  const Extent every = PackBesideMark(all).extent;
  const Extent page =
      FitPage(sentPage_, {std::max(packing.extent.width, every.width), std::max(packing.extent.height, every.height)});
  const bool newPage = page != sentPage_;
  const std::uint32_t number = NextLayoutNumber(sentNumber_);
  nlohmann::json widgets = nlohmann::json::array();
  for (const Slot& s : slots) {
    widgets.push_back({{"instance", s.window->spec().instance},
                       {"widget", s.window->spec().widget},
                       {"x", s.x},
                       {"y", s.y},
                       {"width", s.width},
                       {"height", s.height},
                       {"editing", s.window->editMode()},
                       {"settings", s.window->spec().settings}});
  }
  const nlohmann::json message = {{"type", "layout"},    {"number", number},      {"mark", {{"x", 0}, {"y", 0}}},
                                  {"width", page.width}, {"height", page.height}, {"widgets", std::move(widgets)}};
  std::size_t previous = 0;
  {
    std::lock_guard lock(mu_);
    std::lock_guard gpuLock(gpu->lock);
    previous = sent_.empty() ? slots_.size() : sent_.back().slots.size();
    // Only pixel paints can be read for the mark; a page with nothing shown
    // draws no frame to wait for.
    const bool waits = marked_ && mode_ == HandoverKind::kPixels && !slots.empty() && swapChain_;
    const Extent view =
        waits ? Extent{std::max(page.width, pageWidth_.load()), std::max(page.height, pageHeight_.load())} : page;
    const auto w = static_cast<std::uint32_t>(view.width), h = static_cast<std::uint32_t>(view.height);
    const bool sizeChanged = !swapChain_ || w != swapWidth_ || h != swapHeight_;
    if (!swapChain_) {
      DXGI_SWAP_CHAIN_DESC1 desc;
      desc.Width = w;
      desc.Height = h;
      HRESULT hr = gpu->factory->CreateSwapChainForComposition(gpu->device.Get(), &desc, nullptr,
                                                               swapChain_.ReleaseAndGetAddressOf());
      if (FAILED(hr)) {
        Log(kError, "Stage: swapchain creation failed (0x%08X)", static_cast<unsigned>(hr));
        return;
      }
    } else if (sizeChanged) {
      if (HRESULT hr = swapChain_->ResizeBuffers(0, w, h, DXGI_FORMAT_UNKNOWN, 0); FAILED(hr)) {
        Log(kError, "Stage: swapchain resize to %dx%d failed (0x%08X)", view.width, view.height,
            static_cast<unsigned>(hr));
        return;
      }
    }
    swapWidth_ = w;
    swapHeight_ = h;
    pageWidth_.store(view.width);
    pageHeight_.store(view.height);
    sentNumber_ = number;
    sentPage_ = page;
    if (waits) {
      sent_.push_back({number, slots, page.width, page.height});
      // A page that stopped drawing leaves the oldest behind; a frame of one
      // dropped is passed over like any other it cannot place.
      constexpr std::size_t kMaxSent = 64;
      if (sent_.size() > kMaxSent) sent_.pop_front();
    } else {
      sent_.clear();
      slots_ = slots;
      shownNumber_ = number;
      shownPage_ = page;
    }
    if (sizeChanged || !waits) {
      // What the windows show moved or is gone: every buffer takes it whole.
      wholeCopies_ = 2;
      changedAreas_.clear();
    }
    BindWindows();
    gpu->composition->Commit();
    hidden_ = slots.empty();
    if (browser_) {
      if (sizeChanged) browser_->GetHost()->WasResized();
      browser_->GetHost()->WasHidden(hidden_);
    }
  }
  std::string text = DumpCompact(message);
  client_->SetLastLayout(text);
  client_->Push(std::move(text));
  // Not at every step of a resize: only a new page or a new set of windows.
  if (newPage || slots.size() != previous)
    Log(kInfo, "Stage: %zu slots on a %dx%d page", slots.size(), page.width, page.height);
}

void BrowserStage::MarkedFrames() {
  std::lock_guard lock(mu_);
  if (!marked_) Log(kInfo, "Stage: the page marks its frames with their layout");
  marked_ = true;
}

void BrowserStage::NewDocument() {
  std::lock_guard lock(mu_);
  marked_ = false;
  passedOver_ = false;
  if (sent_.empty()) return;
  // The new document draws the last layout sent, and may never mark it.
  Sent last = std::move(sent_.back());
  sent_.clear();
  slots_ = std::move(last.slots);
  shownNumber_ = last.number;
  shownPage_ = {last.pageWidth, last.pageHeight};
  wholeCopies_ = 2;
  changedAreas_.clear();
  lastChanged_.clear();
  GpuDevice* gpu = CurrentGpuDevice();
  if (!gpu || !swapChain_) return;
  std::lock_guard gpuLock(gpu->lock);
  // Onto an empty swapchain: the old one holds other slots' pixels there.
  MoveToNewSwapChain(*gpu);
  BindWindows();
  gpu->composition->Commit();
}

void BrowserStage::BindWindows() {
  for (OverlayWindow* w : windows_) {
    const auto it = std::find_if(slots_.begin(), slots_.end(), [w](const Slot& s) { return s.window == w; });
    // A window shown since the layout the frames show has no slot there yet:
    // it shows nothing until one does.
    if (it == slots_.end())
      w->BindToStage(swapChain_.Get(), 0, 0, 0, 0);
    else
      w->BindToStage(swapChain_.Get(), it->x, it->y, it->width, it->height);
  }
}

bool BrowserStage::TakeLayoutOf(std::optional<std::uint32_t> mark, bool& moved) {
  moved = false;
  if (!marked_ || mode_ != HandoverKind::kPixels || mark == shownNumber_) return true;
  const auto it = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.number == mark; });
  // No mark (the page has drawn no layout yet) or one superseded: its slots
  // are not where the windows look.
  if (!mark || it == sent_.end()) return false;
  slots_ = std::move(it->slots);
  shownNumber_ = it->number;
  // With no layout left unseen, the view and the swapchain keep only this
  // one's page.
  if (std::next(it) == sent_.end()) shownPage_ = {it->pageWidth, it->pageHeight};
  sent_.erase(sent_.begin(), std::next(it));
  moved = true;
  wholeCopies_ = 2;
  changedAreas_.clear();
  lastChanged_.clear();
  return true;
}

void BrowserStage::MoveToNewSwapChain(GpuDevice& gpu) {
  const Extent view{pageWidth_.load(), pageHeight_.load()};
  const Extent size = sent_.empty() ? shownPage_ : view;
  DXGI_SWAP_CHAIN_DESC1 desc;
  desc.Width = static_cast<std::uint32_t>(size.width);
  desc.Height = static_cast<std::uint32_t>(size.height);
  ComPtr<IDXGISwapChain1> next;
  if (HRESULT hr = gpu.factory->CreateSwapChainForComposition(gpu.device.Get(), &desc, nullptr, next.GetAddressOf());
      FAILED(hr)) {
    Log(kWarn, "Stage: no swapchain for a new layout (0x%08X); the windows move on the one they show",
        static_cast<unsigned>(hr));
    return;
  }
  swapChain_ = next;
  swapWidth_ = desc.Width;
  swapHeight_ = desc.Height;
  if (size == view) return;
  pageWidth_.store(size.width);
  pageHeight_.store(size.height);
  // After this paint: the engine asks the client, whose lock the paint holds.
  if (browser_) {
    CefRefPtr<CefBrowser> browser = browser_;
    CefPostTask(TID_UI, new FunctionTask([browser] { browser->GetHost()->WasResized(); }));
  }
}

void BrowserStage::ForwardPointer(OverlayWindow& window, OverlayWindow::PointerEvent event, std::int32_t x,
                                  std::int32_t y, bool held) {
  CefRefPtr<CefBrowser> browser;
  CefMouseEvent e;
  {
    std::lock_guard lock(mu_);
    const Slot* slot = nullptr;
    for (const Slot& s : slots_)
      if (s.window == &window) slot = &s;
    // The slot whose pixels the window shows, which a newer layout may have
    // moved in the page without a frame of it yet.
    if (!slot || !window.shown() || !browser_) return;
    browser = browser_;
    e.x = SaturateToInt32(std::int64_t{x} + slot->x);
    e.y = SaturateToInt32(std::int64_t{y} + slot->y);
    e.modifiers = held ? EVENTFLAG_LEFT_MOUSE_BUTTON : EVENTFLAG_NONE;
  }
  CefRefPtr<CefBrowserHost> host = browser->GetHost();
  switch (event) {
    case OverlayWindow::PointerEvent::kMove:
      host->SendMouseMoveEvent(e, false);
      break;
    case OverlayWindow::PointerEvent::kLeave:
      host->SendMouseMoveEvent(e, true);
      break;
    case OverlayWindow::PointerEvent::kDown:
      host->SendMouseClickEvent(e, MBT_LEFT, false, 1);
      break;
    case OverlayWindow::PointerEvent::kUp:
      host->SendMouseClickEvent(e, MBT_LEFT, true, 1);
      break;
  }
}

RECT BrowserStage::ShownRect(const Slot& s) const {
  const auto w = static_cast<LONG>(swapWidth_), h = static_cast<LONG>(swapHeight_);
  return {s.x, s.y, std::min<LONG>(w, LONG{s.x} + s.width), std::min<LONG>(h, LONG{s.y} + s.height)};
}

std::vector<RECT> BrowserStage::ShownParts(const std::vector<CefRect>& dirty) const {
  std::vector<RECT> parts;
  for (const Slot& s : slots_) {
    if (!s.window->shown()) continue;
    const RECT slot = ShownRect(s);
    for (const CefRect& d : dirty) {
      const RECT r{std::max<LONG>(slot.left, d.x), std::max<LONG>(slot.top, d.y),
                   std::min<LONG>(slot.right, LONG{d.x} + d.width), std::min<LONG>(slot.bottom, LONG{d.y} + d.height)};
      if (r.left < r.right && r.top < r.bottom) parts.push_back(r);
    }
  }
  return parts;
}

std::vector<RECT> BrowserStage::ChangedParts(const std::uint8_t* pixels, int width, int height,
                                             const std::vector<CefRect>& dirty) {
  std::vector<RECT> changed;
  const auto pitch = static_cast<std::size_t>(width) * 4;
  for (const Slot& s : slots_) {
    if (!s.window->shown()) continue;
    RECT part = ShownRect(s);
    part.right = std::min<LONG>(part.right, width);
    part.bottom = std::min<LONG>(part.bottom, height);
    if (part.left >= part.right || part.top >= part.bottom) continue;
    ChangedArea& area = changedAreas_[s.window];
    for (const CefRect& d : dirty) {
      const RECT r = area.Take(pixels, pitch, part, {d.x, d.y, LONG{d.x} + d.width, LONG{d.y} + d.height});
      if (r.left < r.right) changed.push_back(r);
    }
  }
  return changed;
}

void BrowserStage::PresentPixels(const void* buffer, int width, int height, const std::vector<CefRect>& dirty) {
  GpuDevice* gpu = CurrentGpuDevice();
  if (!gpu || !buffer || width <= 0 || height <= 0) return;
  std::lock_guard lock(mu_);
  if (!swapChain_) return;
  const auto* pixels = static_cast<const std::uint8_t*>(buffer);
  const auto pitch = static_cast<std::size_t>(width) * 4;
  bool moved = false;
  if (!TakeLayoutOf(ReadMark(pixels, pitch, width, height), moved)) {
    passedOver_ = true;
    return;
  }
  // A frame passed over may have held the only damage of a change.
  const std::vector<CefRect> whole{{0, 0, width, height}};
  const std::vector<CefRect>& damage = passedOver_ ? whole : dirty;
  passedOver_ = false;
  // Only what a window shows of the paint and what differs from the last
  // frame is copied, the gaps and the page's headroom not; a frame that changed nothing
  // shown is not presented. The back buffer holds the frame before last, so
  // it also takes the last paint's part.
  std::vector<RECT> changed = ChangedParts(pixels, width, height, damage);
  std::lock_guard gpuLock(gpu->lock);
  if (changed.empty() && !moved) return;
  // A composition reads a window's visual, then the content it names: the
  // windows move onto a swapchain of their own with the frame of their new
  // places, so one sees the old places with the old pixels or the new places
  // with the new, never one with the other.
  if (moved) MoveToNewSwapChain(*gpu);
  std::vector<RECT> copy = wholeCopies_ > 0 ? ShownParts({{0, 0, width, height}}) : changed;
  if (wholeCopies_ > 0)
    --wholeCopies_;
  else
    for (const RECT& r : lastChanged_) AddCopy(copy, r);
  ComPtr<ID3D11Texture2D> target;
  if (FAILED(swapChain_->GetBuffer(0, uuidof<ID3D11Texture2D>(), reinterpret_cast<void**>(target.GetAddressOf())))) {
    // The change was seen but never put: the next frame takes the parts whole.
    changedAreas_.clear();
    if (moved) {
      BindWindows();
      gpu->composition->Commit();
    }
    return;
  }
  for (const RECT& r : copy) {
    const LONG right = std::min<LONG>(r.right, width), bottom = std::min<LONG>(r.bottom, height);
    if (r.left >= right || r.top >= bottom) continue;
    const D3D11_BOX box{static_cast<UINT>(r.left), static_cast<UINT>(r.top),  0,
                        static_cast<UINT>(right),  static_cast<UINT>(bottom), 1};
    gpu->context->UpdateSubresource(target.Get(), 0, &box, pixels + r.top * pitch + std::size_t(r.left) * 4,
                                    static_cast<UINT>(pitch), 0);
  }
  if (moved) BindWindows();
  DXGI_PRESENT_PARAMETERS params{static_cast<UINT>(changed.size()), changed.data(), nullptr, nullptr};
  base::trace::Mark(base::trace::Step::kPresented);
  swapChain_->Present1(0, 0, moved ? nullptr : &params);
  if (moved) gpu->composition->Commit();
  lastChanged_ = std::move(changed);
  if (++presented_ == 1) Log(kInfo, "Stage: presenting pixel paints");
}

void BrowserStage::PresentShared(void* handle) {
  GpuDevice* gpu = CurrentGpuDevice();
  if (!gpu || !handle) return;
  std::lock_guard lock(mu_);
  if (!swapChain_) return;
  std::lock_guard gpuLock(gpu->lock);
  ComPtr<ID3D11Texture2D> texture = OpenSharedTexture(handle);
  if (!texture) return;
  ComPtr<ID3D11Texture2D> target;
  if (FAILED(swapChain_->GetBuffer(0, uuidof<ID3D11Texture2D>(), reinterpret_cast<void**>(target.GetAddressOf()))))
    return;
  D3D11_TEXTURE2D_DESC desc;
  texture->GetDesc(&desc);
  D3D11_BOX box{0, 0, 0, std::min(swapWidth_, desc.Width), std::min(swapHeight_, desc.Height), 1};
  gpu->context->CopySubresourceRegion(target.Get(), 0, 0, 0, 0, texture.Get(), 0, &box);
  if (mode_ == HandoverKind::kSharedWaited) CopyWatchdog();
  swapChain_->Present(0, 0);
  if (++presented_ == 1) Log(kInfo, "Stage: presenting GPU shared textures");
}

ComPtr<ID3D11Texture2D> BrowserStage::OpenSharedTexture(void* handle) {
  static const CompareObjectHandlesFn compare = LookUpCompareObjectHandles();
  for (Cached& c : shared_)
    if (c.handle == handle || (compare && compare(c.handle, handle))) return c.texture;
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &duplicate, 0, win32::FALSE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  ComPtr<ID3D11Texture2D> texture;
  if (FAILED(CurrentGpuDevice()->device->OpenSharedResource1(duplicate, uuidof<ID3D11Texture2D>(),
                                                             reinterpret_cast<void**>(texture.GetAddressOf())))) {
    CloseHandle(duplicate);
    return nullptr;
  }
  if (shared_.size() >= kMaxCachedTextures) {
    CloseHandle(shared_.front().handle);
    shared_.erase(shared_.begin());
  }
  shared_.push_back({duplicate, texture});
  return texture;
}

void BrowserStage::CopyWatchdog() {
  GpuDevice* gpu = CurrentGpuDevice();
  D3D11_QUERY_DESC desc;
  ComPtr<ID3D11Query> query;
  if (FAILED(gpu->device->CreateQuery(&desc, query.GetAddressOf()))) return;
  gpu->context->End(query.Get());
  gpu->context->Flush();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCopyWaitMs);
  bool done = false;
  while (!done) {
    std::uint32_t result = 0;
    done = gpu->context->GetData(query.Get(), &result, sizeof result, D3D11_ASYNC_GETDATA_DONOTFLUSH) == S_OK;
    if (done || std::chrono::steady_clock::now() >= deadline) break;
    __builtin_ia32_pause();
  }
  if (!watchdogArmed_) return;
  ++copies_;
  if (!done) ++slowCopies_;
  if (copies_ >= kWatchdogWindow) {
    if (slowCopies_ > kSlowCopyLimit && !fallback_.load()) {
      Log(kWarn, "Stage: %d of the last %d copies took over %lld ms: handing over pixels instead", slowCopies_, copies_,
          kCopyWaitMs);
      fallback_.store(true);
    }
    copies_ = 0;
    slowCopies_ = 0;
  }
}

void BrowserStage::DumpFrames() {
  if (frameDumpDir_.empty()) return;
  for (const Slot& s : slots()) {
    const std::string& instance = s.window->spec().instance;
    // The instance comes from the pipe: only plain names become file names.
    if (!s.window->shown() || instance.empty() || !std::all_of(instance.begin(), instance.end(), IsNameChar)) continue;
    const software::Image image = software::Compose(s.window->hwnd(), s.window->pixelWidth(), s.window->pixelHeight());
    const std::string path = frameDumpDir_ + "/" + instance + ".png";
    // Readers never see a half-written picture.
    if (software::WritePng(path + ".tmp", image)) std::rename((path + ".tmp").c_str(), path.c_str());
  }
}

std::uint64_t BrowserStage::presented() const {
  std::lock_guard lock(mu_);
  return presented_;
}

std::vector<RECT> BrowserStage::lastChanged() const {
  std::lock_guard lock(mu_);
  return lastChanged_;
}

std::vector<BrowserStage::Slot> BrowserStage::slots() const {
  std::lock_guard lock(mu_);
  return slots_;
}

std::uint32_t BrowserStage::shownLayout() const {
  std::lock_guard lock(mu_);
  return shownNumber_;
}

std::uint32_t BrowserStage::sentLayout() const {
  std::lock_guard lock(mu_);
  return sentNumber_;
}

ComPtr<IDXGISwapChain1> BrowserStage::swapChain() const {
  std::lock_guard lock(mu_);
  return swapChain_;
}

}  // namespace kivo::overlay_host
