/*
 * Holds one process-wide atomic switch that, once set, stays set until the process ends.
 */
#include "stage.h"

#include <atomic>

namespace kivo::overlay_host {
namespace {
std::atomic<bool> g_pixelsFallback{false};
}  // namespace

void Stage::FallBackToPixels() { g_pixelsFallback.store(true); }
bool Stage::PixelsFallback() { return g_pixelsFallback.load(); }

}  // namespace kivo::overlay_host
