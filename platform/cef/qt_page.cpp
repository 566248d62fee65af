// The document's side of the Qt WebEngine backend: the script every document
// runs first, and the policy every document is held to.
#include <algorithm>
#include <cctype>

#include "cef/qt_browser.h"

namespace cef::qt {

std::string ContentSecurityPolicy(const std::string& customSchemes) {
  return "default-src " + customSchemes + " 'unsafe-inline'; connect-src " + customSchemes +
         " ws://127.0.0.1:*; worker-src 'none'";
}

std::string WithPolicy(const std::string& head, const std::string& policy) {
  std::string quoted;
  for (char c : policy)
    quoted += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + quoted + "\">";
  // A document that starts with its doctype keeps it first; before the html
  // element the parser puts the element into the head it opens.
  // A byte order mark, too, stays first: after the element it would be text,
  // and the doctype no longer the document's start.
  std::size_t at = head.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const std::size_t start = at;
  while (at < head.size() && std::isspace(static_cast<unsigned char>(head[at]))) ++at;
  if (at + 9 <= head.size()) {
    std::string word = head.substr(at, 9);
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (word == "<!doctype") {
      const std::size_t end = head.find('>', at);
      if (end != std::string::npos) return head.substr(0, end + 1) + meta + head.substr(end + 1);
    }
  }
  return head.substr(0, start) + meta + head.substr(start);
}

std::string PageScript(const std::string& customSchemes) {
  return std::string("(() => {\nconst QUERY = '") + kQueryFunction + "', CANCEL = '" + kCancelFunction + "', AREA = '" +
         kAreaFunction + "', CHANNEL = '" + kChannel + "';\nconst SCHEMES = '" + customSchemes + "'.split(' ');\n" +
         R"JS(
  // The engine's channel: synchronous, so a socket's check is answered
  // before the socket starts.
  const ask = window.prompt.bind(window);
  const post = (m) => { try { return ask(CHANNEL, JSON.stringify(m)) ?? ''; } catch (e) { return ''; } };
  window.prompt = () => null;
  addEventListener('securitypolicyviolation', (e) => post({ op: 'blocked', url: e.blockedURI }));

  const custom = (url) => SCHEMES.some((s) => url.startsWith(s));
  // Custom schemes get no fetch() here, only XMLHttpRequest.
  const nativeFetch = window.fetch;
  const fetchCustom = (url, init) => new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open((init && init.method) || 'GET', url);
    x.responseType = 'arraybuffer';
    x.onload = () => resolve(new Response(x.response, {
      status: x.status || 200, headers: { 'content-type': x.getResponseHeader('content-type') || '' } }));
    x.onerror = () => reject(new TypeError('Failed to fetch ' + url));
    x.send(init && init.body);
  });

  // Loopback addresses pass the document policy on any port: the client
  // decides each socket and fetch before it starts.
  const open = XMLHttpRequest.prototype.open;
  const allowed = (url) => custom(url) || post({ op: 'allow', url }) === 'allow';
  const resolve = (url) => { try { return new URL(String(url), location.href).href; } catch (e) { return String(url); } };
  const refuse = (url) => new DOMException('Refused to connect to ' + url, 'SecurityError');
  const guard = (Native) => new Proxy(Native, {
    construct(target, args, newTarget) {
      const url = resolve(args[0]);
      if (!allowed(url)) throw refuse(url);
      return Reflect.construct(target, args, newTarget);
    },
  });
  window.WebSocket = guard(window.WebSocket);
  window.EventSource = guard(window.EventSource);
  window.fetch = function (input, init) {
    const url = resolve(input instanceof Request ? input.url : input);
    if (!allowed(url)) return Promise.reject(refuse(url));
    if (custom(url)) return fetchCustom(url, init);
    return nativeFetch.call(this, input, init);
  };
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    const target = resolve(url);
    if (!allowed(target)) throw refuse(target);
    return open.call(this, method, url, ...rest);
  };
  const beacon = navigator.sendBeacon.bind(navigator);
  navigator.sendBeacon = (url, data) => allowed(resolve(url)) && beacon(url, data);

  if (window !== window.top) return;
  post({ op: 'document', url: location.href });
  const pending = new Map();
  let next = 0;
  const utf8 = new TextDecoder();
  const decode = (b64) => utf8.decode(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
  Object.defineProperty(window, '__kivoBridge', { value: Object.freeze({
    answer(seq, ok, code, text64, message64) {
      const p = pending.get(seq);
      if (!p) return;
      if (!ok || !p.persistent) pending.delete(seq);
      if (ok) p.onSuccess(decode(text64)); else p.onFailure(code, decode(message64));
    },
  }) });
  window[QUERY] = (o) => {
    if (typeof o !== 'object' || o === null) throw new Error('Invalid arguments; expecting a single object');
    if (typeof o.request !== 'string' || typeof o.onSuccess !== 'function' || typeof o.onFailure !== 'function')
      throw new Error("Invalid arguments; object members 'request', 'onSuccess' and 'onFailure' are required");
    const seq = ++next;
    const persistent = o.persistent === true;
    pending.set(seq, { persistent, onSuccess: o.onSuccess, onFailure: o.onFailure });
    post({ op: 'query', seq, request: o.request, persistent });
    return seq;
  };
  window[CANCEL] = (seq) => { if (pending.delete(seq)) post({ op: 'cancel', seq }); };
  // The page draws nothing outside this rectangle of its own coordinates:
  // frames are clear elsewhere. Whole pixels around it.
  window[AREA] = (x, y, width, height) => {
    const left = Math.floor(x), top = Math.floor(y);
    post({ op: 'area', x: left, y: top, width: Math.ceil(x + width) - left, height: Math.ceil(y + height) - top });
  };
})();
)JS";
}

}  // namespace cef::qt
