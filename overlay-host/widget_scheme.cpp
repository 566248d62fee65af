/*
 * Answers a request by mapping its URL to a file below the web root and returning a handler that
 * streams it. Create first reports dropped log lines that are due, then checks host and path, and
 * opens the file. Any refusal or missing file gives a null handler; only the missing file is
 * logged, within the budget.
 */
#include "widget_scheme.h"

#include "log.h"
#include "text.h"

namespace kivo::overlay_host {

using namespace cef;

std::string MimeTypeFor(const std::string& fileName) {
  // The folders are cut off first, so a dot in a folder's name is not taken for the start of an
  // extension.
  const std::size_t slash = fileName.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name that only begins with a dot, such as ".config", has no extension.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string mime = CefGetMimeType(name.substr(dot + 1));
  return mime.empty() ? "application/octet-stream" : mime;
}

CefRefPtr<CefResourceHandler> WidgetSchemeHandlerFactory::Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                                 const CefString&, CefRefPtr<CefRequest> request) {
  const auto now = ConsoleBudget::Clock::now();
  // Runs before the checks below, so a refused request also brings out a due report.
  TellDropped(now);
  const std::string url = request->GetURL();
  CefURLParts parts;
  if (!CefParseURL(url, parts) || parts.host != "stage") return nullptr;
  std::string path = parts.path;
  if (path.find("..") != std::string::npos || path.find('\\') != std::string::npos ||
      path.find(':') != std::string::npos)
    return nullptr;
  if (path.empty() || path == "/") path = "/index.html";
  if (path.size() > 1 && path[1] == '/') return nullptr;  // a rooted remainder
  const std::string root = Utf16ToUtf8(webRoot_);
  // "/widgets/a/b.js" maps to widgets/a/b.js under the root, "/app.js" to stage/app.js.
  const std::string file = path.size() > 8 && path.starts_with("/widgets/") ? root + "/" + path.substr(1)
                                                                            : root + "/stage/" + path.substr(1);
  CefRefPtr<CefStreamReader> stream = CefStreamReader::CreateForFile(file);
  if (!stream) {
    // The stage address carries the data server's token in its query.
    if (notFound_.Take("not found", now)) Log(kWarn, "Host: not found: %s", LogText(RedactTokens(url)).c_str());
    return nullptr;
  }
  CefResponse::HeaderMap headers{{"Cache-Control", "no-store"}};
  return new CefStreamResourceHandler(200, "OK", MimeTypeFor(file), headers, stream);
}

void WidgetSchemeHandlerFactory::TellDropped(ConsoleBudget::Clock::time_point now) {
  for (const ConsoleBudget::Dropped& d : notFound_.Due(now))
    Log(kWarn, "Host: %zu lines of files not found dropped (more than %g a second)", d.lines,
        ConsoleBudget::kPerSourceRate);
}

}  // namespace kivo::overlay_host
