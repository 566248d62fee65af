// The document's side of the engine: the script every document runs first,
// and the policy every document is held to.
#include "cef/engine/page_script.h"
#include "cef/webkit/webkit.h"

namespace cef::webkit {

std::string ContentSecurityPolicy(const std::string& customSchemes) {
  return "default-src " + customSchemes + " 'unsafe-inline'; connect-src " + customSchemes + " " + kEngineScheme +
         ": ws://127.0.0.1:*; worker-src 'none'";
}

// The drawn area also bounds what WebKit composites: it draws only the view,
// which covers that part of the page.
std::string PageScript(const std::string& secret) {
  return std::string("(() => {\nconst QUERY = '") + kQueryFunction + "', CANCEL = '" + kCancelFunction + "', AREA = '" +
         kAreaFunction + "', SCROLL = '" + kScrollFunction + "';\n" + R"JS(
  const handler = window.webkit.messageHandlers.kivo;
  const post = (m) => { try { handler.postMessage(m); } catch (e) {} };
  const text = (v) => {
    if (typeof v === 'string') return v;
    try { return v instanceof Error ? String(v) : (JSON.stringify(v) ?? String(v)); } catch (e) { return String(v); }
  };
  const caller = () => {
    const frame = (new Error().stack || '').split('\n')[2] || '';
    const m = /^(?:[^@]*@)?(.*):(\d+):\d+$/.exec(frame);
    return m ? [m[1], Number(m[2])] : [location.href, 0];
  };
  for (const [name, level] of [['debug', 1], ['log', 2], ['info', 2], ['warn', 3], ['error', 4]]) {
    const original = console[name].bind(console);
    console[name] = (...args) => {
      const [source, line] = caller();
      post({ op: 'console', level, message: args.map(text).join(' '), source, line });
      original(...args);
    };
  }
  addEventListener('error', (e) => {
    if (!(e instanceof ErrorEvent)) return;
    post({ op: 'console', level: 4, message: 'Uncaught ' + text(e.error ?? e.message),
           source: e.filename || location.href, line: e.lineno || 0 });
  }, true);
  addEventListener('unhandledrejection', (e) => {
    post({ op: 'console', level: 4, message: 'Unhandled promise rejection: ' + text(e.reason),
           source: location.href, line: 0 });
  });
  addEventListener('securitypolicyviolation', (e) => post({ op: 'blocked', url: e.blockedURI }));

  // Loopback addresses pass the document policy on any port: the client
  // decides each socket and fetch before it starts.
  const open = XMLHttpRequest.prototype.open;
  const send = XMLHttpRequest.prototype.send;
  const allowed = (url) => {
    if (url.startsWith('kivo-widget:')) return true;
    const x = new XMLHttpRequest();
    open.call(x, 'GET', 'kivo-engine://policy/?url=' + encodeURIComponent(url), false);
    try { send.call(x); return x.responseText === 'allow'; } catch (e) { return false; }
  };
)JS" + internal::ConnectionGuards() +
         R"JS(  const nativeFetch = window.fetch;
  window.fetch = function (input, init) {
    const url = resolve(input instanceof Request ? input.url : input);
    if (!allowed(url)) return Promise.reject(refuse(url));
    return nativeFetch.call(this, input, init);
  };

  if (window !== window.top) return;
)JS" + internal::RouterFunctions(secret) +
         internal::ScrollPin() +
         R"JS(  Object.defineProperty(window, SCROLL, { value: moveTo });
})();
)JS";
}

}  // namespace cef::webkit
