#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "base/result.h"

namespace corvane::core::actions {

// How one POST ended: the HTTP status of the answer, or why there was none.
struct PostOutcome {
  long status = 0;        // 0 when no answer came
  bool timedOut = false;  // no whole answer within the timeout
  std::string error;      // why no answer came; empty when one did
  bool Ok() const { return status >= 200 && status <= 299; }
};

// url as the log shows it: without a user name, password or query, which may carry a secret
// ("https://hooks.example.org/in?token=..." shows as "https://hooks.example.org/in").
std::string UrlForLog(const std::string& url);

// POSTs body to url (http or https only, redirects not followed) with Content-Type
// application/json, within timeout; gives up early once *stop is true.
PostOutcome PostJson(const std::string& url, const std::string& body, std::chrono::seconds timeout,
                     const std::atomic<bool>& stop);

}  // namespace corvane::core::actions
