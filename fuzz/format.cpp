// The time-layout formatter and the printf-style formatter, with fuzzed layouts and arguments.
// The input is split at its first two NUL bytes: a layout or format, a text argument, and the
// rest, whose first 8 bytes are a number (as a time in nanoseconds and as an integer).
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "formatter/util/format.h"
#include "formatter/util/time_layout.h"

using namespace corvane::formatter::util;

namespace {

std::string_view nextPiece(std::string_view& rest) {
  size_t nul = rest.find('\0');
  std::string_view piece = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return piece;
}

bool hasLayoutToken(std::string_view layout) {
  for (char c : layout) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view layout = nextPiece(rest);
  const std::string text(nextPiece(rest));
  int64_t number = 0;
  if (!rest.empty()) std::memcpy(&number, rest.data(), std::min<size_t>(rest.size(), sizeof number));
  const double real = static_cast<double>(number) / 1024.0;

  const auto when = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(number)));
  const std::string formatted = FormatTime(when, layout);
  // A layout without a letter or digit holds no element: it comes out as it is.
  if (!hasLayoutToken(layout)) FUZZ_CHECK(formatted == layout);

  const std::string format(layout);
  (void)Sprintf(format, text, number, real);
  (void)Sprintf(format, number);
  (void)Sprintf(format);
  FUZZ_CHECK(Sprintf("%s", text) == text);
  FUZZ_CHECK(Sprintf("%d", number) == std::to_string(number));
  FUZZ_CHECK(Sprintf("%v|%v", text, number) == text + "|" + std::to_string(number));
  return 0;
}
