// The Direct3D 11, DXGI and DirectComposition interface the overlay host is
// written against, with COM-style reference counting.
//
// Names and semantics follow the platform's so that host code reads as it
// would on Windows. This build backs them with a software device (CPU BGRA
// textures, a two-buffer composition swapchain, targets and visuals whose
// committed tree a compositor renders); software.h controls it in tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "win32/windows.h"

namespace d3d {

using win32::BOOL;
using win32::HRESULT;
using win32::HWND;
using win32::LONG;
using win32::POINT;
using win32::RECT;
using win32::UINT;
using ULONG = std::uint32_t;
using NTSTATUS = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
// The codes are written unsigned because they exceed the signed 32-bit range; as a 32-bit HRESULT
// this one becomes -2147467259, and that sign is what FAILED tests.
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001u);
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004u);
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);

// Only the sign counts, so S_FALSE (1) passes as success. A caller that must tell "done" from "not
// yet" has to compare with S_OK.
inline bool FAILED(HRESULT hr) { return hr < 0; }
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

// Ids are compared by the text of their names, not by pointer, so copies in different translation
// units still match. `name` must not be null, and two interfaces must not share one.
struct IID {
  const char* name;
  bool operator==(const IID& other) const { return std::strcmp(name, other.name) == 0; }
};
using REFIID = const IID&;

// Every interface names its id as `kIid`; uuidof<T>() reads it.
template <class T>
constexpr REFIID uuidof() {
  // An interface that forgets its own `kIid` still compiles, because it inherits its base's, and a
  // query for it would then ask for the base.
  return T::kIid;
}

class IUnknown {
 public:
  static constexpr IID kIid{"IUnknown"};
  // By COM's rule a successful query hands out a reference of its own, which the caller must
  // release.
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // Protected, so a holder cannot delete through the interface; Release is the way to let go.
  virtual ~IUnknown() = default;
};

// An owning interface reference, released when dropped.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Adds a reference of its own. A pointer that a create call already returned with a reference
  // should come in through GetAddressOf instead, or that extra reference is never released.
  ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  // Takes over the source's reference without touching the count and leaves the source null.
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // `o` is already a copy or a moved value, so swapping leaves the old pointer in it to be
  // released on return. Assigning a pointer to itself therefore works.
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases nothing: writing through it while a pointer is held loses that reference. Use
  // ReleaseAndGetAddressOf when the pointer may be set.
  T** GetAddressOf() { return &p_; }
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &p_;
  }
  void Reset() {
    // The member is null before Release runs, so code reached from the object's destruction cannot
    // release it a second time.
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  template <class U>
  HRESULT As(ComPtr<U>* out) const {
    // `out` drops what it held before the query runs, but is left untouched when this pointer is
    // null. The slot is later read as a U*, so QueryInterface must store exactly that pointer
    // type.
    return p_ ? p_->QueryInterface(uuidof<U>(), reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()))
              : E_NOINTERFACE;
  }

 private:
  T* p_ = nullptr;
};

// Formats, descriptions and boxes.
enum DXGI_FORMAT : UINT { DXGI_FORMAT_UNKNOWN = 0, DXGI_FORMAT_B8G8R8A8_UNORM = 87 };
enum D3D_DRIVER_TYPE : UINT { D3D_DRIVER_TYPE_HARDWARE = 1, D3D_DRIVER_TYPE_WARP = 5 };
// The top two hex digits are major and minor version: 0xb100 is 11.1. Higher levels therefore
// compare greater.
enum D3D_FEATURE_LEVEL : UINT {
  D3D_FEATURE_LEVEL_10_1 = 0xa100,
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
};
inline constexpr UINT D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
inline constexpr UINT D3D11_SDK_VERSION = 7;
inline constexpr UINT D3D11_USAGE_DEFAULT = 0;
// Bind flags are separate bits to be combined: 0x8 | 0x20 = 0x28 makes a texture both readable by
// shaders and drawable.
inline constexpr UINT D3D11_BIND_SHADER_RESOURCE = 0x8;
inline constexpr UINT D3D11_BIND_RENDER_TARGET = 0x20;
// Polling with this flag does not submit queued commands, so the caller has to Flush first or the
// query may never finish.
inline constexpr UINT D3D11_ASYNC_GETDATA_DONOTFLUSH = 0x1;
enum D3D11_QUERY : UINT { D3D11_QUERY_EVENT = 0 };

struct DXGI_SAMPLE_DESC {
  UINT Count = 1;
  UINT Quality = 0;
};

struct D3D11_TEXTURE2D_DESC {
  UINT Width = 0;
  UINT Height = 0;
  UINT MipLevels = 1;
  UINT ArraySize = 1;
  DXGI_FORMAT Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  DXGI_SAMPLE_DESC SampleDesc;
  UINT Usage = D3D11_USAGE_DEFAULT;
  UINT BindFlags = 0;
  UINT CPUAccessFlags = 0;
  UINT MiscFlags = 0;
};

struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem = nullptr;
  // Bytes from the start of one row to the next, not pixels: a tightly packed BGRA row 100 pixels
  // wide takes 400.
  UINT SysMemPitch = 0;
  UINT SysMemSlicePitch = 0;
};

