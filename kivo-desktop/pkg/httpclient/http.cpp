/*
 * Keeps header fields as an ordered list, checks request URLs with libcurl's parser, and turns
 * form fields and durations into text. Header lookups and deletions share one comparison that
 * ignores case. Setting a header deletes the old values and appends the new one, so a replaced
 * field moves to the end.
 */
#include "pkg/httpclient/http.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>

#include <fmt/core.h>

namespace kivo::httpclient {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

void Headers::Set(std::string name, std::string value) {
  // Del only views the name, so it has to run before the move.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return SameName(field.first, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    // The view points into fields_, so changing the headers can leave it dangling.
    if (SameName(key, name)) return value;
  }
  return std::nullopt;
}

Result<void> CheckRequestUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return Fail("out of memory");
  // With no flags set, a URL lacking a scheme, or with one libcurl doesn't support, already fails
  // here.
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(Errorf("{:?}: {}", url, curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return Fail(Errorf("{:?}: no scheme", url));
  }
  std::string_view name(scheme);
  bool web = name == "http" || name == "https";
  // name views this string, so the comparison has to come before the free.
  curl_free(scheme);
  if (!web) return Fail(Errorf("{:?}: not an http(s) URL", url));
  return {};
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto escape = [](std::string& out, std::string_view text) {
    // Works byte by byte, so "a b&é" in UTF-8 becomes a+b%26%C3%A9.
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    escape(out, key);
    out += '=';
    escape(out, value);
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < seconds(1)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  // Fractions are dropped and there is no hour unit: 90.9 s gives 1m30s, 120 s gives 2m and 3600 s
  // gives 60m.
  auto total = duration_cast<seconds>(d).count();
  if (total < 60) return fmt::format("{}s", total);
  return total % 60 == 0 ? fmt::format("{}m", total / 60) : fmt::format("{}m{}s", total / 60, total % 60);
}

}  // namespace kivo::httpclient
