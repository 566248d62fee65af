#include "cef/engine/browser.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <random>
#include <utility>

#include "cef/engine/loop_engine.h"
#include "cef/runtime/internal.h"
#include "d3d/software.h"

namespace cef::internal {
namespace {

// Shared textures in flight: the host may still be copying the previous one.
constexpr std::size_t kSharedTextures = 3;

// `r` cut to a width × height frame.
CefRect Within(const CefRect& r, int width, int height) {
  const int left = std::clamp(r.x, 0, width), top = std::clamp(r.y, 0, height);
  const int right = std::clamp(r.x + r.width, left, width), bottom = std::clamp(r.y + r.height, top, height);
  return {left, top, right - left, bottom - top};
}

// 128 random bits, in hex.
std::string NewSecret() {
  std::random_device random;
  std::string hex;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    hex += part;
  }
  return hex;
}

}  // namespace

Browser::PageOps Browser::Ops(std::initializer_list<PageOp> ops) {
  PageOps set;
  for (PageOp op : ops) set.set(static_cast<std::size_t>(op));
  return set;
}

Browser::Browser(LoopEngine& engine, int id, CefRefPtr<CefClient> client, const CefWindowInfo& info, PageOps ops)
    : client_(client),
      id_(id),
      secret_(NewSecret()),
      engine_(engine),
      sharedTextures_(info.shared_texture_enabled),
      ops_(ops) {}

Browser::~Browser() = default;

void Browser::Reload() {
  Post(this, [](Browser& b) {
    if (b.closed_) return;
    if (!b.renderer_) b.StartRenderer();
    // Before its first document, the page's address is the one it was made with.
    b.LoadPage(b.shown_.empty() ? b.url_ : b.shown_);
  });
}

void Browser::CloseBrowser(bool) {
  Post(this, [](Browser& b) { b.Close(); });
}

void Browser::WasResized() {
  Post(this, [](Browser& b) {
    if (!b.closed_) b.Resize();
  });
}

void Browser::WasHidden(bool hidden) {
  Post(this, [hidden](Browser& b) {
    b.hidden_ = hidden;
    if (!hidden && !b.closed_) b.ShowView();
  });
}

void Browser::SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) {
  Post(this, [event, mouseLeave](Browser& b) {
    b.Point(event, mouseLeave ? Pointer::Kind::kLeave : Pointer::Kind::kMove, MBT_LEFT);
  });
}

void Browser::SendMouseClickEvent(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouseUp, int) {
  Post(this, [event, type, mouseUp](Browser& b) {
    b.Point(event, mouseUp ? Pointer::Kind::kRelease : Pointer::Kind::kPress, type);
  });
}

void Browser::Point(const CefMouseEvent& event, Pointer::Kind kind, cef_mouse_button_type_t button) {
  if (closed_) return;
  // The view lies at its area's place in the page.
  SendPointer({kind, event.x - area_.rect().x, event.y - area_.rect().y, button, event.modifiers});
}

void Browser::SendProcessMessage(cef_process_id_t target, CefRefPtr<CefProcessMessage> message) {
  const int generation = generation_;
  Post(this, [target, message, generation](Browser& b) {
    if (target == PID_BROWSER) {
      if (b.client_ && !b.closed_) b.client_->OnProcessMessageReceived(&b, &b, PID_RENDERER, message);
    } else if (b.renderer_ && b.generation_ == generation) {
      b.renderer_->OnProcessMessageReceived(&b, &b, PID_BROWSER, message);
    }
  });
}

void Browser::Close() {
  if (closed_) return;
  ReleaseContext(true);
  closed_ = true;
  // The engine's entry may hold the last reference.
  CefRefPtr<Browser> self(this);
  if (auto life = client_->GetLifeSpanHandler()) life->OnBeforeClose(this);
  DestroyView();
  CloseTextures();
  client_ = nullptr;
  renderer_ = nullptr;
  app_ = nullptr;
  engine_.Forget(id_);
}

bool Browser::AllowRequest(const std::string& url) {
  if (closed_) return false;
  return AllowLoad(client_, this, this, NewRequest(url));
}

bool Browser::AllowNavigation(const std::string& url, bool userGesture, bool redirect) {
  if (closed_) return false;
  CefRefPtr<CefRequestHandler> rh = client_->GetRequestHandler();
  return !rh || !rh->OnBeforeBrowse(this, this, NewRequest(url), userGesture, redirect);
}

void Browser::Navigated(const std::string& url) {
  navigated_ = url;
  expected_ = true;
}

bool Browser::DocumentShown(const std::string& url, const std::string& key) {
  if (std::exchange(expected_, false) || closed_) {
    key_ = key;
    shown_ = navigated_;
    return true;
  }
  if (AllowNavigation(url, false, false))
    Console(LOGSEVERITY_ERROR, "a document came without a navigation; the page is loaded again", url, 0);
  if (!shown_.empty()) LoadPage(shown_);
  return false;
}

void Browser::Popup(const std::string& url, bool userGesture) {
  if (closed_) return;
  if (auto life = client_->GetLifeSpanHandler())
    life->OnBeforePopup(this, this, url, "", CEF_WOD_NEW_POPUP, userGesture);
}

void Browser::Console(cef_log_severity_t level, const std::string& message, const std::string& source, int line) {
  if (closed_) return;
  if (auto display = client_->GetDisplayHandler()) display->OnConsoleMessage(this, level, message, source, line);
}

void Browser::Terminated(cef_termination_status_t status, int code, const std::string& why) {
  if (closed_) return;
  ReleaseContext(false);
  renderer_ = nullptr;
  ++generation_;
  if (auto rh = client_->GetRequestHandler()) rh->OnRenderProcessTerminated(this, status, code, why);
}

