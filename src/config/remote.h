#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace corvane::config {

// The body of an HTTP GET of url (redirects followed, http and https only), which must answer
// with status 200 within timeout, the whole exchange included.
Result<std::string> HttpGet(const std::string& url, std::chrono::seconds timeout);

}  // namespace corvane::config
