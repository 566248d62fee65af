/*
 * Produces the JavaScript that gives a page its window.kivo object. A call first checks that the
 * id is an integer from 0 to 0xffffffff, then goes to send, which each transport defines: one
 * pairs answers with promises by serial number, the other reads the answer from its own fetch.
 * Events from both end in deliver, which copies the listeners first, so that a callback may
 * unsubscribe during the loop, and logs a callback that throws without stopping the rest. The
 * script returns at once if window.kivo exists, so loading it twice keeps the first object.
 */
#include "webview/runtime_script.h"

#include <string>
#include <utility>

namespace kivo::webview {

namespace {

// Two transports: the window's script message handler (which answers through
// window.__kivoAnswer and delivers events through window.__kivoEvent), or,
// in the headless backend, fetch to /kivo/call and a streamed fetch of
// /kivo/events, both with the token header (EventSource can't send one).
constexpr std::string_view kScript = R"js((() => {
  'use strict';
  if (window.kivo) return;
  const fnv1a = (text) => {
    let hash = 0x811c9dc5;
    for (const byte of new TextEncoder().encode(text)) {
      hash ^= byte;
      hash = Math.imul(hash, 0x01000193) >>> 0;
    }
    return hash;
  };
  const listeners = new Map();
  const deliver = (event, args) => {
    for (const callback of [...(listeners.get(event) || [])]) {
      try {
        callback(...(Array.isArray(args) ? args : []));
      } catch (err) {
        console.error(err);
      }
    }
  };
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kivo;
  let send;
  let clipboardWrite;
  // Why the event stream ended, once it has: a late listener hears it too.
  let disconnected;
  if (handler) {
    const pending = new Map();
    let next = 1;
    Object.defineProperty(window, '__kivoAnswer', {
      value: (serial, answer) => {
        const waiting = pending.get(serial);
        if (!waiting) return;
        pending.delete(serial);
        if (answer && typeof answer.error === 'string') waiting.reject(new Error(answer.error));
        else waiting.resolve(answer ? answer.result : null);
      },
    });
    Object.defineProperty(window, '__kivoEvent', { value: (message) => deliver(message.event, message.args) });
    send = (id, args) => new Promise((resolve, reject) => {
      const serial = next++;
      pending.set(serial, { resolve, reject });
      handler.postMessage(JSON.stringify({ serial, id, args }));
    });
  } else {
    // The token comes once in the address's fragment and stays with this tab.
    const fromAddress = new URLSearchParams(window.location.hash.slice(1)).get('@TOKEN_KEY@');
    let token = fromAddress || '';
    try {
      if (fromAddress) sessionStorage.setItem('kivo-@TOKEN_KEY@', fromAddress);
      else token = sessionStorage.getItem('kivo-@TOKEN_KEY@') || '';
    } catch (err) {
      console.error(err);
    }
    if (fromAddress) history.replaceState(history.state, '', window.location.pathname + window.location.search);
    const headers = { '@TOKEN_HEADER@': token };
    send = async (id, args) => {
      const response = await fetch('/kivo/call', {
        method: 'POST',
        headers: { ...headers, 'Content-Type': 'application/json' },
        body: JSON.stringify({ id, args }),
      });
      let answer;
      try {
        answer = await response.json();
      } catch (err) {
        throw new Error('the program answered ' + response.status);
      }
      if (typeof answer.error === 'string') throw new Error(answer.error);
      return answer.result === undefined ? null : answer.result;
    };
    clipboardWrite = (text) => {
      if (!navigator.clipboard) return Promise.reject(new Error('this page has no clipboard'));
      return navigator.clipboard.writeText(text);
    };
    // Leaving the page ends its stream too: that is no sign of the program.
    let leaving = false;
    window.addEventListener('pagehide', () => { leaving = true; });
    const dispatch = (block) => {
      const data = block.split('\n').filter((line) => line.startsWith('data:'))
        .map((line) => line.slice(line.startsWith('data: ') ? 6 : 5)).join('\n');
      if (!data) return;
      let parsed;
      try {
        parsed = JSON.parse(data);
      } catch (err) {
        return;
      }
      deliver(parsed.event, parsed.args);
    };
    (async () => {
      let why = 'closed';
      try {
        const response = await fetch('/kivo/events', { headers, cache: 'no-store' });
        if (response.status === 403) why = 'refused';
        if (!response.ok || !response.body) throw new Error('the program answered ' + response.status);
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += value;
          for (let end = buffer.indexOf('\n\n'); end >= 0; end = buffer.indexOf('\n\n')) {
            dispatch(buffer.slice(0, end));
            buffer = buffer.slice(end + 2);
          }
        }
      } catch (err) {
        console.error(err);
      }
      if (leaving) return;
      disconnected = why;
      deliver('@DISCONNECTED@', [why]);
    })();
  }
  const call = (id, args) => {
    if (!Number.isInteger(id) || id < 0 || id > 0xffffffff) return Promise.reject(new Error('invalid method id'));
    return send(id, Array.isArray(args) ? args : []);
  };
  const on = (event, callback) => {
    if (typeof callback !== 'function') throw new TypeError('callback must be a function');
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (...args) => callback(...args);
    listeners.get(event).add(entry);
    if (event === '@DISCONNECTED@' && disconnected) setTimeout(() => entry(disconnected), 0);
    return () => {
      const set = listeners.get(event);
      if (set) set.delete(entry);
    };
  };
  const openURL = (url) => call(fnv1a('@OPEN_URL@'), [String(url)]).then(() => undefined);
  const openFile = (options) => call(fnv1a('@OPEN_FILE@'), [options || {}]);
  const setText = (text) => (clipboardWrite ? clipboardWrite(String(text))
    : call(fnv1a('@SET_CLIPBOARD_TEXT@'), [String(text)])).then(() => undefined);
  const kivo = Object.freeze({ call, on, openURL, openFile, clipboard: Object.freeze({ setText }) });
  Object.defineProperty(window, 'kivo', { value: kivo, writable: false, configurable: false, enumerable: true });
})();
)js";

