// What the plug-in needs from the system: a named shared mapping, a named
// auto-reset event, atomic updates of the version words and the game's
// executable path. One implementation per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rf2plugin {

// A named mapping and its event, created together and released together.
struct NamedBuffer {
  void* view = nullptr;
  std::size_t size = 0;
  std::intptr_t mapping = -1;
  std::intptr_t event = -1;
  std::string mappingName;
  std::string eventName;
};

// Creates (or opens, when it exists) the mapping of at least `size` bytes
// with its event; `global` selects the world-accessible variant. False with
// nothing held when any step fails.
bool CreateNamedBuffer(const std::string& mappingName, const std::string& eventName, std::size_t size, bool global,
                       NamedBuffer& out);
// Unmaps and closes; the names go away with the last user.
void ReleaseNamedBuffer(NamedBuffer& buffer);
void SetBufferEvent(const NamedBuffer& buffer);

// The game's executable path, empty when it cannot be read.
std::string ExecutablePath();
unsigned long ProcessId();

// Locked operations on a version word inside a mapping.
void AtomicIncrement(std::uint32_t* word);
std::uint32_t AtomicLoad(const std::uint32_t* word);
void AtomicStore(std::uint32_t* word, std::uint32_t value);

}  // namespace rf2plugin
