/*
 * Makes threads that call in together wait until libcurl's one global setup finishes.
 */
#include "pkg/httpclient/curl_init.h"

#include <mutex>

#include <curl/curl.h>

namespace kivo::httpclient {

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace kivo::httpclient