// Right, bottom and back are exclusive: left 10 and right 30 cover 20 columns. `back` defaults to
// 1 because a 2D texture is one slice deep, and 0 would make the box empty.
struct D3D11_BOX {
  UINT left = 0, top = 0, front = 0, right = 0, bottom = 0, back = 1;
};

struct D3D11_QUERY_DESC {
  D3D11_QUERY Query = D3D11_QUERY_EVENT;
  UINT MiscFlags = 0;
};

struct LUID {
  std::uint32_t LowPart = 0;
  std::int32_t HighPart = 0;
};

struct DXGI_ADAPTER_DESC {
  char16_t Description[128] = {};
  UINT VendorId = 0;
  UINT DeviceId = 0;
  LUID AdapterLuid;
};

enum DXGI_SCALING : UINT { DXGI_SCALING_STRETCH = 0 };
enum DXGI_SWAP_EFFECT : UINT { DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL = 3 };
// Colour channels are already multiplied by alpha, so half-transparent white is about (128, 128,
// 128, 128), not (255, 255, 255, 128).
enum DXGI_ALPHA_MODE : UINT { DXGI_ALPHA_MODE_PREMULTIPLIED = 1 };
inline constexpr UINT DXGI_USAGE_RENDER_TARGET_OUTPUT = 0x20;

// What a present changed of the back buffer: no rectangles means all of it.
struct DXGI_PRESENT_PARAMETERS {
  UINT DirtyRectsCount = 0;
  RECT* pDirtyRects = nullptr;
  RECT* pScrollRect = nullptr;
  POINT* pScrollOffset = nullptr;
};

struct DXGI_SWAP_CHAIN_DESC1 {
  UINT Width = 0;
  UINT Height = 0;
  DXGI_FORMAT Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  BOOL Stereo = 0;
  DXGI_SAMPLE_DESC SampleDesc;
  UINT BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  // Flipping needs at least two buffers. With two, the next back buffer holds the frame before
  // last, so a partial redraw must also cover what the last frame changed.
  UINT BufferCount = 2;
  DXGI_SCALING Scaling = DXGI_SCALING_STRETCH;
  DXGI_SWAP_EFFECT SwapEffect = DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
  DXGI_ALPHA_MODE AlphaMode = DXGI_ALPHA_MODE_PREMULTIPLIED;
  UINT Flags = 0;
};

struct D2D_RECT_F {
  float left = 0, top = 0, right = 0, bottom = 0;
};

// Direct3D 11.
class ID3D11Resource : public IUnknown {
 public:
  static constexpr IID kIid{"ID3D11Resource"};
};

class ID3D11Texture2D : public ID3D11Resource {
 public:
  static constexpr IID kIid{"ID3D11Texture2D"};
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};

class ID3D11Query : public IUnknown {
 public:
  static constexpr IID kIid{"ID3D11Query"};
};

class ID3D11DeviceContext : public IUnknown {
 public:
  static constexpr IID kIid{"ID3D11DeviceContext"};
  // `data` points at the box's first pixel, not the texture's, and a null box means the whole
  // subresource.
  virtual void UpdateSubresource(ID3D11Resource* dst, UINT dstSubresource, const D3D11_BOX* box, const void* data,
                                 UINT rowPitch, UINT depthPitch) = 0;
  virtual void CopySubresourceRegion(ID3D11Resource* dst, UINT dstSubresource, UINT dstX, UINT dstY, UINT dstZ,
                                     ID3D11Resource* src, UINT srcSubresource, const D3D11_BOX* srcBox) = 0;
  virtual void End(ID3D11Query* query) = 0;
  // For an event query, S_FALSE means the GPU has not yet reached the matching End; S_OK means it
  // has.
  virtual HRESULT GetData(ID3D11Query* query, void* data, UINT size, UINT flags) = 0;
  virtual void Flush() = 0;
};

class ID3D11Multithread : public IUnknown {
 public:
  static constexpr IID kIid{"ID3D11Multithread"};
  virtual BOOL SetMultithreadProtected(BOOL on) = 0;
};

class ID3D11Device : public IUnknown {
 public:
  static constexpr IID kIid{"ID3D11Device"};
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                  ID3D11Texture2D** texture) = 0;
  virtual HRESULT CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** query) = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
};

// Kernel handles of shared resources (a shared texture names one).
using HANDLE = void*;
using win32::DWORD;
// With this option the `access` argument is ignored and the copy gets the source handle's rights.
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
HANDLE GetCurrentProcess();
// The duplicate is a handle in its own right and needs its own CloseHandle; closing the source
// leaves it valid.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options);
BOOL CloseHandle(HANDLE handle);
// kernelbase's CompareObjectHandles, looked up by name: true when both
// handles name the same kernel object. Null when the system lacks it.
using CompareObjectHandlesFn = BOOL (*)(HANDLE first, HANDLE second);
CompareObjectHandlesFn LookUpCompareObjectHandles();

