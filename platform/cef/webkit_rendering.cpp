/*
 * Picks between accelerated and software drawing: a recognised name decides at once, and otherwise
 * the device folder is scanned for a render node that this process can open.
 */
#include "cef/webkit_rendering.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

namespace cef::webkit {
namespace {

bool Opens(const std::filesystem::path& node) {
  // Non-blocking and not followed: a node is only ever looked at, never used.
  const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool HasRenderNode(const std::filesystem::path& dri) {
  // With the error code, a missing or unreadable folder gives an empty iteration, so the answer is
  // software rather than an exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dri, error))
    if (entry.path().filename().string().starts_with("renderD") && Opens(entry.path())) return true;
  return false;
}

}  // namespace

Rendering ChooseRendering(const char* choice, const std::filesystem::path& dri) {
  const std::string_view named = choice ? choice : "";
  if (named == "accelerated") return Rendering::kAccelerated;
  if (named == "software") return Rendering::kSoftware;
  return HasRenderNode(dri) ? Rendering::kAccelerated : Rendering::kSoftware;
}

}  // namespace cef::webkit
