#include "webview/runtime_script.h"

#include <string>
#include <utility>

namespace kivo::webview {

namespace {

// Two transports: the window's script message handler (which answers through
// window.__kivoAnswer and delivers events through window.__kivoEvent), or,
// in the headless backend, fetch to /kivo/call and an event stream.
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
    send = async (id, args) => {
      const response = await fetch('/kivo/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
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
    const events = new EventSource('/kivo/events');
    events.onmessage = (message) => {
      let parsed;
      try {
        parsed = JSON.parse(message.data);
      } catch (err) {
        return;
      }
      deliver(parsed.event, parsed.args);
    };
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
    return () => {
      const set = listeners.get(event);
      if (set) set.delete(entry);
    };
  };
  const openURL = (url) => call(fnv1a('@OPEN_URL@'), [String(url)]).then(() => undefined);
  const openFile = (options) => call(fnv1a('@OPEN_FILE@'), [options || {}]);
  const setText = (text) => call(fnv1a('@SET_CLIPBOARD_TEXT@'), [String(text)]).then(() => undefined);
  const kivo = Object.freeze({ call, on, openURL, openFile, clipboard: Object.freeze({ setText }) });
  Object.defineProperty(window, 'kivo', { value: kivo, writable: false, configurable: false, enumerable: true });
})();
)js";

// The script with the framework's own method names filled in.
std::string Build() {
  std::string script(kScript);
  for (auto [marker, name] : {std::pair{std::string_view("@OPEN_URL@"), kOpenURLMethod},
                              {std::string_view("@OPEN_FILE@"), kOpenFileMethod},
                              {std::string_view("@SET_CLIPBOARD_TEXT@"), kSetClipboardTextMethod}}) {
    script.replace(script.find(marker), marker.size(), name);
  }
  return script;
}

}  // namespace

std::string_view RuntimeScript() {
  static const std::string script = Build();
  return script;
}

}  // namespace kivo::webview
