// The application object every process of the embedded browser runs: the
// same command-line switches and the kivo-widget scheme everywhere, and in
// renderers the renderer half of the page bridge. Reference counted; the
// runtime calls it on its own threads.
#pragma once

#include "cef/cef.h"
#include "cef/cef_message_router.h"

namespace kivo::overlay_host {

inline constexpr char kWidgetScheme[] = "kivo-widget";
inline constexpr int kWidgetSchemeOptions = cef::CEF_SCHEME_OPTION_STANDARD | cef::CEF_SCHEME_OPTION_SECURE |
                                            cef::CEF_SCHEME_OPTION_CORS_ENABLED | cef::CEF_SCHEME_OPTION_FETCH_ENABLED;

// "kivoQuery" / "kivoQueryCancel", threshold 16384; both halves use it.
cef::CefMessageRouterConfig BridgeRouterConfig();

class OverlayApp final : public cef::CefApp, public cef::CefRenderProcessHandler {
 public:
  void OnBeforeCommandLineProcessing(const cef::CefString& processType,
                                     cef::CefRefPtr<cef::CefCommandLine> commandLine) override;
  void OnRegisterCustomSchemes(cef::CefSchemeRegistrar* registrar) override;
  cef::CefRefPtr<cef::CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }

  void OnWebKitInitialized() override;
  void OnContextCreated(cef::CefRefPtr<cef::CefBrowser> browser, cef::CefRefPtr<cef::CefFrame> frame,
                        cef::CefRefPtr<cef::CefV8Context> context) override;
  void OnContextReleased(cef::CefRefPtr<cef::CefBrowser> browser, cef::CefRefPtr<cef::CefFrame> frame,
                         cef::CefRefPtr<cef::CefV8Context> context) override;
  bool OnProcessMessageReceived(cef::CefRefPtr<cef::CefBrowser> browser, cef::CefRefPtr<cef::CefFrame> frame,
                                cef::cef_process_id_t source, cef::CefRefPtr<cef::CefProcessMessage> message) override;

 private:
  cef::CefRefPtr<cef::CefMessageRouterRendererSide> router_;
  IMPLEMENT_REFCOUNTING(OverlayApp);
};

}  // namespace kivo::overlay_host
