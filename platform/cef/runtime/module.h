// A real engine as a module the runtime loads at its first use:
// kivo-engine-<name>.so beside the program, whose one visible symbol hands
// over this table. The module holds the engine's toolkit and the browser
// base; the runtime (its scheme factories, reports and the client's hooks)
// and the graphics layer stay the program's, which the module calls.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cef/runtime/internal.h"

namespace cef::internal {

struct EngineModule {
  std::uint32_t version;
  std::size_t size;  // of this table, as the module was built
  // The engine, for the life of the process.
  Engine& (*engine)();
  // What draws, with its version as it runs ("WebKitGTK 2.48.1").
  std::string (*describe)();
  // The file of the toolkit's library.
  std::string (*library)();
  // Why the engine cannot run on this machine (a part of it missing); empty
  // where it can.
  std::string (*fault)();
  // Sets the process environment the engine's toolkit reads, before the
  // program's threads start (CefPrepareEnvironment).
  void (*prepare)();
};
inline constexpr std::uint32_t kEngineModuleVersion = 2;
inline constexpr char kEngineModuleEntry[] = "kivo_engine_module";

// The file of the loaded library that holds `symbol`; empty where none does.
inline std::string LibraryOf(const void* symbol) {
  Dl_info info;
  if (dladdr(symbol, &info) && info.dli_fname) return info.dli_fname;
  return {};
}

}  // namespace cef::internal

extern "C" const cef::internal::EngineModule* kivo_engine_module();
