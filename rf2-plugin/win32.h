// The few Windows functions, types and constants the plug-in and its
// Windows test programs use, declared from Microsoft's documentation (no
// SDK here). x64 has one calling convention, so none is spelled out. The
// import libraries come from kernel32.def and advapi32.def.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace win32 {

using Handle = void*;
using Dword = uint32_t;
using Bool = int;
using WChar = wchar_t;

// The W functions take UTF-16 text, so a target with a 4-byte wchar_t would pass them unreadable
// names.
static_assert(sizeof(WChar) == 2, "build with the MSVC target");

// The caller sets `length` to the size of this struct. On x64 the pointer is aligned to 8, so 4
// bytes of padding follow `length` and the whole takes 24 bytes.
struct SecurityAttributes {
  Dword length;
  void* securityDescriptor;
  Bool inheritHandle;
};

// Field order and widths must match the system's layout, 104 bytes on x64, and `cb` must hold that
// size. Zero the rest before use, since the system reads `flags` to decide which other fields
// count.
struct StartupInfo {
  Dword cb;
  WChar* reserved;
  WChar* desktop;
  WChar* title;
  Dword x, y, xSize, ySize, xCountChars, yCountChars, fillAttribute, flags;
  uint16_t showWindow;
  uint16_t reserved2Size;
  uint8_t* reserved2;
  Handle stdInput;
  Handle stdOutput;
  Handle stdError;
};

// BY_HANDLE_FILE_INFORMATION; the three times are two words each.
struct FileInformation {
  Dword attributes;
  // Kept as 32-bit words so the array starts at offset 4. Three 64-bit integers would be aligned
  // to 8 and shift every later field.
  Dword times[6];
  Dword volumeSerial;
  // The size is split in two: the full value is sizeHigh * 2^32 + sizeLow, so sizeHigh 1 with
  // sizeLow 0 means 4 GiB.
  Dword sizeHigh;
  Dword sizeLow;
  Dword links;
  Dword indexHigh;
  Dword indexLow;
};

// For LockFileEx, the two offset words give the first byte of the locked range. Zero the struct
// first, so that `event` is not a stray handle.
struct Overlapped {
  uintptr_t internal;
  uintptr_t internalHigh;
  Dword offset;
  Dword offsetHigh;
  Handle event;
};

// The caller owns both handles and closes each one; closing them does not end the process.
struct ProcessInformation {
  Handle process;
  Handle thread;
  Dword processId;
  Dword threadId;
};

// CreateFileW reports failure with this value, while the mapping, event and thread calls report it
// with null, so the two tests are not interchangeable. It is const rather than constexpr because a
// constant expression cannot contain reinterpret_cast.
inline Handle const kInvalidHandle = reinterpret_cast<Handle>(static_cast<intptr_t>(-1));
inline constexpr Dword kPageReadWrite = 0x04;
inline constexpr Dword kFileMapAllAccess = 0x000F001F;
inline constexpr Dword kFileMapRead = 0x0004;
inline constexpr Dword kEventAllAccess = 0x001F0003;
inline constexpr Dword kSynchronize = 0x00100000;
inline constexpr Dword kGenericRead = 0x80000000;
inline constexpr Dword kGenericWrite = 0x40000000;
inline constexpr Dword kFileShareRead = 0x1;
inline constexpr Dword kFileShareWrite = 0x2;
inline constexpr Dword kFileShareDelete = 0x4;
// Creation fails if the file is already there, and GetLastError then gives kErrorFileExists. This
// lets a single call both test for the file and make it.
inline constexpr Dword kCreateNew = 1;
inline constexpr Dword kOpenExisting = 3;
inline constexpr Dword kErrorFileExists = 80;
// Without this flag LockFileEx waits until the range is free.
inline constexpr Dword kLockfileFailImmediately = 0x1;
inline constexpr Dword kLockfileExclusiveLock = 0x2;
inline constexpr int kSeFileObject = 1;
inline constexpr Dword kOwnerSecurityInformation = 0x1;
inline constexpr Dword kFileAttributeNormal = 0x80;
inline constexpr Dword kWaitObject0 = 0;
inline constexpr Dword kInfinite = 0xFFFFFFFF;
// The negative id wraps to an unsigned word: -10 becomes 0xFFFFFFF6.
inline constexpr Dword kStdInputHandle = static_cast<Dword>(-10);
inline constexpr Dword kStdOutputHandle = static_cast<Dword>(-11);
inline constexpr Dword kSddlRevision1 = 1;
inline constexpr Dword kHeapZeroMemory = 0x8;
inline constexpr Dword kTokenQuery = 0x0008;
inline constexpr int kTokenUser = 1;

