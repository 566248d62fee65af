/*
 * Runs the Direct3D 11, DXGI and DirectComposition calls in ordinary memory, with textures held as
 * rows of four-byte pixels, and composes what a window shows on the CPU. Pixels written through
 * the context land in a swap chain's back buffer; a present makes that buffer the front one and
 * records which rectangles changed. A composition commit copies the live targets' visuals into
 * snapshots kept by window, and the compositor reads those snapshots together with the swap
 * chain's current front buffer. Presents and commits both end by telling the screen code, after
 * their own locks are released. Injected failures, settings and counters sit in one locked state
 * shared by the whole program.
 */
#include "d3d/software.h"

#include "d3d/screen.h"
#include "pkg/base/mutex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>

namespace d3d {
namespace {

// Objects now alive, counted by Ref's constructor and destructor. It lives outside State, so
// making or deleting an object needs no lock, and Reset leaves it alone because the objects
// themselves survive a reset.
std::atomic<int> g_live{0};

// Settings, injected failures and counters, all read and written under mu. Code holding a
// texture's or a swap chain's lock may take this one, as UpdateSubresource and Present1 do, so
// nothing may take those locks while holding it.
struct State {
  kivo::base::Mutex mu;
  std::map<software::Step, HRESULT> failures;
  bool hardwareScheduling = false;
  std::chrono::microseconds queryDelay{0};
  std::u16string hardwareAdapterName = software::kHardwareAdapterName;
  std::vector<software::DeviceRequest> deviceRequests;
  software::Stats stats;
  bool compareObjectHandles = true;
};

State& St() {
  static State state;
  return state;
}

// The tap runs under its lock, so that clearing it waits for a call under
// way: what the tap refers to may end as soon as it is cleared.
struct Tap {
  // Held for the whole call of the tap, so the tap must neither present nor set another tap from
  // inside.
  kivo::base::Mutex mu;
  std::function<void(const software::Image&)> tap KIVO_GUARDED_BY(mu);
};

Tap& PresentTap() {
  static Tap tap;
  return tap;
}

// Gives the result set for this step by Fail, or S_OK when none is set. The entry is not used up:
// the step keeps failing until Reset clears it or Fail stores a success code.
HRESULT Injected(software::Step step) {
  State& s = St();
  std::lock_guard lock(s.mu);
  auto it = s.failures.find(step);
  return it == s.failures.end() ? S_OK : it->second;
}

// Takes the counter as a pointer to member, so a single locked increment serves several fields of
// Stats.
void Count(int software::Stats::*field) {
  State& s = St();
  std::lock_guard lock(s.mu);
  ++(s.stats.*field);
}

// Reference counting shared by every object; Find names the interfaces an
// object answers for (tear-offs are made by overriding QueryInterface).
template <class I>
class Ref : public I {
 public:
  Ref() { ++g_live; }
  ~Ref() override { --g_live; }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local because refs_ is gone once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // An interface the object does not answer for leaves null in out. One that it does answer for
  // comes with a reference that the caller must release.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    IUnknown* found = Find(iid);
    *out = found;
    if (!found) return E_NOINTERFACE;
    found->AddRef();
    return S_OK;
  }

 protected:
  // Subclasses that answer for a further base interface test for it first and then fall back to
  // this.
  virtual IUnknown* Find(REFIID iid) { return iid == uuidof<IUnknown>() || iid == uuidof<I>() ? this : nullptr; }

 private:
  // Starts at one, and that reference belongs to whoever called Make. Factory methods therefore
  // hand the pointer out without AddRef, and smart pointers here adopt it through GetAddressOf,
  // where a plain assignment would add a second reference and leak the object.
  std::atomic<ULONG> refs_{1};
};

template <class T, class... Args>
T* Make(Args&&... args) {
  return new T(std::forward<Args>(args)...);
}

// A shared texture is a memory file: this header, then packed BGRA rows.
struct SharedHeader {
  // Four 32-bit fields, so the pixels start at byte 16. A 64 by 32 texture takes 16 + 64 * 32 * 4
  // = 8208 bytes of file.
  std::uint32_t magic;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t reserved;
};
constexpr std::uint32_t kSharedMagic = 0x5854534B;  // "KSTX"

// Handles are descriptors shifted by one, so descriptor 0 does not turn into a null handle:
// descriptor 3 is handle 4. A null handle becomes descriptor -1, which the system calls refuse.
int HandleFd(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)) - 1; }
HANDLE FdHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd) + 1); }

// The mapping of a shared texture's memory file; unmapped when dropped.
struct SharedMapping {
  // Reads the header first, since the size to map follows from it. A short read, another magic
  // number or a failed mapping gives null. pread leaves the file position alone, which duplicated
  // descriptors share.
  static std::unique_ptr<SharedMapping> Open(int fd) {
    SharedHeader header;
    if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) || header.magic != kSharedMagic)
      return nullptr;
    // Widened before multiplying, so a large texture's byte count does not wrap at 32 bits.
    const std::size_t size = sizeof header + std::size_t{header.width} * header.height * 4;
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return nullptr;
    auto m = std::make_unique<SharedMapping>();
    m->base = static_cast<std::uint8_t*>(base);
    m->size = size;
    m->width = header.width;
    m->height = header.height;
    return m;
  }
  // Open is what fills base and size, and it does so only after mmap succeeded, so there is a real
  // mapping to undo. The mapping does not depend on the descriptor staying open.
  ~SharedMapping() { munmap(base, size); }
  std::uint8_t* Pixels() const { return base + sizeof(SharedHeader); }
  std::uint8_t* base = nullptr;
  std::size_t size = 0;
  UINT width = 0, height = 0;
};

