#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "config/value.h"

namespace corvane::config {

// Decodes JSON text that may carry comments (see StripJSONComments) into dst. Every number
// becomes a double. A JSON object adds its entries to dst (a map or null); null leaves dst
// as it is; any other kind of top-level value is an error.
Error JSONDecoder(std::string_view data, Value& dst);

// Any JSON value, from text that may carry comments, with every number as a double.
Result<Value> ParseJSON(std::string_view text);

// Compact JSON: no blanks or line breaks, map keys in ascending byte order, <, > and &
// escaped as \u003c, \u003e, \u0026 and U+2028/U+2029 as \u2028/\u2029, invalid UTF-8 as
// \ufffd, numbers in their shortest form (plain from 1e-6 up to below 1e21, otherwise
// exponent notation such as 1e+21 and 1e-7). NaN and infinities are an error.
Result<std::string> JSONEncoder(const Value& value);

// Removes comments from JSON text. Block comments go first, each with the white space that
// follows it, wherever they are (also inside string values). Then, only when the text holds
// "//", it is cut into tokens, line comments are dropped and the rest is joined without the
// white space between tokens; strings stay whole. Otherwise the text is only trimmed.
// Lexical errors are reported on standard error as "comments:LINE:COLUMN: message".
std::string StripJSONComments(std::string_view text);

// The message of an nlohmann-json exception without its "[json.exception...] " prefix.
Error JSONErrorOf(const nlohmann::json::exception& e);

}  // namespace corvane::config
