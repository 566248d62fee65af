/*
 * Returns pieces of JavaScript source that check a page's connections, carry its queries to the
 * engine and hold its scroll position. They are fragments, not whole scripts: they declare plain
 * constants and use names such as `allowed`, `open`, `post`, QUERY, CANCEL and AREA, which the
 * script around them has to define in the same scope. Calls from the page go out through `post`,
 * and the engine's answers come back through the bridge object.
 */
#include "cef/engine/page_script.h"

namespace cef::internal {

// A URL is made absolute against the document before `allowed` sees it, so a relative path is
// judged by where it leads; text that does not parse is judged as it stands. The proxies leave
// static members and the prototype reachable, and passing newTarget on keeps subclasses working. A
// refused beacon returns false, while the other three throw.
std::string ConnectionGuards() {
  return R"JS(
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
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    const target = resolve(url);
    if (!allowed(target)) throw refuse(target);
    return open.call(this, method, url, ...rest);
  };
  const beacon = navigator.sendBeacon.bind(navigator);
  navigator.sendBeacon = (url, data) => allowed(resolve(url)) && beacon(url, data);
)JS";
}

// `secret` is pasted unescaped into a single-quoted literal, so it must hold no quote, backslash
// or line break. Query numbers start at 1. A pending entry goes away before its last callback
// runs, or on cancel, so a late or repeated answer finds nothing and is ignored. An area with x
// 10.4 and width 20.2 is sent as x 10 and width 21, since its right edge at 30.6 rounds up to 31.
std::string RouterFunctions(const std::string& secret) {
  return R"JS(
  // The document's own messages carry its key, which no other frame's
  // script can read: the engine tells them from a child frame's.
  const key = crypto.getRandomValues(new Uint32Array(4)).join('-');
  const routed = (m) => post({ ...m, key });
  routed({ op: 'document', url: location.href, secret: ')JS" +
         secret + R"JS(' });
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
    routed({ op: 'query', seq, request: o.request, persistent });
    return seq;
  };
  window[CANCEL] = (seq) => { if (pending.delete(seq)) routed({ op: 'cancel', seq }); };
  // The page draws nothing outside this rectangle of its own coordinates:
  // frames are clear elsewhere. Whole pixels around it: an engine cuts the
  // numbers to whole ones, which would lose a measured rectangle's last
  // column and row.
  window[AREA] = (x, y, width, height) => {
    const left = Math.floor(x), top = Math.floor(y);
    routed({ op: 'area', x: left, y: top, width: Math.ceil(x + width) - left, height: Math.ceil(y + height) - top });
  };
)JS";
}

// The pin compares before it scrolls, so the scroll event it causes itself finds the origin
// reached and ends there. `origin` changes before pin() is called, or the listener would pull the
// page back to the old corner. The wait for the new size gives up after 60 frames, and the scroll
// then happens anyway.
std::string ScrollPin() {
  return R"JS(
  // The page may replace its scrollTo and requestAnimationFrame: the pin
  // and moves use the document's own.
  const scroll = scrollTo.bind(window), nextFrame = requestAnimationFrame.bind(window);
  let origin = [0, 0];
  const pin = () => { if (scrollX !== origin[0] || scrollY !== origin[1]) scroll(origin[0], origin[1]); };
  addEventListener('scroll', pin, true);
  const moveTo = async (x, y, width, height) => {
    for (let i = 0; i < 60 && (innerWidth !== width || innerHeight !== height); ++i)
      await new Promise(nextFrame);
    origin = [x, y];
    pin();
    for (let i = 0; i < 3; ++i) await new Promise(nextFrame);
  };
)JS";
}

}  // namespace cef::internal
