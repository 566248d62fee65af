// The real engines' frame and browser base on a loop of the test's own (a
// queue its thread waits on), so each fault shows without a toolkit: tasks
// out of order or off the UI thread, a browser closed twice or worked on
// once closed, a stop that leaves a browser open, takes work after it or
// waits past its bound, a start that runs twice, and a renderer that ended
// hearing more or its message reaching the next one, and a shared texture
// of the ring handed on holding anything but the frame delivered in it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cef/engine/loop_engine.h"
#include "cef/engine/queue_loop.h"
#include "d3d/software.h"
#include "win32/model.h"

namespace cef::internal {
namespace {

constexpr auto kBound = std::chrono::seconds(20);

// What the renderer heard, in order (UI thread).
class Renderer final : public CefRenderProcessHandler {
 public:
  void OnWebKitInitialized() override { heard.push_back("started"); }
  void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> context) override {
    heard.push_back("context " + std::to_string(context->GetIdentifier()));
  }
  void OnContextReleased(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> context) override {
    heard.push_back("released " + std::to_string(context->GetIdentifier()));
  }
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_process_id_t,
                                CefRefPtr<CefProcessMessage> message) override {
    heard.push_back("message " + message->GetName());
    return true;
  }
  std::vector<std::string> heard;
  IMPLEMENT_REFCOUNTING(Renderer);
};

class App final : public CefApp {
 public:
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return renderer; }
  CefRefPtr<Renderer> renderer = new Renderer;
  IMPLEMENT_REFCOUNTING(App);
};

class Client final : public CefClient, public CefLifeSpanHandler, public CefRequestHandler, public CefRenderHandler {
 public:
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
  void GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override { rect = {0, 0, 800, 600}; }
  void OnBeforeClose(CefRefPtr<CefBrowser>) override { ++closed; }
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser>, cef_termination_status_t, int, const CefString&) override {
    ++terminated;
  }
  std::atomic<int> closed = 0, terminated = 0;
  IMPLEMENT_REFCOUNTING(Client);
};

// A view that is only counted: made, loaded (its document runs again, as
// a real view's commit does), placed and destroyed. Its channel carries the
// drawn area and the socket question, and where asked document messages.
class TestBrowser final : public Browser {
 public:
  TestBrowser(LoopEngine& engine, int id, CefRefPtr<CefClient> client, const CefWindowInfo& info, bool documents)
      : Browser(engine, id, client, info,
                documents ? Ops({PageOp::kArea, PageOp::kAllow, PageOp::kDocument})
                          : Ops({PageOp::kArea, PageOp::kAllow})) {}
  using Browser::secret;
  // As the engines' browsers are made: sized, the renderer starts, the page runs.
  void Create(CefRefPtr<CefApp> app) {
    app_ = app;
    Resize();
    StartRenderer();
    OpenContext();
  }
  // The engine's frames, as its view draws them.
  using Browser::Deliver;
  std::vector<CefRect> placed;
  // UI thread.
  int destroyed = 0;
  int usedAfterDestroyed = 0;  // a destroyed view would have crashed

 private:
  void LoadPage(const std::string&) override {
    usedAfterDestroyed += destroyed;
    ReleaseContext(true);
    OpenContext();
  }
  void DestroyView() override { ++destroyed; }
  void RunInPage(const std::string&) override { usedAfterDestroyed += destroyed; }
  void SizeView(int, int) override {}
  void PlaceView(const CefRect& area) override { placed.push_back(area); }
  void MoveView(const CefRect&, int) override {}
  void ShowView() override {}
  void SendPointer(const Pointer&) override {}
  IMPLEMENT_REFCOUNTING(TestBrowser);
};

// A loop of the test's own: RunLoop drains when woken and returns once quit.
class TestEngine final : public LoopEngine {
 public:
  bool prepares = true, setsUp = true;
  bool documents = false;  // the browsers' channel carries document messages
  // The toolkit's end takes this long (a toolkit that hangs there).
  std::chrono::seconds tearDownTakes{0};
  std::atomic<bool> tornDown = false;
  CefRefPtr<App> app = new App;

