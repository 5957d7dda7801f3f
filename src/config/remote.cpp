/*
 * Fetches a resource with one blocking libcurl transfer, whose body AppendBody collects in a
 * string. Transfer failures and statuses other than 200 come back as an Error.
 */
#include "config/remote.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "formatter/util/format.h"

namespace corvane::config {
namespace {

// libcurl may call this many times per body; returning less than it was given would abort the
// transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<std::string> HttpGet(const std::string& url, std::chrono::seconds timeout) {
  static std::once_flag initialised;
  // libcurl's global set-up is not thread-safe; do it once, before the first transfer.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("http client: cannot create a transfer");
  std::string body;
  char message[CURL_ERROR_SIZE] = "";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have their own protocol list, so the limit is set for them too.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return Error(formatter::util::Sprintf("Get %q: %s", url, message[0] ? message : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // To libcurl a 404 is a successful transfer, so the status needs its own check.
  if (status != 200) return Error("fetch remote resource error, reply status code is not equals to 200");
  return body;
}

}  // namespace corvane::config
