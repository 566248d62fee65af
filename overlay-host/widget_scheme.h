// The kivo-widget scheme's file server: "kivo-widget://stage/..." from the
// web root's stage folder, "/widgets/..." from its widgets folder. Paths
// that could leave those folders are refused. Files are streamed. Called on
// the runtime's threads; keeps only its immutable web root.
#pragma once

#include <string>

#include "cef/cef.h"

namespace kivo::overlay_host {

class WidgetSchemeHandlerFactory final : public cef::CefSchemeHandlerFactory {
 public:
  explicit WidgetSchemeHandlerFactory(std::u16string webRoot) : webRoot_(std::move(webRoot)) {}
  cef::CefRefPtr<cef::CefResourceHandler> Create(cef::CefRefPtr<cef::CefBrowser> browser,
                                                 cef::CefRefPtr<cef::CefFrame> frame, const cef::CefString& scheme,
                                                 cef::CefRefPtr<cef::CefRequest> request) override;

 private:
  const std::u16string webRoot_;
  IMPLEMENT_REFCOUNTING(WidgetSchemeHandlerFactory);
};

// The extension's MIME type, "application/octet-stream" when none.
std::string MimeTypeFor(const std::string& fileName);

}  // namespace kivo::overlay_host
