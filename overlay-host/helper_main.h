// KivoOverlayHelper's entry: runs the shared application object in a
// sub-process of the embedded browser and answers the runtime's result.
#pragma once

#include <cstdint>

namespace kivo::overlay_host {

// The sub-process entry's result, taken as an unsigned 32-bit exit code.
std::uint32_t RunHelper(int argc, char** argv);

}  // namespace kivo::overlay_host
