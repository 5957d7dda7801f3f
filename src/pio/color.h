#pragma once

#include <string>
#include <string_view>

namespace corvane::pio {

// ANSI colour codes used by the colour functions. They may be changed before printing starts.
inline int ColorRed = 31;
inline int ColorYellow = 33;
inline int ColorPurple = 35;
inline int ColorLightGreen = 36;  // cyan on most terminals; the name stays for callers
inline int ColorRedBackground = 41;

// text between ESC "[" code "m" and ESC "[0m".
std::string Colorize(int code, std::string_view text);

std::string Red(std::string_view text);
std::string Yellow(std::string_view text);
std::string Purple(std::string_view text);
std::string LightGreen(std::string_view text);
std::string RedBackground(std::string_view text);

}  // namespace corvane::pio