// The pixels live either in pixels_, which starts zeroed, or in a mapped shared file, and shared_
// being set decides which. Both are packed BGRA without padding, so the rest of the code goes
// through Row and need not know the difference.
class Texture final : public Ref<ID3D11Texture2D> {
 public:
  explicit Texture(const D3D11_TEXTURE2D_DESC& desc)
      : desc_(desc), pixels_(std::size_t{desc.Width} * desc.Height * 4) {}
  explicit Texture(std::unique_ptr<SharedMapping> shared) : shared_(std::move(shared)) {
    desc_.Width = shared_->width;
    desc_.Height = shared_->height;
  }
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override { *desc = desc_; }

  // Guards the pixel bytes. Row does not take it: the caller holds it for as long as it uses the
  // pointer. The size is fixed at construction and needs no lock.
  kivo::base::Mutex mu;
  UINT Width() const { return desc_.Width; }
  UINT Height() const { return desc_.Height; }
  std::uint8_t* Row(UINT y) {
    return (shared_ ? shared_->Pixels() : pixels_.data()) + std::size_t{y} * desc_.Width * 4;
  }

 protected:
  IUnknown* Find(REFIID iid) override {
    return iid == uuidof<ID3D11Resource>() ? this : Ref<ID3D11Texture2D>::Find(iid);
  }

 private:
  D3D11_TEXTURE2D_DESC desc_;
  std::vector<std::uint8_t> pixels_;
  std::unique_ptr<SharedMapping> shared_;
};

// Null for a null resource as well as for one that is not a Texture, so callers need a single
// test.
Texture* AsTexture(ID3D11Resource* r) { return dynamic_cast<Texture*>(r); }

class Query final : public Ref<ID3D11Query> {
 public:
  // Empty until End is called; ending the query again moves the time forward.
  std::optional<std::chrono::steady_clock::time_point> ended;
};

class Multithread final : public Ref<ID3D11Multithread> {
 public:
  BOOL SetMultithreadProtected(BOOL on) override { return std::exchange(on_, on); }

 private:
  BOOL on_ = 0;
};

class Context final : public Ref<ID3D11DeviceContext> {
 public:
  // The data pointer means the first pixel of the box, not of the texture, so source rows are
  // counted from the box's top. The box is cut to the texture: columns 60 to 70 of a 64 wide
  // texture copy 4 pixels, 16 bytes, a row. The work is finished when the call returns.
  void UpdateSubresource(ID3D11Resource* dst, UINT, const D3D11_BOX* box, const void* data, UINT rowPitch,
                         UINT) override {
    Texture* t = AsTexture(dst);
    if (!t || !data) return;
    std::lock_guard lock(t->mu);
    D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, t->Width(), t->Height(), 1};
    b.right = std::min(b.right, t->Width());
    b.bottom = std::min(b.bottom, t->Height());
    if (b.left >= b.right || b.top >= b.bottom) return;
    const auto* src = static_cast<const std::uint8_t*>(data);
    for (UINT y = b.top; y < b.bottom; ++y)
      std::copy_n(src + std::size_t{y - b.top} * rowPitch, (b.right - b.left) * 4, t->Row(y) + b.left * 4);
    std::lock_guard stats(St().mu);
    St().stats.texelsUpdated += std::int64_t{b.right - b.left} * (b.bottom - b.top);
  }

  void CopySubresourceRegion(ID3D11Resource* dst, UINT, UINT dstX, UINT dstY, UINT, ID3D11Resource* src, UINT,
                             const D3D11_BOX* srcBox) override {
    Texture* d = AsTexture(dst);
    Texture* s = AsTexture(src);
    // Copying a texture onto itself is ignored; going on would lock the same mutex twice.
    if (!d || !s || d == s) return;
    // Both locks are taken together, so two threads copying between the same textures in opposite
    // directions cannot block each other.
    std::scoped_lock lock(d->mu, s->mu);
    D3D11_BOX b = srcBox ? *srcBox : D3D11_BOX{0, 0, 0, s->Width(), s->Height(), 1};
    // The box is cut by the source's size and by the room left in the destination. With both 64
    // wide, dstX 50 and a box of columns 0 to 32, the right edge becomes min(32, 64, 0 + 14) = 14.
    // The test before the subtraction keeps an offset beyond the edge from wrapping to a huge
    // room.
    b.right = std::min({b.right, s->Width(), b.left + (d->Width() > dstX ? d->Width() - dstX : 0)});
    b.bottom = std::min({b.bottom, s->Height(), b.top + (d->Height() > dstY ? d->Height() - dstY : 0)});
    if (b.left >= b.right || b.top >= b.bottom) return;  // nothing of the box lies inside both
    for (UINT y = b.top; y < b.bottom; ++y)
      std::copy_n(s->Row(y) + b.left * 4, (b.right - b.left) * 4, d->Row(dstY + y - b.top) + dstX * 4);
  }

  void End(ID3D11Query* query) override {
    if (auto* q = dynamic_cast<Query*>(query)) q->ended = std::chrono::steady_clock::now();
  }

  // Reports S_FALSE until queryDelay has passed since End, and also for a query that was never
  // ended. With a delay of 200 microseconds, a poll 150 after End is still S_FALSE and one at 200
  // succeeds. Data may be null to ask for the status alone.
  HRESULT GetData(ID3D11Query* query, void* data, UINT size, UINT) override {
    auto* q = dynamic_cast<Query*>(query);
    if (!q) return E_INVALIDARG;
    std::chrono::microseconds delay;
    {
      std::lock_guard lock(St().mu);
      delay = St().queryDelay;
    }
    if (!q->ended || std::chrono::steady_clock::now() < *q->ended + delay) return S_FALSE;
    if (data && size >= sizeof(BOOL)) *static_cast<BOOL*>(data) = 1;
    return S_OK;
  }

  // Nothing is queued: updates and copies have already run by the time their calls return.
  void Flush() override {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    // A separate object is made for this interface, and the reference it is born with goes to the
    // caller, so no AddRef follows.
    if (iid == uuidof<ID3D11Multithread>()) {
      *out = static_cast<ID3D11Multithread*>(Make<Multithread>());
      return S_OK;
    }
    return Ref<ID3D11DeviceContext>::QueryInterface(iid, out);
  }
};

class Factory;

