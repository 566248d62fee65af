// The runtime wrapper's message router: a page calls a window function with a
// request and gets one answer, or any number for a persistent query. The
// renderer half installs the functions into each script context and sends
// queries as process messages; the browser half hands them to its handlers
// and sends their answers back. Both halves run on one thread each (the UI
// thread, the renderer's main thread).
#pragma once

#include <cstdint>

#include "cef/cef.h"

namespace cef {

struct CefMessageRouterConfig {
  CefString js_query_function = "cefQuery";
  CefString js_cancel_function = "cefQueryCancel";
  // Larger requests and answers travel through shared memory.
  std::size_t message_size_threshold = 16384;
};

class CefMessageRouterBrowserSide : public virtual CefBaseRefCounted {
 public:
  class Callback : public virtual CefBaseRefCounted {
   public:
    virtual void Success(const CefString& response) = 0;
    virtual void Failure(int errorCode, const CefString& errorMessage) = 0;
  };

  class Handler {
   public:
    virtual ~Handler() = default;
    // True when the handler takes the query; it then answers through the
    // callback, once, or any number of times when persistent.
    virtual bool OnQuery(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, std::int64_t, const CefString&, bool,
                         CefRefPtr<Callback>) {
      return false;
    }
    virtual void OnQueryCanceled(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, std::int64_t) {}
  };

  static CefRefPtr<CefMessageRouterBrowserSide> Create(const CefMessageRouterConfig& config);
  virtual bool AddHandler(Handler* handler, bool first) = 0;
  virtual bool RemoveHandler(Handler* handler) = 0;
  // Each of these ends the browser's pending queries (the handlers hear of
  // every one through OnQueryCanceled).
  virtual void OnBeforeClose(CefRefPtr<CefBrowser> browser) = 0;
  virtual void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser) = 0;
  virtual void OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) = 0;
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                        cef_process_id_t source, CefRefPtr<CefProcessMessage> message) = 0;
};

class CefMessageRouterRendererSide : public virtual CefBaseRefCounted {
 public:
  static CefRefPtr<CefMessageRouterRendererSide> Create(const CefMessageRouterConfig& config);
  virtual void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                CefRefPtr<CefV8Context> context) = 0;
  virtual void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                 CefRefPtr<CefV8Context> context) = 0;
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                        cef_process_id_t source, CefRefPtr<CefProcessMessage> message) = 0;
};

}  // namespace cef
