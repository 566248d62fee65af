// The document's side of the engine: the script every document runs first,
// and the policy every document is held to.
#include "cef/webkit.h"

namespace cef::webkit {

// `customSchemes` goes in verbatim, twice, so it must already be a space-separated list with each
// scheme's colon, while the engine scheme gets its colon here. Given "a: b:", the policy starts
// "default-src a: b: 'unsafe-inline'; connect-src a: b: ".
std::string ContentSecurityPolicy(const std::string& customSchemes) {
  // connect-src replaces default-src for fetches, XMLHttpRequest, sockets, event sources and
  // beacons rather than adding to it, which is why the custom schemes are repeated. PageScript
  // asks for its verdicts by XMLHttpRequest, so its query address has to pass this directive too,
  // or every address but a widget's would be refused. Workers have globals of their own, where the
  // script's wrapped network calls don't exist; 'none' keeps them from starting.
  return "default-src " + customSchemes + " 'unsafe-inline'; connect-src " + customSchemes + " " + kEngineScheme +
         ": ws://127.0.0.1:*; worker-src 'none'";
}

// Wraps the console, reports errors and guards network calls in each frame it runs in, then leaves
// subframes before the query, area and scroll functions are set up. The native `open` and `send`
// are kept before replacement because `allowed` uses them; through the wrappers it would call
// itself endlessly. Its request is synchronous, so the page waits for the verdict, and any reply
// but exactly 'allow', or a thrown error, refuses. A query is numbered from 1 and stays in
// `pending` until it is cancelled, fails or, when not persistent, is answered once; later answers
// are dropped.
std::string PageScript() {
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
  const nativeFetch = window.fetch;
  window.fetch = function (input, init) {
    const url = resolve(input instanceof Request ? input.url : input);
    if (!allowed(url)) return Promise.reject(refuse(url));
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
  // The page draws nothing outside this rectangle of its own coordinates: the
  // engine composites only that part, and frames are clear elsewhere.
  // Whole pixels around it: the engine cuts its numbers to whole ones, which
  // would lose a measured rectangle's last column and row.
  window[AREA] = (x, y, width, height) => {
    const left = Math.floor(x), top = Math.floor(y);
    post({ op: 'area', x: left, y: top, width: Math.ceil(x + width) - left, height: Math.ceil(y + height) - top });
  };
  // The view shows the page from the engine's point: nothing else scrolls it
  // (a press held at the view's edge would, dragging a selection).
  let origin = [0, 0];
  const pin = () => { if (scrollX !== origin[0] || scrollY !== origin[1]) scrollTo(origin[0], origin[1]); };
  addEventListener('scroll', pin, true);
  Object.defineProperty(window, SCROLL, { value: (x, y) => { origin = [x, y]; pin(); } });
})();
)JS";
}

}  // namespace cef::webkit