class Adapter final : public Ref<IDXGIAdapter> {
 public:
  explicit Adapter(std::u16string name) : name_(std::move(name)) {}
  HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) override {
    *desc = {};
    std::u16string_view name(name_);
    // At most 127 characters are copied, so the last of the description's 128 stays zero from the
    // clearing above and ends the string.
    std::copy_n(name.data(), std::min<std::size_t>(name.size(), 127), desc->Description);
    desc->AdapterLuid = {0x1234, 0};
    return S_OK;
  }
  HRESULT GetParent(REFIID iid, void** parent) override;

 private:
  std::u16string name_;
};

// back_ is the buffer being drawn and front_ the one last presented, -1 when there is none.
// serial_ moves with each change of what is shown, and history_ keeps one entry per serial. All of
// it is guarded by mu_, which is not held while the tap or the screen code runs, because they come
// back through Front and Serial.
class SwapChain final : public Ref<IDXGISwapChain1> {
 public:
  explicit SwapChain(const DXGI_SWAP_CHAIN_DESC1& desc) : desc_(desc) { Allocate(); }

  // Index 0 is the only one given out and means the current back buffer. That is a different
  // texture after a present when there are several buffers, so callers fetch it anew for each
  // frame.
  HRESULT GetBuffer(UINT buffer, REFIID iid, void** surface) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = Injected(software::Step::GetBuffer); FAILED(hr)) return hr;
    if (buffer != 0) return DXGI_ERROR_INVALID_CALL;
    return buffers_[back_]->QueryInterface(iid, surface);
  }

  // A count of zero and an unknown format keep the current values, while a zero size is refused.
  // The buffers are replaced, so their pixels are lost and Front gives none until the next
  // present.
  HRESULT ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) override {
    if (HRESULT hr = Injected(software::Step::ResizeBuffers); FAILED(hr)) return hr;
    if (width == 0 || height == 0) return DXGI_ERROR_INVALID_CALL;
    std::lock_guard lock(mu_);
    if (count != 0) desc_.BufferCount = count;
    if (format != DXGI_FORMAT_UNKNOWN) desc_.Format = format;
    desc_.Width = width;
    desc_.Height = height;
    desc_.Flags = flags;
    Allocate();
    Count(&software::Stats::resizes);
    return S_OK;
  }

  HRESULT Present(UINT syncInterval, UINT flags) override { return Present1(syncInterval, flags, nullptr); }

  HRESULT Present1(UINT, UINT, const DXGI_PRESENT_PARAMETERS* params) override {
    {
      // The inner scope ends before Tapped and Changed, since Tapped calls Front, which takes this
      // lock again. The serial has to move before Record, which files the entry under it. With two
      // buffers, front and back go 0 and 1, then 1 and 0.
      std::lock_guard lock(mu_);
      front_ = back_;
      back_ = (back_ + 1) % buffers_.size();
      ++serial_;
      // A present without rectangles is recorded as having none known, which DamageBetween treats
      // as everything changed, unlike an empty list, which would mean nothing did.
      if (params && params->DirtyRectsCount > 0 && params->pDirtyRects)
        Record(std::vector<RECT>(params->pDirtyRects, params->pDirtyRects + params->DirtyRectsCount));
      else
        Record(std::nullopt);
      Count(&software::Stats::presents);
    }
    Tapped();
    screen::Changed();
    return S_OK;
  }

  HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) override {
    std::lock_guard lock(mu_);
    *desc = desc_;
    return S_OK;
  }

  void Tapped() {
    Tap& tap = PresentTap();
    std::lock_guard lock(tap.mu);
    if (!tap.tap) return;
    ComPtr<Texture> front = Front();
    if (!front) return;
    software::Image image{static_cast<int>(front->Width()), static_cast<int>(front->Height()), {}};
    {
      std::lock_guard pixels(front->mu);
      for (UINT y = 0; y < front->Height(); ++y)
        image.bgra.insert(image.bgra.end(), front->Row(y), front->Row(y) + std::size_t{front->Width()} * 4);
    }
    tap.tap(image);
  }

  // The last presented buffer, or none before the first present.
  ComPtr<Texture> Front() {
    // The returned reference keeps the buffer alive even if a resize drops it from buffers_ while
    // the caller still reads it.
    std::lock_guard lock(mu_);
    return front_ < 0 ? ComPtr<Texture>() : buffers_[front_];
  }
  // Moves on every present and every resize.
  std::uint64_t Serial() {
    std::lock_guard lock(mu_);
    return serial_;
  }

  // The rectangles the presents after `since` up to `until` changed; none
  // when one of them is no longer known or changed everything.
  std::optional<std::vector<RECT>> DamageBetween(std::uint64_t since, std::uint64_t until) {
    std::lock_guard lock(mu_);
    if (history_.empty() || since < history_.front().serial || until > serial_) return std::nullopt;
    std::vector<RECT> rects;
    for (std::uint64_t s = since + 1; s <= until; ++s) {
      const std::optional<std::vector<RECT>>& changed = history_[s - history_.front().serial].rects;
      if (!changed) return std::nullopt;
      rects.insert(rects.end(), changed->begin(), changed->end());
    }
    return rects;
  }

 private:
  // Shared by the constructor and ResizeBuffers. It moves the serial and records unknown damage,
  // so a window that compares serials across a resize redraws in full.
  void Allocate() {
    D3D11_TEXTURE2D_DESC t;
    t.Width = desc_.Width;
    t.Height = desc_.Height;
    t.Format = desc_.Format;
    t.BindFlags = D3D11_BIND_RENDER_TARGET;
    buffers_.clear();
    // At least one buffer is made, since Present1 takes the back index modulo their number.
    for (UINT i = 0; i < std::max<UINT>(desc_.BufferCount, 1); ++i) {
      ComPtr<Texture> texture;
      *texture.GetAddressOf() = Make<Texture>(t);
      buffers_.push_back(texture);
    }
    back_ = 0;
    front_ = -1;
    ++serial_;
    Record(std::nullopt);
  }

  // Must be called once for each step of serial_, after the step; a gap would break the indexing
  // in DamageBetween. The oldest entry goes once there are more than kHistory.
  void Record(std::optional<std::vector<RECT>> rects) {
    history_.push_back({serial_, std::move(rects)});
    if (history_.size() > kHistory) history_.pop_front();
  }

  // Enough presents for a screen a couple of frames behind.
  static constexpr std::size_t kHistory = 8;
  struct Damage {
    std::uint64_t serial;
    std::optional<std::vector<RECT>> rects;
  };
  std::deque<Damage> history_;

  kivo::base::Mutex mu_;
  DXGI_SWAP_CHAIN_DESC1 desc_;
  std::vector<ComPtr<Texture>> buffers_;
  std::size_t back_ = 0;
  int front_ = -1;
  std::uint64_t serial_ = 0;
};