  // Runs `fn` on the UI thread and waits for it.
  void OnUiThread(std::function<void()> fn) {
    std::promise<void> done;
    ASSERT_TRUE(PostUi([&] {
      fn();
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
  }

  // The browsers in the order they were made (UI thread).
  std::vector<CefRefPtr<TestBrowser>> Browsers() const {
    std::vector<CefRefPtr<TestBrowser>> all;
    for (const auto& [id, b] : browsers()) all.push_back(static_cast<TestBrowser*>(b.get()));
    return all;
  }

 private:
  bool Prepare(const CefSettings&, CefRefPtr<CefApp>) override { return prepares; }
  bool SetUp(CefRefPtr<CefApp>) override { return setsUp; }
  void TearDown() override {
    std::this_thread::sleep_for(tearDownTakes);
    tornDown = true;
  }
  void RunLoop() override {
    loop_.Run([this] { Drain(); });
  }
  void QuitLoop() override { loop_.Quit(); }
  void Wake() override { loop_.Wake(); }
  void OpenBrowser(int id, CefRefPtr<CefClient> client, const CefWindowInfo& info, const std::string&) override {
    CefRefPtr<TestBrowser> b = new TestBrowser(*this, id, client, info, documents);
    Keep(b);
    b->Create(app);
  }

  QueueLoop loop_;
};

bool Start(TestEngine& engine) {
  int exitCode = 0;
  return engine.Start(CefSettings{}, engine.app, exitCode);
}

TEST(LoopEngine, RunsPostedTasksInOrderOnItsThread) {
  TestEngine engine;
  ASSERT_TRUE(Start(engine));
  std::vector<int> ran;
  bool allOnUi = true;
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(engine.PostUi([&, i] {
      ran.push_back(i);
      allOnUi = allOnUi && engine.OnUi();
    }));
  engine.OnUiThread([] {});
  EXPECT_FALSE(engine.OnUi());
  engine.Stop();
  ASSERT_EQ(ran.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(allOnUi);
}

TEST(LoopEngine, EveryBrowserClosesOnceAndTakesNoWorkOnceClosed) {
  TestEngine engine;
  ASSERT_TRUE(Start(engine));
  CefRefPtr<Client> client = new Client;
  ASSERT_TRUE(engine.CreateBrowser({}, client, "a:", {}));
  ASSERT_TRUE(engine.CreateBrowser({}, client, "b:", {}));
  std::vector<CefRefPtr<TestBrowser>> browsers;
  engine.OnUiThread([&] { browsers = engine.Browsers(); });
  ASSERT_EQ(browsers.size(), 2u);
  // The client closes the first twice, and a reload for it is still queued.
  browsers[0]->CloseBrowser(false);
  browsers[0]->CloseBrowser(false);
  browsers[0]->Reload();
  std::vector<CefRefPtr<TestBrowser>> open;
  engine.OnUiThread([&] { open = engine.Browsers(); });
  EXPECT_EQ(client->closed, 1);
  EXPECT_EQ(open, std::vector{browsers[1]}) << "the engine lets a closed browser go";
  engine.Stop();
  EXPECT_EQ(client->closed, 2);
  for (const auto& b : browsers) {
    EXPECT_EQ(b->destroyed, 1);
    EXPECT_EQ(b->usedAfterDestroyed, 0);
  }
  // Each browser's renderer heard its context end once, at its close.
  EXPECT_EQ(engine.app->renderer->heard,
            (std::vector<std::string>{"started", "context 1", "started", "context 1", "released 1", "released 1"}));
  EXPECT_TRUE(engine.browsers().empty());
  EXPECT_TRUE(engine.tornDown);
  EXPECT_FALSE(engine.PostUi([] {}));
  EXPECT_FALSE(engine.CreateBrowser({}, client, "c:", {}));
  int exitCode = 0;
  EXPECT_FALSE(engine.Start(CefSettings{}, engine.app, exitCode)) << "the toolkit starts once in a process";
  EXPECT_EQ(exitCode, 1);
}

TEST(LoopEngine, AStartThatCannotGoOnFailsWithExitCodeOne) {
  const struct {
    const char* why;
    bool prepares, setsUp;
  } cases[] = {{"refused before the thread", false, true}, {"the toolkit cannot start", true, false}};
  for (const auto& c : cases) {
    TestEngine engine;
    engine.prepares = c.prepares;
    engine.setsUp = c.setsUp;
    int exitCode = 0;
    EXPECT_FALSE(engine.Start(CefSettings{}, engine.app, exitCode)) << c.why;
    EXPECT_EQ(exitCode, 1) << c.why;
    EXPECT_FALSE(engine.PostUi([] {})) << c.why;
    engine.Stop();
    EXPECT_FALSE(engine.tornDown) << c.why << ": nothing was set up";
  }
}

// A toolkit whose end hangs past the stop's bound: the process ends there,
// saying why, instead of the stop waiting on it. Were the wait unbounded,
// the stop would return once the toolkit ended, and the process exit 0.
TEST(LoopEngineDeathTest, AStopPastItsBoundEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestEngine engine;
        engine.tearDownTakes = std::chrono::seconds(40);
        if (Start(engine)) engine.Stop();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "did not end within 10 s");
}

TEST(LoopEngineBrowser, ARendererThatEndedHearsNothingMoreAndAReloadStartsTheNext) {
  TestEngine engine;
  ASSERT_TRUE(Start(engine));
  CefRefPtr<Client> client = new Client;
  ASSERT_TRUE(engine.CreateBrowser({}, client, "a:", {}));
  CefRefPtr<TestBrowser> b;
  engine.OnUiThread([&] {
    b = engine.Browsers().front();
    // A reload asked for and a message sent, then the renderer ends before
    // either is run: the reload starts the next renderer, and the message
    // was for the one that ended.
    b->Reload();
    b->SendProcessMessage(PID_RENDERER, CefProcessMessage::Create("before"));
    b->Terminated(TS_PROCESS_CRASHED, 1, "crashed");
  });
  engine.OnUiThread([&] { b->SendProcessMessage(PID_RENDERER, CefProcessMessage::Create("after")); });
  b->CloseBrowser(false);
  std::vector<std::string> heard;
  engine.OnUiThread([&] { heard = engine.app->renderer->heard; });
  engine.Stop();
  EXPECT_EQ(heard,
            (std::vector<std::string>{"started", "context 1", "started", "context 2", "message after", "released 2"}));
  EXPECT_EQ(client->terminated, 1);
}

// The page's message as a channel's object: members by name, each a text,
// a number or a flag.
class Fields final : public PageFields {
 public:
  std::map<std::string, std::string> texts;
  std::map<std::string, double> numbers;
  std::map<std::string, bool> flags;
  std::string Text(const char* key) const override { return texts.contains(key) ? texts.at(key) : ""; }
  double Number(const char* key) const override { return numbers.contains(key) ? numbers.at(key) : 0; }
  bool Flag(const char* key) const override { return flags.contains(key) && flags.at(key); }
};

TEST(PageMessage, NumbersAreWholeAndSaturatedAndWhatIsMissingIsEmpty) {
  Fields f;
  f.texts = {{"op", "area"}};
  f.numbers = {{"x", 1e300}, {"y", -1e300}, {"width", std::nan("")}, {"height", 2.9}, {"seq", -5}};
  const PageMessage area = ParsePageMessage(f);
  EXPECT_EQ(area.op, PageOp::kArea);
  EXPECT_EQ(area.area, (CefRect{INT_MAX, INT_MIN, 0, 2}));
  EXPECT_EQ(area.seq, 0);
  f.texts = {{"op", "query"}};
  const PageMessage query = ParsePageMessage(f);
  EXPECT_EQ(query.op, PageOp::kQuery);
  EXPECT_EQ(query.request, "");
  EXPECT_FALSE(query.persistent);
  f.texts = {{"op", "navigate"}};
  EXPECT_EQ(ParsePageMessage(f).op, PageOp::kNone);
}

TEST(LoopEngineBrowser, ThePageIsHeardOnlyOnWhatItsChannelCarriesAndItsDocumentsAreaIsCutToThePage) {
  TestEngine engine;
  ASSERT_TRUE(Start(engine));
  CefRefPtr<Client> client = new Client;
  ASSERT_TRUE(engine.CreateBrowser({}, client, "a:", {}));
  std::vector<std::string> answers;
  std::vector<CefRect> placed;
  engine.OnUiThread([&] {
    CefRefPtr<TestBrowser> b = engine.Browsers().front();
    PageMessage document;
    document.op = PageOp::kDocument;
    PageMessage allow;
    allow.op = PageOp::kAllow;
    allow.url = "ws://127.0.0.1:1/";
    PageMessage area;
    area.op = PageOp::kArea;
    area.area = {700, -20, 500, 10};
    area.key = "k";
    // The area routes: before the document's key is known it is a frame's.
    for (const PageMessage& m : {document, allow, area}) answers.push_back(b->Dispatch(m));
    b->Navigated("a:");
    EXPECT_TRUE(b->DocumentShown("a:", "k"));
    answers.push_back(b->Dispatch(area));
    placed = b->placed;
  });
  std::vector<std::string> heard;
  engine.OnUiThread([&] { heard = engine.app->renderer->heard; });
  engine.Stop();
  EXPECT_EQ(answers, (std::vector<std::string>{"", "allow", "", ""}));
  EXPECT_EQ(heard, (std::vector<std::string>{"started", "context 1"})) << "no document was opened";
  EXPECT_EQ(placed, (std::vector<CefRect>{{0, 0, 800, 600}, {700, 0, 100, 10}}));
}

// A document message the page's own script writes, without the engine's
// secret, counts for nothing: neither a new document (which would load the
// last one again) nor the one a navigation brings, whose own message still
// counts.
TEST(LoopEngineBrowser, ADocumentMessageCountsOnlyWithTheEnginesSecret) {
  TestEngine engine;
  engine.documents = true;
  ASSERT_TRUE(Start(engine));
  CefRefPtr<Client> client = new Client;
  ASSERT_TRUE(engine.CreateBrowser({}, client, "a:", {}));
  bool routed = false, forgedRouted = true;
  engine.OnUiThread([&] {
    CefRefPtr<TestBrowser> b = engine.Browsers().front();
    const auto message = [](const std::string& url, const std::string& key, const std::string& secret) {
      PageMessage m;
      m.op = PageOp::kDocument;
      m.url = url;
      m.key = key;
      m.secret = secret;
      return m;
    };
    b->Navigated("a:");
    b->Dispatch(message("a:", "k1", b->secret()));
    for (const std::string& forged : {std::string(), std::string("0123"), b->secret() + "0"})
      b->Dispatch(message("a:", "evil", forged));
    b->Navigated("b:");
    b->Dispatch(message("b:", "evil", ""));
    b->Dispatch(message("b:", "k2", b->secret()));
    routed = b->Routed("k2");
    forgedRouted = b->Routed("evil");
  });
  std::vector<std::string> heard;
  engine.OnUiThread([&] { heard = engine.app->renderer->heard; });
  engine.Stop();
  EXPECT_TRUE(routed) << "the document the navigation brought routes";
  EXPECT_FALSE(forgedRouted);
  EXPECT_EQ(heard,
            (std::vector<std::string>{"started", "context 1", "released 1", "context 2", "released 2", "context 3"}))
      << "two documents opened, none loaded again";
}

// A client that reads each shared texture handed on as the host does: opens
// it on its device, copies it whole into a swap chain a window shows, and
// takes what the window shows.
class TextureReader final : public CefClient, public CefRenderHandler {
 public:
  static constexpr int kWidth = 16, kHeight = 12;

  TextureReader() {
    using namespace d3d;
    D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                      device_.GetAddressOf(), nullptr, context_.GetAddressOf());
    device_.As(&device1_);
    ComPtr<IDXGIDevice> dxgi;
    device_.As(&dxgi);
    ComPtr<IDXGIAdapter> adapter;
    dxgi->GetAdapter(adapter.GetAddressOf());
    ComPtr<IDXGIFactory2> factory;
    adapter->GetParent(uuidof<IDXGIFactory2>(), reinterpret_cast<void**>(factory.GetAddressOf()));
    DXGI_SWAP_CHAIN_DESC1 desc;
    desc.Width = kWidth;
    desc.Height = kHeight;
    factory->CreateSwapChainForComposition(device_.Get(), &desc, nullptr, swapChain_.GetAddressOf());
    DCompositionCreateDevice(dxgi.Get(), uuidof<IDCompositionDevice>(),
                             reinterpret_cast<void**>(dcomp_.GetAddressOf()));
    hwnd_ = win32::model::CreateForeignWindow({.title = u"overlay", .rect = {0, 0, kWidth, kHeight}});
    dcomp_->CreateTargetForHwnd(hwnd_, 1, target_.GetAddressOf());
    dcomp_->CreateVisual(visual_.GetAddressOf());
    target_->SetRoot(visual_.Get());
    visual_->SetContent(swapChain_.Get());
    dcomp_->Commit();
  }

  CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
  void GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override { rect = {0, 0, kWidth, kHeight}; }
  void OnPaint(CefRefPtr<CefBrowser>, cef_paint_element_type_t, const std::vector<CefRect>&, const void*, int,
               int) override {
    ++pixelFrames;
  }
  void OnAcceleratedPaint(CefRefPtr<CefBrowser>, cef_paint_element_type_t, const std::vector<CefRect>&,
                          const CefAcceleratedPaintInfo& info) override {
    using namespace d3d;
    handles.push_back(info.shared_texture_handle);
    shown.emplace_back();
    ComPtr<ID3D11Texture2D> texture, back;
    if (!device1_ || FAILED(device1_->OpenSharedResource1(info.shared_texture_handle, uuidof<ID3D11Texture2D>(),
                                                          reinterpret_cast<void**>(texture.GetAddressOf()))))
      return;
    swapChain_->GetBuffer(0, uuidof<ID3D11Texture2D>(), reinterpret_cast<void**>(back.GetAddressOf()));
    context_->CopySubresourceRegion(back.Get(), 0, 0, 0, 0, texture.Get(), 0, nullptr);
    swapChain_->Present(0, 0);
    shown.back() = software::Compose(hwnd_, kWidth, kHeight);
  }

  // UI thread: each texture handed on, and what it held then.
  std::vector<void*> handles;
  std::vector<d3d::software::Image> shown;
  int pixelFrames = 0;
  IMPLEMENT_REFCOUNTING(TextureReader);

 private:
  d3d::ComPtr<d3d::ID3D11Device> device_;
  d3d::ComPtr<d3d::ID3D11Device1> device1_;
  d3d::ComPtr<d3d::ID3D11DeviceContext> context_;
  d3d::ComPtr<d3d::IDXGISwapChain1> swapChain_;
  d3d::ComPtr<d3d::IDCompositionDevice> dcomp_;
  d3d::ComPtr<d3d::IDCompositionTarget> target_;
  d3d::ComPtr<d3d::IDCompositionVisual> visual_;
  win32::HWND hwnd_ = nullptr;
};

// A page's frame as an engine draws it: each frame paints its damage inside
// the drawn area in a colour of its own over the last frame, and is clear
// outside the area. `changed` is the damage and every pixel that differs
// from the last frame.
struct PageFrame {
  std::vector<std::uint32_t> pixels;
  CefRect changed;

  PageFrame Next(std::uint32_t colour, const CefRect& area, const CefRect& damage) const {
    const int w = TextureReader::kWidth, h = TextureReader::kHeight;
    PageFrame next{pixels, damage};
    auto inside = [](const CefRect& r, int x, int y) {
      return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
    };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint32_t& p = next.pixels[y * w + x];
        if (!inside(area, x, y))
          p = 0;
        else if (inside(damage, x, y))
          p = colour;
        if (p != pixels[y * w + x]) next.changed = Union(next.changed, {x, y, 1, 1});
      }
    return next;
  }
};

// Frames kept in one drawn area, then in another that lies partly outside
// it, then in the first again, damage in a different place each time, so
// that each of the ring's three textures is written again with the same
// area (only the area and what changed need writing) and after another
// area (all of it does): every texture handed on holds the frame.
TEST(LoopEngineBrowser, EachSharedTextureHandedOnHoldsTheFrameDeliveredInIt) {
  TestEngine engine;
  ASSERT_TRUE(Start(engine));
  CefRefPtr<TextureReader> reader = new TextureReader;
  CefWindowInfo info;
  info.SetAsWindowless(nullptr);
  info.shared_texture_enabled = true;
  ASSERT_TRUE(engine.CreateBrowser(info, reader, "a:", {}));
  const CefRect a{2, 2, 10, 8}, b{6, 4, 10, 8};
  const struct {
    CefRect area, damage;
  } steps[] = {
      {a, a},
      {a, {3, 3, 2, 2}},
      {a, {8, 6, 3, 3}},
      {a, {4, 7, 2, 2}},
      {a, {10, 3, 4, 4}},
      {b, {7, 5, 3, 3}},
      {b, {12, 9, 2, 2}},
      {b, {6, 4, 2, 2}},
      {b, {9, 10, 3, 2}},
      {a, {2, 2, 3, 3}},
      {a, {5, 8, 2, 2}},
      {a, {9, 2, 2, 2}},
      {a, {3, 6, 2, 2}},
      {a, {11, 7, 1, 1}},
  };
  std::vector<PageFrame> frames;
  PageFrame frame{std::vector<std::uint32_t>(TextureReader::kWidth * TextureReader::kHeight), {}};
  std::uint32_t colour = 0xFF102030u;
  for (const auto& step : steps) frames.push_back(frame = frame.Next(colour += 0x00010305u, step.area, step.damage));
  engine.OnUiThread([&] {
    CefRefPtr<TestBrowser> browser = engine.Browsers().front();
    for (std::size_t i = 0; i < frames.size(); ++i)
      browser->Deliver(reinterpret_cast<const unsigned char*>(frames[i].pixels.data()), TextureReader::kWidth,
                       TextureReader::kHeight, frames[i].changed, steps[i].area);
  });
  engine.Stop();
  EXPECT_EQ(reader->pixelFrames, 0);
  ASSERT_EQ(reader->shown.size(), frames.size());
  EXPECT_EQ(std::set(reader->handles.begin(), reader->handles.end()).size(), 3u) << "one ring of three, reused";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const d3d::software::Image& image = reader->shown[i];
    ASSERT_EQ(image.width, TextureReader::kWidth) << "frame " << i << " was not read";
    int wrong = 0;
    for (int y = 0; y < TextureReader::kHeight; ++y)
      for (int x = 0; x < TextureReader::kWidth; ++x)
        if (image.At(x, y) != frames[i].pixels[y * TextureReader::kWidth + x] && ++wrong == 1)
          ADD_FAILURE() << "frame " << i << " at " << x << ", " << y << ": 0x" << std::hex << image.At(x, y)
                        << " for 0x" << frames[i].pixels[y * TextureReader::kWidth + x];
    EXPECT_EQ(wrong, 0) << "frame " << i;
  }
}

}  // namespace
}  // namespace cef::internal
