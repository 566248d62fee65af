/*
 * Answers requests with files read from a tree, labelled by a content type taken from the file's
 * extension. The page handlers ignore the request and serve one fixed path. The assets handler
 * first turns the request path into a tree path: it cuts off the prefix, decodes the rest, checks
 * it, and only then reads. Both ways end in ServeFile, which turns a failed read into a 404 or
 * 500.
 */
#include "handlers/pages.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "pkg/base/file.h"

namespace kivo::handlers {
namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array kContentTypes{
    ContentType{".html", "text/html; charset=utf-8"},
    ContentType{".js", "text/javascript; charset=utf-8"},
    ContentType{".mjs", "text/javascript; charset=utf-8"},
    ContentType{".css", "text/css; charset=utf-8"},
    ContentType{".json", "application/json"},
    ContentType{".map", "application/json"},
    ContentType{".svg", "image/svg+xml"},
    ContentType{".png", "image/png"},
    ContentType{".jpg", "image/jpeg"},
    ContentType{".webp", "image/webp"},
    ContentType{".ico", "image/x-icon"},
    ContentType{".woff", "font/woff"},
    ContentType{".woff2", "font/woff2"},
    ContentType{".ttf", "font/ttf"},
    ContentType{".txt", "text/plain; charset=utf-8"},
};

std::string_view ContentTypeOf(std::string_view path) {
  for (const auto& entry : kContentTypes) {
    // Compares the end of the whole path, case included, so "main.js.map" matches ".map" and not
    // ".js", while "A.PNG" falls to the default below.
    if (path.ends_with(entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a URL path; nullopt for a broken escape or a NUL.
std::optional<std::string> DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Two characters must follow the '%': "%4" at i = 0 is refused because 2 >= 2, while "%41" has
    // 2 < 3 and goes on.
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = HexValue(path[i + 1]);
    const int low = HexValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return std::nullopt;
    out += c;
    // Skips the two digits; the loop's own step skips the '%'.
    i += 2;
  }
  return out;
}

Handler PageHandler(std::shared_ptr<const base::FileTree> ui, std::string_view page) {
  // Keeps only a view of the page path, so the text must outlive the handler, as the page
  // constants do.
  return [ui = std::move(ui), page](const Request&) { return ServeFile(*ui, page); };
}

}  // namespace

Response ServeFile(const base::FileTree& tree, std::string_view path) {
  auto content = tree.Read(path);
  if (!content) {
    if (Is(content.error(), base::kNotFound)) return Response::Text(404, "404 page not found\n");
    return Response::Text(500, "500 internal server error\n");
  }
  Response response;
  response.headers.emplace_back("Content-Type", std::string(ContentTypeOf(path)));
  response.body = std::move(*content);
  return response;
}

Handler AppHandler(std::shared_ptr<const base::FileTree> ui) { return PageHandler(std::move(ui), kAppPage); }

Handler LoginHandler(std::shared_ptr<const base::FileTree> ui) { return PageHandler(std::move(ui), kLoginPage); }

Handler VerifyEmailHandler(std::shared_ptr<const base::FileTree> ui) {
  return PageHandler(std::move(ui), kVerifyEmailPage);
}

Handler AssetsHandler(std::shared_ptr<const base::FileTree> assets, std::string prefix) {
  return [assets = std::move(assets), prefix = std::move(prefix)](const Request& request) {
    // The path must be at least as long as the prefix, or substr throws; the router checks the
    // prefix before calling.
    const auto name = DecodePath(std::string_view(request.path).substr(prefix.size()));
    // Checks the decoded name, so "%2e%2e/app.html" is judged as "../app.html".
    if (!name || name->empty() || !base::ValidTreePath(*name)) return Response::Text(404, "404 page not found\n");
    return ServeFile(*assets, *name);
  };
}

}  // namespace kivo::handlers