std::string Browser::Dispatch(const PageMessage& m) {
  if (closed_ || !ops_.test(static_cast<std::size_t>(m.op))) return {};
  const bool routes =
      m.op == PageOp::kQuery || m.op == PageOp::kCancel || m.op == PageOp::kArea || m.op == PageOp::kCovered;
  if (routes && !Routed(m.key)) return {};
  switch (m.op) {
    case PageOp::kQuery:
      router_.Query(this, m.seq, m.request, m.persistent);
      break;
    case PageOp::kCancel:
      router_.Cancel(m.seq);
      break;
    case PageOp::kConsole:
      Console(static_cast<cef_log_severity_t>(std::clamp<int>(m.level, LOGSEVERITY_VERBOSE, LOGSEVERITY_ERROR)),
              m.message, m.source, m.line);
      break;
    case PageOp::kBlocked:
      (void)AllowRequest(m.url);  // the hooks hear of it and log it; it stays blocked
      break;
    case PageOp::kAllow:
      return AllowRequest(m.url) ? "allow" : "deny";
    case PageOp::kDocument:
      if (m.secret == secret_)
        DocumentRuns(m.url, m.key);
      else
        Console(LOGSEVERITY_WARNING, "a document message not the engine's own was ignored", m.url, 0);
      break;
    case PageOp::kArea: {
      const int x = Saturate(m.area.x, 0, width_ - 1), y = Saturate(m.area.y, 0, height_ - 1);
      const CefRect area{x, y, Saturate(m.area.width, 1, width_ - x), Saturate(m.area.height, 1, height_ - y)};
      // Each move holds frames for a few: one that began while the last was
      // held waits for a frame between them, or a page naming a new area
      // every frame (a window resized by dragging) would never show one.
      if (area_.Name(area)) Cover(area);
      break;
    }
    case PageOp::kCovered:
      Covered(m.move);
      break;
    default:
      break;
  }
  return {};
}

bool Browser::Opened() {
  StartRenderer();
  if (auto life = client_->GetLifeSpanHandler()) life->OnAfterCreated(this);
  return !closed_;
}

void Browser::StartRenderer() {
  RendererStarted(StartProcess("renderer", app_));
  renderer_ = app_ ? app_->GetRenderProcessHandler() : nullptr;
  if (renderer_) renderer_->OnWebKitInitialized();
}

void Browser::ReleaseContext(bool tell) {
  if (PageContext* context = router_.Context(); context && tell && renderer_)
    renderer_->OnContextReleased(this, this, context);
  router_.Close();
}

void Browser::NewDocument(const std::string& url) {
  ReleaseContext(true);
  if (!url.empty()) url_ = url;
  area_.NewDocument();
  Cover({0, 0, width_, height_});
  OpenContext();
}

void Browser::OpenContext() {
  ++contexts_;
  if (!renderer_) return;
  router_.Open(new PageContext(this, contexts_));
  renderer_->OnContextCreated(this, this, router_.Context());
}

void Browser::Resize() {
  CefRect rect{0, 0, 1, 1};
  if (auto render = client_->GetRenderHandler()) render->GetViewRect(this, rect);
  const int w = std::max(1, rect.width), h = std::max(1, rect.height);
  if (w == width_ && h == height_) return;
  width_ = w;
  height_ = h;
  SizeView(w, h);
  // The slots move with the page's size: the view covers all of it until the
  // page says where it draws now.
  area_.NewSize();
  Cover({0, 0, w, h});
}

void Browser::Cover(const CefRect& area) {
  const bool moved = area_.Cover(area);
  PlaceView(area);
  // Frames drawn before the document scrolled, and the engine's pipeline
  // drew that, would put the page at the old place or size: they wait.
  if (moved) MoveView(area, area_.move());
}

void Browser::Taken() {
  // A frame came between the moves: the area named meanwhile is next.
  if (const std::optional<CefRect> next = area_.Taken()) Cover(*next);
}

void Browser::Deliver(const unsigned char* pixels, int w, int h, const CefRect& changed, const CefRect& area) {
  if (w <= 0 || h <= 0) return;
  const CefRect dirty = Within(changed, w, h);
  if (dirty.width == 0 || dirty.height == 0) return;
  CefRefPtr<CefRenderHandler> render = client_->GetRenderHandler();
  if (!render) return;
  if (!sharedTextures_) {
    render->OnPaint(this, PET_VIEW, {dirty}, pixels, w, h);
    return;
  }
  if (w != textureWidth_ || h != textureHeight_) {
    CloseTextures();
    textureWidth_ = w;
    textureHeight_ = h;
  }
  if (textures_.size() < kSharedTextures) textures_.push_back({d3d::software::CreateSharedTexture(w, h), {}});
  Texture& texture = textures_[nextTexture_++ % textures_.size()];
  if (!texture.handle) return;
  // A texture last written with the same area differs from this frame in
  // that area and what changed only (both are clear outside it); any other
  // is written whole.
  const CefRect part = texture.area == area && area.width > 0 ? Union(dirty, area) : CefRect{0, 0, w, h};
  const d3d::RECT rect{part.x, part.y, part.x + part.width, part.y + part.height};
  texture.area = {};
  if (!d3d::software::WriteSharedTexture(texture.handle, pixels, w, h, rect)) return;
  texture.area = area;
  render->OnAcceleratedPaint(this, PET_VIEW, {dirty}, {texture.handle, w, h});
}

void Browser::CloseTextures() {
  for (const Texture& t : textures_) d3d::CloseHandle(t.handle);
  textures_.clear();
}

void Browser::PostUi(std::function<void()> task) { engine_.PostUi(std::move(task)); }

}  // namespace cef::internal
