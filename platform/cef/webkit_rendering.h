// How the engine draws: composited with acceleration only where a GPU does
// it. Without one WebKit's GL is Mesa's software rasteriser, which composites
// and reads back the whole view at every frame, most of the overlay set's CPU;
// unaccelerated, the web process repaints only what changed, on the CPU.
#pragma once

#include <filesystem>

namespace cef::webkit {

enum class Rendering { kAccelerated, kSoftware };

// Names the choice outright: "accelerated" or "software"; anything else
// leaves it to the device.
inline constexpr char kRenderingVariable[] = "KIVO_OVERLAY_RENDERING";

// `choice` is the variable's value (null when unset), `dri` the folder of the
// kernel's DRM device nodes: a render node ("renderD*") this user can open is
// a GPU; no such node, or none that opens, is none.
Rendering ChooseRendering(const char* choice, const std::filesystem::path& dri = "/dev/dri");

}  // namespace cef::webkit
