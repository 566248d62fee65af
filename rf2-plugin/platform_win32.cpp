// The Windows side: paging-file mappings, auto-reset events and interlocked
// updates. A mapping lives while any handle to it is open.
//
// Under Wine (Proton) the game's named objects live in the wineserver,
// where the native desktop program cannot see them. There each mapping is
// backed by a file the plug-in creates at Z:\dev\shm\<name>, the place the
// native reader maps the same name; the events stay in the wineserver and
// the native reader falls back to its timed wait. While the game has the
// file it holds a lock on its first byte, which Wine takes as a POSIX lock:
// the native reader leaves a locked file's name alone, and a file of ours
// that no one holds is one a game that crashed left, taken over.
#include "freestanding.h"
#include "platform.h"
#include "win32.h"

namespace rf2plugin {

namespace {

using win32::WChar;

constexpr const WChar* kWorldAccess = L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;WD)";
constexpr const WChar* kShmFolder = L"Z:\\dev\\shm\\";
constexpr const char* kGlobalPrefix = "Global\\";

// Object names are ASCII; anything else is refused rather than guessed.
bool Widen(const char* text, WChar* out, size_t capacity) {
  size_t i = 0;
  for (; text[i] != '\0'; ++i) {
    if (i + 1 >= capacity || static_cast<unsigned char>(text[i]) >= 0x80) return false;
    out[i] = static_cast<WChar>(text[i]);
  }
  out[i] = 0;
  return true;
}

// Development builds let a test run publish under names of its own: the
// prefix "<KIVO_SIM_NAMESPACE>." goes after any "Global\\", as the native
// reader puts it (letters, digits, '-' and '_', at most 64; anything else is
// ignored). Empty in release builds.
void NamespacePrefix(char* out, size_t capacity) {
  out[0] = '\0';
#ifdef KIVO_RUN_OVERRIDES
  constexpr win32::Dword kMax = 64;
  WChar value[kMax + 1];
  const win32::Dword n = win32::GetEnvironmentVariableW(L"KIVO_SIM_NAMESPACE", value, kMax + 1);
  if (n == 0 || n > kMax || n + 2 > capacity) return;
  for (win32::Dword i = 0; i < n; ++i) {
    const WChar c = value[i];
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return;
  }
  for (win32::Dword i = 0; i < n; ++i) out[i] = static_cast<char>(value[i]);
  out[n] = '.';
  out[n + 1] = '\0';
#else
  (void)capacity;  // used only in development builds
#endif
}

bool StartsWith(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

// The object's name for this run: the namespace prefix after any "Global\\".
bool RunName(const char* name, ObjectNameText& out) {
  char prefix[80];
  NamespacePrefix(prefix, sizeof prefix);
  const bool global = StartsWith(name, kGlobalPrefix);
  CopyText(out.text, sizeof out.text, global ? kGlobalPrefix : "");
  AppendText(out.text, sizeof out.text, prefix);
  AppendText(out.text, sizeof out.text, global ? name + TextLength(kGlobalPrefix, 16) : name);
  const size_t full = TextLength(prefix, sizeof prefix) + TextLength(name, kMaxObjectName);
  return full < sizeof out.text;
}

bool UnderWine() {
  win32::Handle ntdll = win32::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && win32::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The file's path: the native reader's name for the object, so "Global\X"
// becomes "Global.X". False for a name that cannot be a file name there.
bool ShmPath(const char* name, WChar* out, size_t capacity) {
  size_t n = 0;
  for (; kShmFolder[n] != 0; ++n) out[n] = kShmFolder[n];
  const char* rest = name;
  if (StartsWith(name, kGlobalPrefix)) {
    for (const char* p = "Global."; *p != '\0'; ++p) out[n++] = static_cast<WChar>(*p);
    rest = name + TextLength(kGlobalPrefix, 16);
  }
  if (*rest == '\0') return false;
  for (const char* p = rest; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') return false;
  }
  return Widen(rest, out + n, capacity - n);
}

// The process's user, in `buffer`; null when it cannot be read.
void* TokenUser(uint8_t (&buffer)[256]) {
  win32::Handle token = nullptr;
  if (!win32::OpenProcessToken(win32::GetCurrentProcess(), win32::kTokenQuery, &token)) return nullptr;
  win32::Dword needed = 0;
  const bool got = win32::GetTokenInformation(token, win32::kTokenUser, buffer, sizeof buffer, &needed) != 0;
  win32::CloseHandle(token);
  // TOKEN_USER starts with the SID's address.
  return got ? *reinterpret_cast<void**>(buffer) : nullptr;
}

// "O:<user>D:P(A;;FRFW;;;<user>)" for the process's user: read and write
// for the owner alone, which Wine turns into a file mode that lets no one
// else write (the native reader refuses any other).
bool OwnerOnlyDescriptor(WChar* out, size_t capacity) {
  alignas(8) uint8_t user[256];
  WChar* sid = nullptr;
  void* self = TokenUser(user);
  if (self == nullptr || !win32::ConvertSidToStringSidW(self, &sid)) return false;
  size_t n = 0;
  auto put = [&](const WChar* text) {
    for (; *text != 0 && n + 1 < capacity; ++text) out[n++] = *text;
  };
  put(L"O:");
  put(sid);
  put(L"D:P(A;;FRFW;;;");
  put(sid);
  put(L")");
  out[n] = 0;
  win32::LocalFree(sid);
  return n + 1 < capacity;
}

struct Descriptor {
  explicit Descriptor(const WChar* text) {
    if (win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(text, win32::kSddlRevision1, &sd, nullptr)) {
      attributes = {sizeof attributes, sd, 0};
    }
  }
  ~Descriptor() {
    if (sd != nullptr) win32::LocalFree(sd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  win32::SecurityAttributes* get() { return sd != nullptr ? &attributes : nullptr; }

  void* sd = nullptr;
  win32::SecurityAttributes attributes{};
};

bool SameText(const WChar* a, const WChar* b) {
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// The lock that marks the file as in use by a live game; false when
// another holds it.
bool HoldFile(win32::Handle file) {
  win32::Overlapped first{};
  return win32::LockFileEx(file, win32::kLockfileExclusiveLock | win32::kLockfileFailImmediately, 0, 1, 0, &first) != 0;
}

// The file still has a name: no reader removed it before the lock was ours
// (in /dev/shm no one else can rename or remove our file).
bool StillNamed(win32::Handle file) {
  win32::FileInformation information{};
  return win32::GetFileInformationByHandle(file, &information) != 0 && information.links != 0;
}

// The file at `path` opened the way Wine opens it (following any link);
// kept only when it is a file of ours a game left: the path itself, no link
// (Wine shows none, but names the file a handle reached), the process's
// user its owner, no live game holding it, and its name not removed
// meanwhile. Out of line: each frame
// stays within a page.
__attribute__((noinline)) win32::Handle TakeOverLeftFile(const WChar* path) {
  win32::Handle file = win32::CreateFileW(path, win32::kGenericRead | win32::kGenericWrite,
                                          win32::kFileShareRead | win32::kFileShareWrite | win32::kFileShareDelete,
                                          nullptr, win32::kOpenExisting, win32::kFileAttributeNormal, nullptr);
  if (file == win32::kInvalidHandle) return file;
  WChar reached[kMaxObjectName + 32];
  WChar expected[kMaxObjectName + 32] = L"\\\\?\\";
  size_t n = 4;
  for (const WChar* p = path; *p != 0 && n + 1 < sizeof expected / sizeof expected[0]; ++p) expected[n++] = *p;
  expected[n] = 0;
  const win32::Dword length = win32::GetFinalPathNameByHandleW(file, reached, sizeof reached / sizeof reached[0], 0);
  bool ours = length > 0 && length < sizeof reached / sizeof reached[0] && SameText(reached, expected);
  void* owner = nullptr;
  void* descriptor = nullptr;
  alignas(8) uint8_t user[256];
  void* self = ours ? TokenUser(user) : nullptr;
  ours = self != nullptr &&
         win32::GetSecurityInfo(file, win32::kSeFileObject, win32::kOwnerSecurityInformation, &owner, nullptr, nullptr,
                                nullptr, &descriptor) == 0 &&
         owner != nullptr && win32::EqualSid(owner, self);
  if (descriptor != nullptr) win32::LocalFree(descriptor);
  if (ours && HoldFile(file) && StillNamed(file)) return file;
  win32::CloseHandle(file);
  return win32::kInvalidHandle;
}

// A fresh file of our own at `path`, held. CREATE_NEW never follows a link
// someone planted under the name; an entry that is already there is taken
// over only when a game of ours left it, and otherwise left alone (Wine
// would follow a link there even to delete it).
win32::Handle CreateOrTakeOver(const WChar* path, win32::SecurityAttributes* owner) {
  win32::Handle file = win32::CreateFileW(path, win32::kGenericRead | win32::kGenericWrite,
                                          win32::kFileShareRead | win32::kFileShareWrite | win32::kFileShareDelete,
                                          owner, win32::kCreateNew, win32::kFileAttributeNormal, nullptr);
  if (file == win32::kInvalidHandle) {
    return win32::GetLastError() == win32::kErrorFileExists ? TakeOverLeftFile(path) : file;
  }
  if (HoldFile(file)) return file;
  win32::CloseHandle(file);
  win32::DeleteFileW(path);
  return win32::kInvalidHandle;
}

// The buffer's file, held; none (the buffer is not created) when the name
// stays taken. A reader removing a left file as the game starts holds it
// for a moment, so the game tries again.
__attribute__((noinline)) win32::Handle CreateBackingFile(const char* name) {
  WChar path[kMaxObjectName + 16];
  if (!ShmPath(name, path, sizeof path / sizeof path[0])) return win32::kInvalidHandle;
  WChar ownerOnly[512];
  if (!OwnerOnlyDescriptor(ownerOnly, sizeof ownerOnly / sizeof ownerOnly[0])) return win32::kInvalidHandle;
  Descriptor owner(ownerOnly);
  if (owner.get() == nullptr) return win32::kInvalidHandle;
  constexpr int kAttempts = 3;
  win32::Handle file = CreateOrTakeOver(path, owner.get());
  for (int attempt = 1; attempt < kAttempts && file == win32::kInvalidHandle; ++attempt) {
    win32::Sleep(10);
    file = CreateOrTakeOver(path, owner.get());
  }
  return file;
}

// The name goes with the game's last use of it, as a Windows mapping's does;
// a native reader keeps what it has mapped.
void RemoveBackingFile(const char* name, bool fileBacked) {
  WChar path[kMaxObjectName + 16];
  if (fileBacked && ShmPath(name, path, sizeof path / sizeof path[0])) win32::DeleteFileW(path);
}

}  // namespace

bool CreateNamedBuffer(const char* baseMappingName, const char* baseEventName, size_t size, bool global,
                       NamedBuffer& out) {
  ObjectNameText mappingRunName;
  ObjectNameText eventRunName;
  if (!RunName(baseMappingName, mappingRunName) || !RunName(baseEventName, eventRunName)) return false;
  const char* mappingName = mappingRunName.text;
  const char* eventName = eventRunName.text;
  WChar mappingWide[kMaxObjectName];
  WChar eventWide[kMaxObjectName];
  if (!Widen(mappingName, mappingWide, kMaxObjectName) || !Widen(eventName, eventWide, kMaxObjectName)) return false;
  win32::Handle file = win32::kInvalidHandle;
  if (UnderWine()) {
    file = CreateBackingFile(mappingName);
    if (file == win32::kInvalidHandle) return false;
  }
  out.file = reinterpret_cast<intptr_t>(file);
  CopyText(out.mappingName.text, sizeof out.mappingName.text, mappingName);
  Descriptor world(kWorldAccess);
  if (global && world.get() == nullptr) {
    ReleaseNamedBuffer(out);
    return false;
  }
  win32::Handle mapping = win32::CreateFileMappingW(file, global ? world.get() : nullptr, win32::kPageReadWrite, 0,
                                                    static_cast<win32::Dword>(size), mappingWide);
  void* view = mapping != nullptr ? win32::MapViewOfFile(mapping, win32::kFileMapAllAccess, 0, 0, size) : nullptr;
  win32::Handle event =
      view != nullptr ? win32::CreateEventW(global ? world.get() : nullptr, 0, 0, eventWide) : nullptr;
  out.view = view;
  out.mapping = mapping != nullptr ? reinterpret_cast<intptr_t>(mapping) : -1;
  if (event == nullptr) {
    ReleaseNamedBuffer(out);
    return false;
  }
  out.size = size;
  out.event = reinterpret_cast<intptr_t>(event);
  CopyText(out.eventName.text, sizeof out.eventName.text, eventName);
  return true;
}

void ReleaseNamedBuffer(NamedBuffer& buffer) {
  if (buffer.view != nullptr) win32::UnmapViewOfFile(buffer.view);
  if (buffer.mapping != -1) win32::CloseHandle(reinterpret_cast<win32::Handle>(buffer.mapping));
  if (buffer.event != -1) win32::CloseHandle(reinterpret_cast<win32::Handle>(buffer.event));
  // The name goes while the lock still marks the file as ours (Wine removes
  // it as the last handle closes, in the same step that lets the lock go): a
  // game starting meanwhile cannot take the file over only to lose its name.
  const bool fileBacked = buffer.file != reinterpret_cast<intptr_t>(win32::kInvalidHandle);
  RemoveBackingFile(buffer.mappingName.text, fileBacked);
  if (fileBacked) win32::CloseHandle(reinterpret_cast<win32::Handle>(buffer.file));
  buffer = NamedBuffer{};
}

void SetBufferEvent(const NamedBuffer& buffer) { win32::SetEvent(reinterpret_cast<win32::Handle>(buffer.event)); }

void ExecutablePath(char* out, size_t capacity) {
  const win32::Dword n = win32::GetModuleFileNameA(nullptr, out, static_cast<win32::Dword>(capacity));
  out[n < capacity ? n : 0] = '\0';
}

unsigned long ProcessId() { return win32::GetCurrentProcessId(); }

void AtomicIncrement(uint32_t* word) { __atomic_fetch_add(word, 1u, __ATOMIC_SEQ_CST); }
uint32_t AtomicLoad(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
void AtomicStore(uint32_t* word, uint32_t value) { __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST); }

}  // namespace rf2plugin
