// The document's side of the Qt WebEngine backend: the script every document
// runs first, and the policy every document is held to.
#include <algorithm>
#include <cctype>

#include "cef/engine/page_script.h"
#include "cef/qt/qt_browser.h"

namespace cef::qt {

// Builds three strings from one list of schemes, each name ending in a colon and parted by spaces,
// such as "a: b:". The engine builds the policy once at start, the scheme handler puts it into
// each text/html body through WithPolicy, and the browser injects the page script at document
// creation. Policy and script work as a pair: the script reports loads the policy blocks, and asks
// the engine about the loopback sockets the policy lets through. Nothing here keeps state.
std::string ContentSecurityPolicy(const std::string& customSchemes) {
  // connect-src replaces default-src for connections rather than adding to it, so the schemes have
  // to be named again.
  return "default-src " + customSchemes + " 'unsafe-inline'; connect-src " + customSchemes +
         " ws://127.0.0.1:*; worker-src 'none'";
}

std::string WithPolicy(const std::string& head, const std::string& policy) {
  std::string quoted;
  // Going character by character keeps the ampersand of an inserted entity from being escaped
  // again; single quotes may stay, as the attribute is in double quotes.
  for (char c : policy)
    quoted += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + quoted + "\">";
  // A document that starts with its doctype keeps it first; before the html
  // element the parser puts the element into the head it opens.
  // A byte order mark, too, stays first: after the element it would be text,
  // and the doctype no longer the document's start.
  std::size_t at = head.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  // Kept from before the white space is skipped: without a complete doctype the element goes here,
  // at 0, or at 3 after a byte order mark.
  const std::size_t start = at;
  while (at < head.size() && std::isspace(static_cast<unsigned char>(head[at]))) ++at;
  // 9 is the length of "<!doctype"; a shorter or empty rest cannot hold one.
  if (at + 9 <= head.size()) {
    std::string word = head.substr(at, 9);
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (word == "<!doctype") {
      const std::size_t end = head.find('>', at);
      // An unclosed doctype falls through to the insertion at the start.
      if (end != std::string::npos) return head.substr(0, end + 1) + meta + head.substr(end + 1);
    }
  }
  return head.substr(0, start) + meta + head.substr(start);
}

std::string PageScript(const std::string& customSchemes, const std::string& secret) {
  // Order matters in the script: prompt and fetch are captured before they are replaced, and
  // subframes return after the connection checks, so they never get the router or scroll
  // functions.
  return std::string("(() => {\nconst QUERY = '") + kQueryFunction + "', CANCEL = '" + kCancelFunction + "', AREA = '" +
         kAreaFunction + "', SCROLL = '" + kScrollFunction + "', CHANNEL = '" + kChannel + "';\nconst SCHEMES = '" +
         customSchemes + "'.split(' ');\n" +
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
)JS" + internal::ConnectionGuards() +
         R"JS(  window.fetch = function (input, init) {
    const url = resolve(input instanceof Request ? input.url : input);
    if (!allowed(url)) return Promise.reject(refuse(url));
    if (custom(url)) return fetchCustom(url, init);
    return nativeFetch.call(this, input, init);
  };

  if (window !== window.top) return;
)JS" + internal::RouterFunctions(secret) +
         internal::ScrollPin() +
         R"JS(  // The engine's move of the view, told back once drawn.
  Object.defineProperty(window, SCROLL, { value: async (x, y, width, height, move) => {
    await moveTo(x, y, width, height);
    routed({ op: 'covered', move });
  } });
})();
)JS";
}

}  // namespace cef::qt
