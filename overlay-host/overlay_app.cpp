/*
 * Sets up the embedded browser at startup and passes renderer events on to the message router that
 * carries page queries. The switches and the widget scheme go in through CefApp hooks. router_ is
 * created once WebKit is initialized, and context and message callbacks flow through it from then
 * on.
 */
#include "overlay_app.h"

namespace kivo::overlay_host {

using namespace cef;

// Both router halves need equal values here, or a query sent by a page isn't matched on the other
// side.
CefMessageRouterConfig BridgeRouterConfig() {
  CefMessageRouterConfig config;
  config.js_query_function = "kivoQuery";
  config.js_cancel_function = "kivoQueryCancel";
  config.message_size_threshold = 16384;
  return config;
}

void OverlayApp::OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine> commandLine) {
  commandLine->AppendSwitch("disable-extensions");
  commandLine->AppendSwitch("disable-component-update");
  commandLine->AppendSwitch("disable-background-networking");
  commandLine->AppendSwitch("disable-sync");
  commandLine->AppendSwitch("no-pings");
  commandLine->AppendSwitchWithValue("force-webrtc-ip-handling-policy", "disable_non_proxied_udp");
  commandLine->AppendSwitch("mute-audio");
  commandLine->AppendSwitch("process-per-site");
}

void OverlayApp::OnRegisterCustomSchemes(CefSchemeRegistrar* registrar) {
  registrar->AddCustomScheme(kWidgetScheme, kWidgetSchemeOptions);
}

void OverlayApp::OnWebKitInitialized() { router_ = CefMessageRouterRendererSide::Create(BridgeRouterConfig()); }

void OverlayApp::OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                  CefRefPtr<CefV8Context> context) {
  // router_ is null until OnWebKitInitialized has run, so an earlier event is dropped.
  if (router_) router_->OnContextCreated(browser, frame, context);
}

void OverlayApp::OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                   CefRefPtr<CefV8Context> context) {
  if (router_) router_->OnContextReleased(browser, frame, context);
}

bool OverlayApp::OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                          cef_process_id_t source, CefRefPtr<CefProcessMessage> message) {
  // True only when the router took the message; without a router it stays unhandled.
  return router_ && router_->OnProcessMessageReceived(browser, frame, source, message);
}

}  // namespace kivo::overlay_host
