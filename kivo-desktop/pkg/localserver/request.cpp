// The parts of the server that need no network code: requests, answers,
// routes and origin rules.
#include <algorithm>
#include <cctype>

#include "pkg/localserver/server.h"

namespace kivo::localserver {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "a+b" becomes "a b" and "%2F" becomes 2 * 16 + 15 = 47, a slash. A '%'
// without two hex digits after it is kept as it stands, so "100%" passes through unchanged.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// can be.
bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// Splits before unescaping, so an encoded "%26" or "%3D" stays inside its name or value.
// "a=1&&b&c=x=y" gives a="1", b="" and c="x=y"; duplicates are kept in order.
Fields ParseQuery(std::string_view text) {
  Fields fields;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    fields.emplace_back(Unescape(pair.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1)));
  }
  return fields;
}

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return std::nullopt;
}

// The first of several equal keys wins, and a missing key looks the same as an empty value.
std::string Request::QueryValue(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == key) return std::move(v);
  }
  return {};
}

Response Response::Text(int status, std::string body) {
  return Response{
      status, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}, std::move(body)};
}

// A request without an Origin is refused too; otherwise the match is exact, including case.
OriginRule AllowOrigins(std::vector<std::string> origins) {
  return [origins = std::move(origins)](std::optional<std::string_view> origin) {
    return origin && std::ranges::find(origins, *origin) != origins.end();
  };
}

// Routes are searched in the order they were added, so an earlier match wins; an empty method
// matches every method.
void Router::Handle(std::string method, std::string path, HttpHandler handler, Access access) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler), nullptr, std::move(access)});
}

void Router::HandleWebSocket(std::string path, WebSocketHandler handler, Access access) {
  routes_.push_back(Route{"GET", std::move(path), nullptr, std::move(handler), std::move(access)});
}

void Router::HandleOther(HttpHandler handler) { other_ = std::move(handler); }

}  // namespace kivo::localserver