class Factory final : public Ref<IDXGIFactory2> {
 public:
  HRESULT GetParent(REFIID, void** parent) override {
    *parent = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT CreateSwapChainForComposition(IUnknown* device, const DXGI_SWAP_CHAIN_DESC1* desc, void*,
                                        IDXGISwapChain1** swapChain) override {
    *swapChain = nullptr;
    if (HRESULT hr = Injected(software::Step::CreateSwapChain); FAILED(hr)) return hr;
    // The device is only checked for being there. Fewer than two buffers are refused, as
    // flip-model swap chains need at least two.
    if (!device || !desc || desc->Width == 0 || desc->Height == 0 || desc->BufferCount < 2)
      return DXGI_ERROR_INVALID_CALL;
    *swapChain = Make<SwapChain>(*desc);
    return S_OK;
  }
};

// Defined here because it makes a Factory, which is not yet a complete type where Adapter is
// declared.
HRESULT Adapter::GetParent(REFIID iid, void** parent) {
  *parent = nullptr;
  if (HRESULT hr = Injected(software::Step::Factory); FAILED(hr)) return hr;
  if (!(iid == uuidof<IDXGIFactory2>())) return E_NOINTERFACE;
  *parent = static_cast<IDXGIFactory2*>(Make<Factory>());
  return S_OK;
}

class Device;

// Stands apart from the Device that made it, with its own reference count and its own copy of the
// adapter name, so it can outlive that device.
class DxgiDevice final : public Ref<IDXGIDevice> {
 public:
  explicit DxgiDevice(std::u16string adapterName) : adapterName_(std::move(adapterName)) {}
  HRESULT GetParent(REFIID iid, void** parent) override {
    ComPtr<IDXGIAdapter> adapter;
    if (HRESULT hr = GetAdapter(adapter.GetAddressOf()); FAILED(hr)) return hr;
    return adapter->QueryInterface(iid, parent);
  }
  HRESULT GetAdapter(IDXGIAdapter** adapter) override {
    *adapter = nullptr;
    if (HRESULT hr = Injected(software::Step::Adapter); FAILED(hr)) return hr;
    *adapter = Make<Adapter>(adapterName_);
    return S_OK;
  }

 private:
  std::u16string adapterName_;
};

class Device final : public Ref<ID3D11Device1> {
 public:
  explicit Device(std::u16string adapterName) : adapterName_(std::move(adapterName)) {
    *context_.GetAddressOf() = Make<Context>();
  }

  // Only BGRA with 8 bits a channel is accepted, since Texture reckons with four bytes a pixel.
  // Initial data goes through UpdateSubresource and so also counts in texelsUpdated.
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                          ID3D11Texture2D** texture) override {
    *texture = nullptr;
    if (!desc || desc->Width == 0 || desc->Height == 0 || desc->Format != DXGI_FORMAT_B8G8R8A8_UNORM)
      return E_INVALIDARG;
    auto* t = Make<Texture>(*desc);
    if (initial && initial->pSysMem)
      context_->UpdateSubresource(t, 0, nullptr, initial->pSysMem, initial->SysMemPitch, 0);
    *texture = t;
    return S_OK;
  }

  HRESULT CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** query) override {
    *query = nullptr;
    if (!desc || desc->Query != D3D11_QUERY_EVENT) return E_INVALIDARG;
    *query = Make<Query>();
    return S_OK;
  }

  // The handle stays with the caller, who may close it afterwards because the mapping lives on.
  // The local pointer holds the birth reference, so when iid is refused the texture is deleted on
  // return.
  HRESULT OpenSharedResource1(HANDLE resource, REFIID iid, void** out) override {
    *out = nullptr;
    auto mapping = SharedMapping::Open(HandleFd(resource));
    if (!mapping) return E_INVALIDARG;
    ComPtr<Texture> texture;
    *texture.GetAddressOf() = Make<Texture>(std::move(mapping));
    Count(&software::Stats::sharedOpens);
    return texture->QueryInterface(iid, out);
  }

  void GetImmediateContext(ID3D11DeviceContext** context) override {
    // The device keeps its own reference to the context, so the caller's is an extra one.
    context_->AddRef();
    *context = context_.Get();
  }

  // Handled ahead of the base class so that each of these two interfaces can be made to fail
  // separately, as on a system that lacks one of them.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == uuidof<ID3D11Device1>()) {
      if (HRESULT hr = Injected(software::Step::Device1); FAILED(hr)) return hr;
    }
    if (iid == uuidof<IDXGIDevice>()) {
      if (HRESULT hr = Injected(software::Step::DxgiDevice); FAILED(hr)) return hr;
      *out = static_cast<IDXGIDevice*>(Make<DxgiDevice>(adapterName_));
      return S_OK;
    }
    return Ref<ID3D11Device1>::QueryInterface(iid, out);
  }

 protected:
  IUnknown* Find(REFIID iid) override { return iid == uuidof<ID3D11Device>() ? this : Ref<ID3D11Device1>::Find(iid); }

 private:
  std::u16string adapterName_;
  ComPtr<Context> context_;
};