// The script with the framework's own method names filled in.
std::string Build() {
  // The template is constant, so the markers are replaced in a copy.
  std::string script(kScript);
  // The first entry spells out std::pair because the list's type is deduced from it. Names go in
  // unescaped between single quotes, so none may hold a quote, a backslash or a line break. A name
  // must not contain a later marker either, as the later pass would replace it. The page hashes
  // the three method names with fnv1a, and the result must equal the program's own id for the
  // method.
  for (auto [marker, name] : {std::pair{std::string_view("@OPEN_URL@"), kOpenURLMethod},
                              {std::string_view("@OPEN_FILE@"), kOpenFileMethod},
                              {std::string_view("@SET_CLIPBOARD_TEXT@"), kSetClipboardTextMethod},
                              {std::string_view("@TOKEN_KEY@"), kTokenKey},
                              {std::string_view("@TOKEN_HEADER@"), kTokenHeader},
                              {std::string_view("@DISCONNECTED@"), kDisconnectedEvent}}) {
    // One marker can occur several times: @TOKEN_KEY@ stands in three places and @DISCONNECTED@ in
    // two. The search resumes behind the inserted name, so a name holding its own marker could not
    // loop forever. With a five-letter name put in at offset 100, the next search starts at 105.
    for (auto at = script.find(marker); at != std::string::npos; at = script.find(marker, at + name.size())) {
      script.replace(at, marker.size(), name);
    }
  }
  // The text holds the token's key and header name but not the token, which the page takes from
  // its address or from the tab's session storage. The script can therefore be served to a request
  // that carries no token.
  return script;
}

}  // namespace

// Both backends can use the same text, since the script picks its transport in the page by looking
// for the message handler.
std::string_view RuntimeScript() {
  // Built on the first call and kept until the program exits, so the returned view stays valid. If
  // several threads make the first call together, the language has one of them build it while the
  // others wait.
  static const std::string script = Build();
  return script;
}

}  // namespace kivo::webview
