// What the plug-in needs from the system: a named shared mapping, a named
// auto-reset event, atomic updates of the version words and the game's
// executable path. One implementation per platform.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace rf2plugin {

// The longest object name, terminator included.
inline constexpr size_t kMaxObjectName = 260;

struct ObjectNameText {
  char text[kMaxObjectName] = {};
};

// A named mapping and its event, created together and released together.
struct NamedBuffer {
  void* view = nullptr;
  size_t size = 0;
  intptr_t mapping = -1;
  intptr_t event = -1;
  ObjectNameText mappingName;
  ObjectNameText eventName;
  // Under Wine: the file backing the mapping, held open with its lock.
  intptr_t file = -1;
};

// Creates (or opens, when it exists) the mapping of at least `size` bytes
// with its event; `global` selects the world-accessible variant. False with
// nothing held when any step fails.
bool CreateNamedBuffer(const char* mappingName, const char* eventName, size_t size, bool global, NamedBuffer& out);
// Unmaps and closes; the names go away with the last user.
void ReleaseNamedBuffer(NamedBuffer& buffer);
void SetBufferEvent(const NamedBuffer& buffer);

// The game's executable path into `out` (empty when it cannot be read).
void ExecutablePath(char* out, size_t capacity);
unsigned long ProcessId();

// Locked operations on a version word inside a mapping.
void AtomicIncrement(uint32_t* word);
uint32_t AtomicLoad(const uint32_t* word);
void AtomicStore(uint32_t* word, uint32_t value);

}  // namespace rf2plugin
