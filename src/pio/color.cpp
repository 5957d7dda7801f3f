/*
 * Puts text between a colour sequence and the reset; the named helpers read their code variable at
 * each call, so a changed code applies from the next call on.
 */
#include "pio/color.h"

namespace corvane::pio {

std::string Colorize(int code, std::string_view text) {
  std::string out = "\x1b[" + std::to_string(code) + "m";
  out.append(text).append("\x1b[0m");
  return out;
}

std::string Red(std::string_view text) { return Colorize(ColorRed, text); }
std::string Yellow(std::string_view text) { return Colorize(ColorYellow, text); }
std::string Purple(std::string_view text) { return Colorize(ColorPurple, text); }
std::string LightGreen(std::string_view text) { return Colorize(ColorLightGreen, text); }
std::string RedBackground(std::string_view text) { return Colorize(ColorRedBackground, text); }

}  // namespace corvane::pio