class ID3D11Device1 : public ID3D11Device {
 public:
  static constexpr IID kIid{"ID3D11Device1"};
  virtual HRESULT OpenSharedResource1(HANDLE resource, REFIID iid, void** out) = 0;
};

HRESULT D3D11CreateDevice(void* adapter, D3D_DRIVER_TYPE driverType, void* software, UINT flags,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT featureLevelCount, UINT sdkVersion,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* featureLevel, ID3D11DeviceContext** context);

// DXGI.
class IDXGIObject : public IUnknown {
 public:
  static constexpr IID kIid{"IDXGIObject"};
  // Walking up leads from a device's adapter to the factory that made it, which is how a swap
  // chain can be created on the same adapter.
  virtual HRESULT GetParent(REFIID iid, void** parent) = 0;
};

class IDXGIAdapter : public IDXGIObject {
 public:
  static constexpr IID kIid{"IDXGIAdapter"};
  virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
};

class IDXGIDevice : public IDXGIObject {
 public:
  static constexpr IID kIid{"IDXGIDevice"};
  virtual HRESULT GetAdapter(IDXGIAdapter** adapter) = 0;
};

class IDXGISwapChain1 : public IUnknown {
 public:
  static constexpr IID kIid{"IDXGISwapChain1"};
  virtual HRESULT GetBuffer(UINT buffer, REFIID iid, void** surface) = 0;
  // References to the old buffers have to be released first, or the resize fails with
  // DXGI_ERROR_INVALID_CALL.
  virtual HRESULT ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) = 0;
  virtual HRESULT Present(UINT syncInterval, UINT flags) = 0;
  virtual HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) = 0;
  virtual HRESULT Present1(UINT syncInterval, UINT flags, const DXGI_PRESENT_PARAMETERS* params) = 0;
};

class IDXGIFactory2 : public IDXGIObject {
 public:
  static constexpr IID kIid{"IDXGIFactory2"};
  // The chain has no window to take a size from, so Width and Height must be set; it shows only
  // once it is a visual's content.
  virtual HRESULT CreateSwapChainForComposition(IUnknown* device, const DXGI_SWAP_CHAIN_DESC1* desc,
                                                void* restrictToOutput, IDXGISwapChain1** swapChain) = 0;
};

// DirectComposition.
class IDCompositionVisual : public IUnknown {
 public:
  static constexpr IID kIid{"IDCompositionVisual"};
  virtual HRESULT SetOffsetX(float x) = 0;
  virtual HRESULT SetOffsetY(float y) = 0;
  virtual HRESULT SetContent(IUnknown* content) = 0;
  virtual HRESULT SetClip(const D2D_RECT_F& rect) = 0;
};

class IDCompositionTarget : public IUnknown {
 public:
  static constexpr IID kIid{"IDCompositionTarget"};
  virtual HRESULT SetRoot(IDCompositionVisual* visual) = 0;
};

class IDCompositionDevice : public IUnknown {
 public:
  static constexpr IID kIid{"IDCompositionDevice"};
  // Changes to visuals and targets are held back until this call, then take effect together, so a
  // half-changed tree is not shown.
  virtual HRESULT Commit() = 0;
  virtual HRESULT CreateTargetForHwnd(HWND hwnd, BOOL topmost, IDCompositionTarget** target) = 0;
  virtual HRESULT CreateVisual(IDCompositionVisual** visual) = 0;
};

HRESULT DCompositionCreateDevice(IDXGIDevice* dxgiDevice, REFIID iid, void** device);

// Kernel-mode adapter queries.
using D3DKMT_HANDLE = UINT;
enum KMTQUERYADAPTERINFOTYPE : UINT { KMTQAITYPE_WDDM_2_7_CAPS = 70 };

struct D3DKMT_OPENADAPTERFROMLUID {
  LUID AdapterLuid;
  // Filled in by a successful open, then carried into the query and finally into the close that
  // gives it back.
  D3DKMT_HANDLE hAdapter = 0;
};

struct D3DKMT_QUERYADAPTERINFO {
  D3DKMT_HANDLE hAdapter = 0;
  KMTQUERYADAPTERINFOTYPE Type = KMTQAITYPE_WDDM_2_7_CAPS;
  // Points at the structure that `Type` selects, with its size beside it: for the default type a
  // D3DKMT_WDDM_2_7_CAPS.
  void* pPrivateDriverData = nullptr;
  UINT PrivateDriverDataSize = 0;
};

struct D3DKMT_CLOSEADAPTER {
  D3DKMT_HANDLE hAdapter = 0;
};

struct D3DKMT_WDDM_2_7_CAPS {
  // Bit 1 is the mask 0x2: a Value of 3 has it set, a Value of 1 does not.
  UINT Value = 0;  // bit 1: hardware GPU scheduling enabled
};

NTSTATUS D3DKMTOpenAdapterFromLuid(D3DKMT_OPENADAPTERFROMLUID* open);
NTSTATUS D3DKMTQueryAdapterInfo(const D3DKMT_QUERYADAPTERINFO* query);
NTSTATUS D3DKMTCloseAdapter(const D3DKMT_CLOSEADAPTER* close);

}  // namespace d3d