// Composition: visuals hold their properties; Commit copies every live
// target's tree into the snapshot the compositor reads.
class Visual final : public Ref<IDCompositionVisual> {
 public:
  HRESULT SetOffsetX(float x) override {
    offsetX = x;
    return S_OK;
  }
  HRESULT SetOffsetY(float y) override {
    offsetY = y;
    return S_OK;
  }
  HRESULT SetContent(IUnknown* c) override {
    if (HRESULT hr = Injected(software::Step::SetContent); FAILED(hr)) return hr;
    ComPtr<IDXGISwapChain1> swapChain;
    // Null clears the content. An object that is not a swap chain is refused and the earlier
    // content stays.
    if (c && FAILED(c->QueryInterface(uuidof<IDXGISwapChain1>(), reinterpret_cast<void**>(swapChain.GetAddressOf()))))
      return E_INVALIDARG;
    content = swapChain;
    return S_OK;
  }
  HRESULT SetClip(const D2D_RECT_F& rect) override {
    clip = rect;
    hasClip = true;
    return S_OK;
  }

  float offsetX = 0, offsetY = 0;
  ComPtr<IDXGISwapChain1> content;
  D2D_RECT_F clip;
  bool hasClip = false;
};

// A copy with its own reference to the swap chain, so composing needs neither the visual nor its
// target to be alive.
struct Snapshot {
  ComPtr<IDXGISwapChain1> content;
  float offsetX = 0, offsetY = 0;
  D2D_RECT_F clip;
  bool hasClip = false;
};

class Target;

// targets holds the live targets, and committed what each window showed at the last Commit. mu
// guards both maps and the targets' root_. Readers copy a snapshot out and let go of the lock
// before they call into the swap chain.
struct Composition {
  kivo::base::Mutex mu;
  std::map<Target*, HWND> targets;
  std::map<HWND, Snapshot> committed;
};

Composition& Comp() {
  static Composition composition;
  return composition;
}

class Target final : public Ref<IDCompositionTarget> {
 public:
  explicit Target(HWND hwnd) : hwnd_(hwnd) {
    std::lock_guard lock(Comp().mu);
    Comp().targets[this] = hwnd;
  }
  // Takes effect at once, without a Commit: the window's snapshot goes with the target.
  ~Target() override {
    std::lock_guard lock(Comp().mu);
    Comp().targets.erase(this);
    Comp().committed.erase(hwnd_);
  }
  HRESULT SetRoot(IDCompositionVisual* visual) override {
    if (HRESULT hr = Injected(software::Step::SetRoot); FAILED(hr)) return hr;
    std::lock_guard lock(Comp().mu);
    // A null visual, or one of another class, leaves the target without a root. The lock is needed
    // because Commit reads root_ from whichever thread it runs on.
    root_ = dynamic_cast<Visual*>(visual);
    return S_OK;
  }
  // Called with the composition lock held. Without a root it returns an empty snapshot, so the
  // window stays committed but composes as transparent.
  Snapshot Take() const {
    if (!root_) return {};
    return {root_->content, root_->offsetX, root_->offsetY, root_->clip, root_->hasClip};
  }

 private:
  HWND hwnd_;
  ComPtr<Visual> root_;
};

class CompositionDevice final : public Ref<IDCompositionDevice> {
 public:
  HRESULT Commit() override {
    if (HRESULT hr = Injected(software::Step::Commit); FAILED(hr)) return hr;
    {
      // Covers the targets of all composition devices, not just this one's. The lock ends with
      // this scope, before the screen code is told, because ContentOf and ComposeArea take it
      // themselves.
      std::lock_guard lock(Comp().mu);
      for (auto& [target, hwnd] : Comp().targets) Comp().committed[hwnd] = target->Take();
    }
    Count(&software::Stats::commits);
    screen::Changed();
    return S_OK;
  }
  HRESULT CreateTargetForHwnd(HWND hwnd, BOOL, IDCompositionTarget** target) override {
    *target = nullptr;
    if (HRESULT hr = Injected(software::Step::CreateTarget); FAILED(hr)) return hr;
    if (!win32::IsWindow(hwnd)) return E_INVALIDARG;
    *target = Make<Target>(hwnd);
    return S_OK;
  }
  HRESULT CreateVisual(IDCompositionVisual** visual) override {
    *visual = nullptr;
    if (HRESULT hr = Injected(software::Step::CreateVisual); FAILED(hr)) return hr;
    *visual = Make<Visual>();
    return S_OK;
  }
};

// Most significant byte first, the order PNG uses: 64 is written as 0, 0, 0, 64.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  PutU32(out, static_cast<std::uint32_t>(data.size()));
  // Marked after the length field, because a chunk's checksum covers its type and data but not the
  // length, and the length counts the data alone.
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  PutU32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

}  // namespace

HRESULT D3D11CreateDevice(void* adapter, D3D_DRIVER_TYPE driverType, void* softwareModule, UINT flags,
                          const D3D_FEATURE_LEVEL* levels, UINT levelCount, UINT sdkVersion, ID3D11Device** device,
                          D3D_FEATURE_LEVEL* featureLevel, ID3D11DeviceContext** context) {
  // Cleared before any check, so a refused call leaves null in both.
  if (device) *device = nullptr;
  if (context) *context = nullptr;
  std::u16string hardwareName;
  {
    State& s = St();
    std::lock_guard lock(s.mu);
    // Recorded before the arguments are checked, so calls that are then refused show up in
    // DeviceRequests too.
    s.deviceRequests.push_back(
        {adapter != nullptr, driverType, softwareModule != nullptr, flags,
         levels ? std::vector<D3D_FEATURE_LEVEL>(levels, levels + levelCount) : std::vector<D3D_FEATURE_LEVEL>(),
         sdkVersion, featureLevel != nullptr, device != nullptr, context != nullptr});
    hardwareName = s.hardwareAdapterName;
  }
  const bool hardware = driverType == D3D_DRIVER_TYPE_HARDWARE;
  if (!hardware && driverType != D3D_DRIVER_TYPE_WARP) return E_INVALIDARG;
  // As the system refuses them: an adapter with a driver type, a software
  // module for a hardware or WARP device, a level count without levels, or
  // a header of another SDK version.
  if (adapter || softwareModule || (levelCount > 0 && !levels) || sdkVersion != D3D11_SDK_VERSION) return E_INVALIDARG;
  if (HRESULT hr = Injected(hardware ? software::Step::HardwareDevice : software::Step::WarpDevice); FAILED(hr))
    return hr;
  // The first level asked for is granted, whatever it is; without a list the answer is 11_0.
  if (featureLevel) *featureLevel = (levels && levelCount > 0) ? levels[0] : D3D_FEATURE_LEVEL_11_0;
  auto* created = Make<Device>(hardware ? hardwareName : std::u16string(software::kWarpAdapterName));
  // The context gets its own reference before the device may be released below, so a caller who
  // wants only the context still receives a live one.
  if (context) created->GetImmediateContext(context);
  if (device)
    *device = created;
  else
    created->Release();
  return S_OK;
}