extern "C" {
// Passing kInvalidHandle as `file` backs the mapping with the page file. If the name already
// exists, the existing mapping is returned at its own size, so success does not prove that it is
// new.
__declspec(dllimport) Handle CreateFileMappingW(Handle file, SecurityAttributes* attributes, Dword protect,
                                                Dword sizeHigh, Dword sizeLow, const WChar* name);
__declspec(dllimport) Handle OpenFileMappingW(Dword access, Bool inherit, const WChar* name);
// A `bytes` of 0 maps from the offset to the end of the mapping. The view keeps the memory alive
// even after the mapping handle is closed.
__declspec(dllimport) void* MapViewOfFile(Handle mapping, Dword access, Dword offsetHigh, Dword offsetLow,
                                          size_t bytes);
__declspec(dllimport) Bool UnmapViewOfFile(const void* view);
__declspec(dllimport) Bool CloseHandle(Handle object);
// For a name that already exists, the existing event is opened and both state arguments are
// ignored.
__declspec(dllimport) Handle
    CreateEventW(SecurityAttributes* attributes, Bool manualReset, Bool initialState, const WChar* name);
__declspec(dllimport) Handle OpenEventW(Dword access, Bool inherit, const WChar* name);
__declspec(dllimport) Bool SetEvent(Handle event);
__declspec(dllimport) Dword WaitForSingleObject(Handle object, Dword milliseconds);
__declspec(dllimport) Handle CreateFileW(const WChar* name, Dword access, Dword share, SecurityAttributes* attributes,
                                         Dword disposition, Dword flags, Handle templateFile);
__declspec(dllimport) Bool DeleteFileW(const WChar* name);
// Read it straight after the failing call, as a later call, even a clean-up one, may overwrite the
// code.
__declspec(dllimport) Dword GetLastError();
__declspec(dllimport) Bool
    LockFileEx(Handle file, Dword flags, Dword reserved, Dword bytesLow, Dword bytesHigh, Overlapped* overlapped);
__declspec(dllimport) Bool GetFileInformationByHandle(Handle file, FileInformation* information);
// A result not below `size` means the buffer was too small and holds no usable path; 0 means
// failure.
__declspec(dllimport) Dword GetFinalPathNameByHandleW(Handle file, WChar* path, Dword size, Dword flags);
__declspec(dllimport) Dword GetModuleFileNameA(Handle module, char* path, Dword size);
// Adds no reference to the module, so its result must not go to FreeLibrary, unlike that of
// LoadLibraryW.
__declspec(dllimport) Handle GetModuleHandleW(const WChar* name);
__declspec(dllimport) void* GetProcAddress(Handle module, const char* name);
__declspec(dllimport) Handle LoadLibraryW(const WChar* name);
__declspec(dllimport) Bool FreeLibrary(Handle module);
__declspec(dllimport) Dword GetCurrentProcessId();
// Frees the text and descriptors that the SID and security calls below allocate. Null means
// success here.
__declspec(dllimport) void* LocalFree(void* memory);
__declspec(dllimport) Handle GetProcessHeap();
__declspec(dllimport) void* HeapAlloc(Handle heap, Dword flags, size_t bytes);
__declspec(dllimport) Bool HeapFree(Handle heap, Dword flags, void* memory);
__declspec(dllimport) Handle GetStdHandle(Dword which);
__declspec(dllimport) Bool WriteFile(Handle file, const void* data, Dword size, Dword* written, void* overlapped);
__declspec(dllimport) Bool ReadFile(Handle file, void* data, Dword size, Dword* read, void* overlapped);
__declspec(dllimport) Handle CreateThread(SecurityAttributes* attributes, size_t stackSize, Dword (*start)(void*),
                                          void* parameter, Dword flags, Dword* threadId);
[[noreturn]] __declspec(dllimport) void ExitProcess(unsigned exitCode);
__declspec(dllimport) WChar* GetCommandLineW();
__declspec(dllimport) Dword GetEnvironmentVariableW(const WChar* name, WChar* buffer, Dword size);
// `commandLine` must be writable memory, not a literal, because the call may modify it in place.
__declspec(dllimport) Bool
    CreateProcessW(const WChar* application, WChar* commandLine, SecurityAttributes* processAttributes,
                   SecurityAttributes* threadAttributes, Bool inheritHandles, Dword flags, void* environment,
                   const WChar* directory, StartupInfo* startup, ProcessInformation* info);
__declspec(dllimport) Bool GetExitCodeProcess(Handle process, Dword* exitCode);
__declspec(dllimport) void Sleep(Dword milliseconds);
__declspec(dllimport) Handle GetCurrentProcess();
__declspec(dllimport) Bool OpenProcessToken(Handle process, Dword access, Handle* token);
__declspec(dllimport) Bool GetTokenInformation(Handle token, int infoClass, void* info, Dword size, Dword* needed);
__declspec(dllimport) Bool ConvertSidToStringSidW(void* sid, WChar** text);
// Returns an error code, so 0 is success, the reverse of the Bool calls. The owner pointer points
// into the descriptor: free only the descriptor, and only after the last use of the owner.
__declspec(dllimport) Dword GetSecurityInfo(Handle object, int type, Dword which, void** owner, void** group,
                                            void** dacl, void** sacl, void** descriptor);
__declspec(dllimport) Bool EqualSid(void* a, void* b);
__declspec(dllimport) Bool ConvertStringSecurityDescriptorToSecurityDescriptorW(const WChar* text, Dword revision,
                                                                                void** descriptor, Dword* size);
}

}  // namespace win32
