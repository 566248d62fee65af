#include "pkg/domains/manager.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <curl/curl.h>

#include "build_config.h"
#include "pkg/domains/services_file.h"

namespace kivo::domains {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The part's text, or nothing when the URL lacks it.
std::optional<std::string> Part(CURLU* url, CURLUPart part) {
  // curl_url_get allocates the text and the caller must release it with curl_free, hence the copy
  // into a string first.
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

// scheme://host[:port] of an absolute http(s) URL with an empty path.
Result<std::string> ParseBase(std::string_view name, const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Fail("out of memory");
  auto bad = [&](std::string_view why) { return Fail(Errorf("{} base URL {:?}: {}", name, text, why)); };
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return bad(curl_url_strerror(rc));
  }
  std::string scheme = Part(url.get(), CURLUPART_SCHEME).value_or("");
  if (scheme != "https" && scheme != "http") return bad("not an http(s) URL");
  if (Part(url.get(), CURLUPART_USER) || Part(url.get(), CURLUPART_PASSWORD)) return bad("has user information");
  if (Part(url.get(), CURLUPART_QUERY) || Part(url.get(), CURLUPART_FRAGMENT)) return bad("has a query or fragment");
  std::string path = Part(url.get(), CURLUPART_PATH).value_or("/");
  if (path != "/" || text.ends_with('/')) return bad("has a path");
  std::string base = scheme + "://" + Part(url.get(), CURLUPART_HOST).value_or("");
  // Without flags libcurl gives a port only when the URL names one, so no default port is added.
  if (auto port = Part(url.get(), CURLUPART_PORT)) base += ":" + *port;
  return base;
}

}  // namespace

BaseUrls BuiltInUrls() {
  return {std::string(build::kAuthUrl), std::string(build::kUserUrl), std::string(build::kMemberUrl),
          std::string(build::kSimdataUrl), std::string(build::kUpdatesUrl)};
}

Result<Manager> Manager::Parse(const BaseUrls& urls) {
  Manager m;
  struct Field {
    std::string_view name;
    const std::string& text;
    std::string& out;
  };
  // Each Field refers to its member of `m`, so storing through `out` fills the Manager; the first
  // refusal drops it half filled.
  for (const Field& f : {Field{"auth", urls.auth, m.auth_}, Field{"user", urls.user, m.user_},
                         Field{"member", urls.membership, m.membership_}, Field{"sim-data", urls.simdata, m.simdata_},
                         Field{"updates", urls.updates, m.updates_}}) {
    auto base = ParseBase(f.name, f.text);
    if (!base) return Fail(base.error());
    f.out = std::move(*base);
  }
  return m;
}

std::function<std::string(std::string_view)> Manager::SimdataFunc() const {
  // The base is copied into the function, which may therefore outlive the Manager.
  return [base = simdata_](std::string_view path) { return Join(base, path); };
}

// CleanPath drops a final slash, so it is put back when the path had one: "a/../../b/" cleans to
// "/b" and ends as base + "/b/". For "/" nothing remains but the restored slash, giving base +
// "/", while "a/.." gives the base alone.
std::string Manager::Join(const std::string& base, std::string_view path) {
  std::string rooted = "/";
  rooted += path;
  std::string joined = CleanPath(rooted).substr(1);
  if (path.ends_with('/') && !joined.ends_with('/')) joined += '/';
  std::string url = base;
  if (!joined.empty() && joined.front() != '/') url += '/';
  url += joined;
  return url;
}

Manager New() {
  auto manager = Manager::Parse(RunServices().urls);
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error().message().c_str());
    std::exit(2);
  }
  return std::move(*manager);
}

// The kept segments are a stack of views into `path`: "/a/./b/../c//" pushes a and b, pops b at
// "..", pushes c and gives "/a/c". A ".." on an empty stack does nothing.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }
  std::string cleaned;
  for (std::string_view segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  return cleaned.empty() ? "/" : cleaned;
}

}  // namespace kivo::domains