HRESULT DCompositionCreateDevice(IDXGIDevice* dxgiDevice, REFIID iid, void** device) {
  *device = nullptr;
  if (HRESULT hr = Injected(software::Step::CompositionDevice); FAILED(hr)) return hr;
  if (!dxgiDevice || !(iid == uuidof<IDCompositionDevice>())) return E_INVALIDARG;
  *device = static_cast<IDCompositionDevice*>(Make<CompositionDevice>());
  return S_OK;
}

NTSTATUS D3DKMTOpenAdapterFromLuid(D3DKMT_OPENADAPTERFROMLUID* open) {
  if (FAILED(Injected(software::Step::KmtOpen))) return STATUS_NOT_SUPPORTED;
  // The one adapter handle there is; D3DKMTQueryAdapterInfo refuses others.
  open->hAdapter = 1;
  return STATUS_SUCCESS;
}

NTSTATUS D3DKMTQueryAdapterInfo(const D3DKMT_QUERYADAPTERINFO* query) {
  if (FAILED(Injected(software::Step::KmtQuery))) return STATUS_NOT_SUPPORTED;
  // The buffer size is checked along with the query type, since the answer is written straight
  // into the caller's memory.
  if (query->hAdapter != 1 || query->Type != KMTQAITYPE_WDDM_2_7_CAPS ||
      query->PrivateDriverDataSize < sizeof(D3DKMT_WDDM_2_7_CAPS))
    return STATUS_NOT_SUPPORTED;
  std::lock_guard lock(St().mu);
  static_cast<D3DKMT_WDDM_2_7_CAPS*>(query->pPrivateDriverData)->Value = St().hardwareScheduling ? 2u : 0u;
  return STATUS_SUCCESS;
}

NTSTATUS D3DKMTCloseAdapter(const D3DKMT_CLOSEADAPTER*) { return STATUS_SUCCESS; }

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

// Works within this process only, where both process handles must be the GetCurrentProcess value.
// The copy is a new descriptor that needs its own CloseHandle, and it closes on exec unless
// inherit is set. A null source becomes descriptor -1, so fcntl fails and the call returns 0.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD, BOOL inherit,
                     DWORD) {
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess() || !target) return 0;
  const int fd = fcntl(HandleFd(source), inherit ? F_DUPFD : F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return 0;
  *target = FdHandle(fd);
  return 1;
}

BOOL CloseHandle(HANDLE handle) { return close(HandleFd(handle)) == 0; }

