#include "core/actions/post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace corvane::core::actions {

namespace {

// The answer's body is of no use.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Called by libcurl while the transfer runs; a non-zero answer ends it.
int Progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

}  // namespace

std::string UrlForLog(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), curl_url_cleanup);
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "(a URL)";
  for (CURLUPart secret : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY}) {
    curl_url_set(parts.get(), secret, nullptr, 0);
  }
  char* shown = nullptr;
  if (curl_url_get(parts.get(), CURLUPART_URL, &shown, 0) != CURLUE_OK) return "(a URL)";
  std::string out = shown;
  curl_free(shown);
  return out;
}

PostOutcome PostJson(const std::string& url, const std::string& body, std::chrono::seconds timeout,
                     const std::atomic<bool>& stop) {
  static std::once_flag initialised;
  // libcurl's global set-up is not thread-safe; do it once, before the first transfer.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  PostOutcome outcome;
  // One transfer handle per thread, kept between POSTs: its connection to the receiver stays
  // open for the next one (keep-alive), which saves a TCP handshake and, for https, a TLS one
  // per event.
  thread_local std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    outcome.error = "cannot create a transfer";
    return outcome;
  }
  curl_easy_reset(curl.get());  // the options of the last POST go; its connections stay
  // No "Expect: 100-continue": the body goes with the request.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/json"), "Expect:"), curl_slist_free_all);
  char message[CURL_ERROR_SIZE] = "";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));
  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    outcome.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    outcome.error = message[0] ? message : curl_easy_strerror(rc);
    return outcome;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
  return outcome;
}

}  // namespace corvane::core::actions
