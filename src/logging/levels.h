#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pio/io.h"

namespace corvane::logging {

// A message's level; a logger writes messages whose level is at most its own.
using Level = uint32_t;
inline constexpr Level DisableLevel = 0;  // plain messages (Print); as a logger level: only those
inline constexpr Level FatalLevel = 1;    // ends the process with status 1 after the line
inline constexpr Level ErrorLevel = 2;
inline constexpr Level WarnLevel = 3;
inline constexpr Level InfoLevel = 4;
inline constexpr Level DebugLevel = 5;

// A level's names and its title, plain and coloured.
struct LevelMetadata {
  std::string Name;
  std::vector<std::string> AlternativeNames;
  std::string RawText;
  std::string ColorfulText;

  const std::string& Text(bool colorful) const { return colorful ? ColorfulText : RawText; }
  // A new plain title replaces the old one inside the coloured title too; a new coloured
  // title then replaces the coloured title. Empty texts change nothing.
  void SetText(std::string_view rawText, std::string_view colorfulText);
};

// The level table: 0 "disable" ("disabled"), 1 "fatal" [FTAL], 2 "error" [ERRO],
// 3 "warn" ("warning") [WARN], 4 "info" [INFO], 5 "debug" [DBUG]. Change titles only before
// logging starts.
std::map<Level, LevelMetadata>& Levels();

// The title printed for a level: its entry's Text, or "" for a level without entry.
const std::string& GetTextForLevel(Level level, bool colorful);

// The level whose Name or alternative name equals name exactly; 0 when none does.
Level ParseLevel(std::string_view name);

// SetText of the entries for levels 2 to 5.
void ErrorText(std::string_view rawText, std::string_view colorfulText);
void WarnText(std::string_view rawText, std::string_view colorfulText);
void InfoText(std::string_view rawText, std::string_view colorfulText);
void DebugText(std::string_view rawText, std::string_view colorfulText);

// One shared no-op output, to silence a logger with SetOutput.
std::shared_ptr<pio::Writer> NopOutput();

}  // namespace corvane::logging
