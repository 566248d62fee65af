/*
 * Asks an HTTP endpoint on this machine whether the sim is running, with one blocking libcurl
 * transfer per call. While curl_easy_perform runs, the header and body callbacks fill one Answer,
 * which CheckSimStatus then judges by status code and body text.
 */
#include "pkg/irsdk/sim_status.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/core.h>

#include "build_config.h"
#include "pkg/base/json.h"
#include "pkg/base/run_override.h"
#include "pkg/httpclient/curl_init.h"

namespace kivo::irsdk {
namespace {

std::uint16_t ReadStatusPort() {
  if constexpr (!build::kRunOverrides) return kSimStatusPort;
  // The bounds handed over, 1 to 65535, are what lets the result be narrowed to 16 bits.
  const auto port = base::NumberOverride("KIVO_SIM_STATUS_PORT", 1, 65535, "not a port number");
  return port ? static_cast<std::uint16_t>(*port) : kSimStatusPort;
}

constexpr std::size_t kMaxBody = 4096;

struct Answer {
  std::string statusText;  // "404 Not Found"
  std::string body;
  bool full = false;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* answer = static_cast<Answer*>(user);
  std::string_view line(data, size * n);
  // Each response (a redirect or 100-continue included) starts a new status line.
  if (line.starts_with("HTTP/")) {
    // From "HTTP/1.1 404 Not Found" this keeps "404 Not Found" for the error message.
    auto space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    answer->statusText = std::string(rest);
    answer->body.clear();
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* answer = static_cast<Answer*>(user);
  // Cannot wrap below zero, because no more than the remaining room is ever appended.
  std::size_t room = kMaxBody - answer->body.size();
  std::size_t take = std::min(room, size * n);
  answer->body.append(data, take);
  if (answer->body.size() >= kMaxBody) {
    answer->full = true;
    return 0;  // ends the transfer: nothing after the first 4096 bytes is read
  }
  return size * n;
}

}  // namespace

std::uint16_t SimStatusPort() {
  // Read on first use and then fixed, so a later change of the override has no effect in this
  // process.
  static const std::uint16_t port = ReadStatusPort();
  return port;
}

std::string SimStatusURL(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/get_sim_status?object=simStatus", port);
}

// An error means no usable answer. False means the endpoint replied with 200 but its body lacks
// running:1.
Result<bool> CheckSimStatus(const std::string& url, std::chrono::milliseconds timeout) {
  httpclient::InitCurl();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail("irsdk: sim status: cannot start an HTTP transfer");
  Answer answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // the endpoint is always the local sim
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);

  CURLcode rc = curl_easy_perform(h);
  // Stopping early in OnBody makes libcurl report a write error, so that code counts as success
  // when the body limit was reached.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.full)) {
    return Fail(Errorf("Get {}: {}", base::Quote(url), errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return Fail(Errorf("irsdk: sim status returned {}", answer.statusText));
  return answer.body.find("running:1") != std::string::npos;
}

}  // namespace kivo::irsdk
