/*
 * Passes the command line and a new OverlayApp to CefExecuteProcess, then drops its reference
 * before returning the converted result.
 */
#include "helper_main.h"

#include "cef/cef.h"
#include "overlay_app.h"

namespace kivo::overlay_host {

std::uint32_t RunHelper(int argc, char** argv) {
  cef::CefRefPtr<OverlayApp> app(new OverlayApp());
  const int result = cef::CefExecuteProcess(cef::CefMainArgs{argc, argv}, app, nullptr);
  app = nullptr;
  return static_cast<std::uint32_t>(result);
}

}  // namespace kivo::overlay_host
