// The kivo-widget scheme's file server: "kivo-widget://stage/..." from the
// web root's stage folder, "/widgets/..." from its widgets folder. Paths
// that could leave those folders are refused. Files are streamed. Called on
// the runtime's threads; keeps its immutable web root and the thread-safe
// budget of its "not found" lines (a page can ask for missing files in a
// loop), whose dropped ones are told at a later request.
#pragma once

#include <string>

#include "cef/cef.h"
#include "console_budget.h"

namespace kivo::overlay_host {

class WidgetSchemeHandlerFactory final : public cef::CefSchemeHandlerFactory {
 public:
  explicit WidgetSchemeHandlerFactory(std::u16string webRoot) : webRoot_(std::move(webRoot)) {}
  cef::CefRefPtr<cef::CefResourceHandler> Create(cef::CefRefPtr<cef::CefBrowser> browser,
                                                 cef::CefRefPtr<cef::CefFrame> frame, const cef::CefString& scheme,
                                                 cef::CefRefPtr<cef::CefRequest> request) override;

 private:
  // Says how many "not found" lines were dropped, once that is due.
  void TellDropped(ConsoleBudget::Clock::time_point now);

  const std::u16string webRoot_;
  ConsoleBudget notFound_;
  IMPLEMENT_REFCOUNTING(WidgetSchemeHandlerFactory);
};

// The extension's MIME type, "application/octet-stream" when none.
std::string MimeTypeFor(const std::string& fileName);

}  // namespace kivo::overlay_host
