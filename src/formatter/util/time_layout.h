#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvane::formatter::util {

// Date-time layouts in the reference-date notation that existing configuration files hold:
// a layout is the way the moment Mon Jan 2 15:04:05 MST 2006 would be written. Tokens:
//   2006 06            year, four or two digits
//   01 1 Jan January   month: two digits, digits, abbreviated name, full name
//   02 2 _2            day: two digits, digits, padded with a blank
//   002                day of the year, three digits
//   Mon Monday         weekday name
//   15 03 3            hour: 24-hour two digits, 12-hour two digits, 12-hour digits
//   04 4 05 5          minute and second, two digits or digits
//   PM pm              AM/PM marker
//   MST                time zone abbreviation
//   -0700 -07:00 -07   numeric zone offset; Z0700 Z07:00 Z07 write "Z" for UTC
//   .000 .999 ,000     fraction of a second (zeros kept, nines trimmed), any number of digits
// Everything else is copied unchanged.
inline constexpr std::string_view kDefaultTimeLayout = "2006/01/02 15:04:05";

// t in the local time zone, written with layout. An empty layout gives an empty text.
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout);

}  // namespace corvane::formatter::util