namespace {
// Same kernel object: the same open file, which duplicates share.
BOOL SameObject(HANDLE first, HANDLE second) {
  struct stat a, b;
  if (fstat(HandleFd(first), &a) != 0 || fstat(HandleFd(second), &b) != 0) return 0;
  // Inode numbers are unique only within one device, hence both are compared.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}  // namespace

// Null stands for a system without the function, so callers must test the pointer before using it.
CompareObjectHandlesFn LookUpCompareObjectHandles() {
  std::lock_guard lock(St().mu);
  return St().compareObjectHandles ? &SameObject : nullptr;
}

namespace software {

// Puts settings, failures and counters back to their defaults. The present tap, committed windows
// and objects still alive are untouched, so liveObjects carries over.
void Reset() {
  State& s = St();
  std::lock_guard lock(s.mu);
  s.failures.clear();
  s.hardwareScheduling = false;
  s.queryDelay = {};
  s.hardwareAdapterName = kHardwareAdapterName;
  s.deviceRequests.clear();
  s.stats = {};
  s.compareObjectHandles = true;
}

HANDLE CreateSharedTexture(UINT width, UINT height) {
  if (width == 0 || height == 0) return nullptr;
  const int fd = memfd_create("kivo-shared-texture", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  const SharedHeader header{kSharedMagic, width, height, 0};
  // Growing the file fills it with zeros, so only the header has to be written and the texture
  // starts out transparent. The caller owns the returned handle and ends it with CloseHandle.
  if (ftruncate(fd, static_cast<off_t>(sizeof header + std::size_t{width} * height * 4)) != 0 ||
      pwrite(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    close(fd);
    return nullptr;
  }
  return FdHandle(fd);
}

bool WriteSharedTexture(HANDLE handle, const void* bgra, UINT width, UINT height) {
  return WriteSharedTexture(handle, bgra, width, height,
                            RECT{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)});
}

// bgra is the whole picture, and part selects the same place in it and in the texture. The part is
// cut to the texture: left -5, right 10, top 0, bottom 40 on 64 by 32 becomes columns 0 to 10 and
// rows 0 to 32, 40 bytes a row. A size other than the texture's own writes nothing and returns
// false.
bool WriteSharedTexture(HANDLE handle, const void* bgra, UINT width, UINT height, const RECT& part) {
  auto mapping = SharedMapping::Open(HandleFd(handle));
  if (!mapping || mapping->width != width || mapping->height != height) return false;
  const auto left = static_cast<std::size_t>(std::clamp<LONG>(part.left, 0, static_cast<LONG>(width)));
  const auto right = static_cast<std::size_t>(std::clamp<LONG>(part.right, 0, static_cast<LONG>(width)));
  const auto top = static_cast<std::size_t>(std::clamp<LONG>(part.top, 0, static_cast<LONG>(height)));
  const auto bottom = static_cast<std::size_t>(std::clamp<LONG>(part.bottom, 0, static_cast<LONG>(height)));
  // An empty part counts as done. Without this test the unsigned width below would wrap for a
  // reversed one; reversed rows simply never enter the loop.
  if (left >= right) return true;
  const std::size_t pitch = std::size_t{width} * 4;
  const auto* from = static_cast<const std::uint8_t*>(bgra);
  for (std::size_t y = top; y < bottom; ++y)
    std::memcpy(mapping->Pixels() + y * pitch + left * 4, from + y * pitch + left * 4, (right - left) * 4);
  return true;
}

void SetCompareObjectHandlesPresent(bool present) {
  std::lock_guard lock(St().mu);
  St().compareObjectHandles = present;
}

void SetHardwareAdapterName(std::u16string name) {
  std::lock_guard lock(St().mu);
  St().hardwareAdapterName = std::move(name);
}

std::vector<DeviceRequest> DeviceRequests() {
  std::lock_guard lock(St().mu);
  return St().deviceRequests;
}

void Fail(Step step, HRESULT result) {
  std::lock_guard lock(St().mu);
  St().failures[step] = result;
}

void SetHardwareScheduling(bool on) {
  std::lock_guard lock(St().mu);
  St().hardwareScheduling = on;
}

void SetQueryDelay(std::chrono::microseconds delay) {
  std::lock_guard lock(St().mu);
  St().queryDelay = delay;
}

Stats GetStats() {
  std::lock_guard lock(St().mu);
  Stats stats = St().stats;
  // Filled in at the time of asking, as the count is kept outside the locked state.
  stats.liveObjects = g_live.load();
  return stats;
}

void SetPresentTap(std::function<void(const Image& presented)> tap) {
  // Waits for a tap under way, so once this returns the earlier one is no longer running.
  std::lock_guard lock(PresentTap().mu);
  PresentTap().tap = std::move(tap);
}

// Puts the blue byte lowest and alpha highest: bytes FF 00 00 80 read as 0x800000FF. The position
// must lie inside the image, as it is not checked.
std::uint32_t Image::At(int x, int y) const {
  const std::uint8_t* p = bgra.data() + (std::size_t(y) * width + x) * 4;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// None means nothing is committed for the window; a key with a null swap chain means a commit
// without content. The serial is read now and not at commit time, so a present alone changes the
// key.
std::optional<ContentKey> ContentOf(HWND hwnd, int width, int height) {
  Snapshot shot;
  {
    std::lock_guard lock(Comp().mu);
    auto it = Comp().committed.find(hwnd);
    if (it == Comp().committed.end()) return std::nullopt;
    shot = it->second;
  }
  auto* swapChain = dynamic_cast<SwapChain*>(shot.content.Get());
  ContentKey key{swapChain,
                 swapChain ? swapChain->Serial() : 0,
                 shot.offsetX,
                 shot.offsetY,
                 shot.hasClip,
                 shot.clip.left,
                 shot.clip.top,
                 shot.clip.right,
                 shot.clip.bottom,
                 width,
                 height};
  return key;
}

std::vector<HWND> CommittedWindows() {
  std::lock_guard lock(Comp().mu);
  std::vector<HWND> windows;
  for (const auto& [hwnd, shot] : Comp().committed) windows.push_back(hwnd);
  return windows;
}

// Carries the presents' rectangles through the clip and offset into window pixels and returns the
// one rectangle around them. Damage of columns 28 to 36 with a clip from 32 to 64 and an offset of
// -32 is cut to 32 to 36 and lands on 0 to 4.
RECT ChangedBetween(HWND hwnd, const ContentKey& before, const ContentKey& now) {
  const RECT whole{0, 0, now.width, now.height};
  // With the serial made equal, any difference left is in the swap chain, offset, clip or size,
  // where the rectangles alone cannot tell what changed.
  ContentKey moved = before;
  moved.serial = now.serial;
  if (!(moved == now) || before.serial > now.serial) return whole;
  if (before.serial == now.serial) return {};
  Snapshot shot;
  {
    std::lock_guard lock(Comp().mu);
    auto it = Comp().committed.find(hwnd);
    if (it == Comp().committed.end()) return whole;
    shot = it->second;
  }
  auto* swapChain = dynamic_cast<SwapChain*>(shot.content.Get());
  // The commit may have been replaced since the key was taken, and then the serials belong to
  // another swap chain's history.
  if (!swapChain || swapChain != now.swapChain) return whole;
  const std::optional<std::vector<RECT>> damage = swapChain->DamageBetween(before.serial, now.serial);
  if (!damage) return whole;
  RECT out{};
  for (const RECT& r : *damage) {
    float left = static_cast<float>(r.left), top = static_cast<float>(r.top);
    float right = static_cast<float>(r.right), bottom = static_cast<float>(r.bottom);
    if (now.hasClip) {
      // The clip is in the content's own coordinates, so it is applied before the offset.
      left = std::max(left, now.clipLeft), right = std::min(right, now.clipRight);
      top = std::max(top, now.clipTop), bottom = std::min(bottom, now.clipBottom);
    }
    // Outward to whole pixels: a fractional offset touches both neighbours.
    const RECT w{std::max(0, static_cast<int>(std::floor(left + now.offsetX))),
                 std::max(0, static_cast<int>(std::floor(top + now.offsetY))),
                 std::min(now.width, static_cast<int>(std::ceil(right + now.offsetX))),
                 std::min(now.height, static_cast<int>(std::ceil(bottom + now.offsetY)))};
    // Damage outside the clip or the window must be dropped here, or it would stretch the result.
    // Columns 0 to 32 against a clip starting at 32 leave nothing.
    if (w.left >= w.right || w.top >= w.bottom) continue;
    // The first rectangle replaces the empty one, which would otherwise pull the result to the
    // corner at 0, 0. After that it grows: 8,4 to 18,8 joined with 28,30 to 32,32 gives 8,4 to
    // 32,32.
    out = out.left >= out.right ? w
                                : RECT{std::min(out.left, w.left), std::min(out.top, w.top),
                                       std::max(out.right, w.right), std::max(out.bottom, w.bottom)};
  }
  return out;
}

void ComposeInto(HWND hwnd, int width, int height, std::uint8_t* out, std::size_t stride) {
  ComposeArea(hwnd, width, height, out, stride, {0, 0, width, height});
}

// out is the window's first pixel, not the area's, and pixels outside the area are left as they
// were. That lets a caller keep a picture and bring only its stale part up to date.
void ComposeArea(HWND hwnd, int width, int height, std::uint8_t* out, std::size_t stride, const RECT& area) {
  const int ax0 = std::max(0, area.left), ax1 = std::min(width, area.right);
  const int ay0 = std::max(0, area.top), ay1 = std::min(height, area.bottom);
  if (ax0 >= ax1 || ay0 >= ay1) return;
  // Cleared before the early returns, so a window without a commit, content or presented buffer
  // comes out transparent instead of keeping old pixels.
  for (int y = ay0; y < ay1; ++y)
    std::fill_n(out + std::size_t(y) * stride + std::size_t(ax0) * 4, std::size_t(ax1 - ax0) * 4, 0);
  Snapshot shot;
  {
    std::lock_guard lock(Comp().mu);
    auto it = Comp().committed.find(hwnd);
    if (it == Comp().committed.end()) return;
    shot = it->second;
  }
  auto* swapChain = dynamic_cast<SwapChain*>(shot.content.Get());
  if (!swapChain) return;
  ComPtr<Texture> front = swapChain->Front();
  if (!front) return;
  // The columns of a row that the clip and the buffer let through, in
  // window coordinates; source pixel = window pixel - offset, cut to whole.
  float left = 0, right = static_cast<float>(front->Width());
  float top = 0, bottom = static_cast<float>(front->Height());
  if (shot.hasClip) {
    left = std::max(left, shot.clip.left), right = std::min(right, shot.clip.right);
    top = std::max(top, shot.clip.top), bottom = std::min(bottom, shot.clip.bottom);
  }
  // The first window pixel whose source lies at or past the edge; for a right or bottom edge that
  // is the exclusive end. With an offset of 0.5, edges 0 and 64 give 1 and 65, and pixels 1 and 64
  // read source 0 and 63.
  const auto first = [](float edge, float offset) { return static_cast<int>(std::ceil(edge + offset)); };
  const int x0 = std::max(ax0, first(left, shot.offsetX)), x1 = std::min(ax1, first(right, shot.offsetX));
  const int y0 = std::max(ay0, first(top, shot.offsetY)), y1 = std::min(ay1, first(bottom, shot.offsetY));
  // Held while the rows are read, so an update to the same texture cannot change them halfway.
  std::lock_guard lock(front->mu);
  for (int y = y0; y < y1; ++y) {
    // Never negative before the cast: y starts at or after top plus the offset, and top is at
    // least 0.
    const std::uint8_t* row = front->Row(static_cast<UINT>(static_cast<float>(y) - shot.offsetY));
    std::uint8_t* dst = out + std::size_t(y) * stride;
    for (int x = x0; x < x1;) {
      const auto sx = static_cast<UINT>(static_cast<float>(x) - shot.offsetX);
      // Whole-pixel offsets copy runs; others go pixel by pixel.
      const bool whole = shot.offsetX == std::floor(shot.offsetX);
      // For a whole offset the run is the rest of the row, so the loop goes round once. Otherwise
      // each pixel's source is cut to whole separately. Pixels are copied with their alpha,
      // without blending.
      const int run = whole ? x1 - x : 1;
      std::copy_n(row + std::size_t(sx) * 4, std::size_t(run) * 4, dst + std::size_t(x) * 4);
      x += run;
    }
  }
}

Image Compose(HWND hwnd, int width, int height) {
  Image image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  ComposeInto(hwnd, width, height, image.bgra.data(), std::size_t(width) * 4);
  return image;
}

bool WritePng(const std::string& path, const Image& image) {
  if (image.width <= 0 || image.height <= 0) return false;
  std::vector<std::uint8_t> raw;
  // Each row takes one filter byte and four bytes a pixel, 257 for a width of 64.
  raw.reserve(std::size_t(image.height) * (image.width * 4 + 1));
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.bgra.data() + (std::size_t(y) * image.width + x) * 4;
      const unsigned a = p[3];
      // PNG keeps colour that is not multiplied by alpha, so the multiplication is undone with
      // rounding: a channel of 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128. Alpha 0 gives 0
      // and avoids the division, and the limit of 255 catches channels larger than their alpha.
      auto straight = [a](unsigned c) {
        return static_cast<std::uint8_t>(a ? std::min(255u, (c * 255 + a / 2) / a) : 0);
      };
      // The source is BGRA and the file RGBA, hence the reversed order.
      raw.insert(raw.end(), {straight(p[2]), straight(p[1]), straight(p[0]), static_cast<std::uint8_t>(a)});
    }
  }
  // Starts as the worst-case size, which the buffer needs; compress2 then replaces it with the
  // real size, and the vector is cut to that.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
    return false;
  packed.resize(packedSize);

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  PutU32(header, static_cast<std::uint32_t>(image.width));
  PutU32(header, static_cast<std::uint32_t>(image.height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", {});

  // The pointer closes the file on return, and a file that could not be opened is null, for which
  // fclose is not called.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  return file && std::fwrite(png.data(), 1, png.size(), file.get()) == png.size();
}

}  // namespace software
}  // namespace d3d
