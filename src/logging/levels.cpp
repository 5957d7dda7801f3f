/*
 * Keeps the process-wide table of log levels and answers lookups in both directions: from level to
 * title for composing a line, and from name to level for settings given as text. The table is
 * built on first use and shared by all callers, so a changed title shows in every logger. Reading
 * and changing it take no lock.
 */
#include "logging/levels.h"

#include "pio/color.h"

namespace corvane::logging {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty from would match at every position and the loop would never end. Setting a title on
  // an entry whose plain title is empty leads here.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a new title that contains the old one is not
  // replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

void LevelMetadata::SetText(std::string_view rawText, std::string_view colorfulText) {
  if (!rawText.empty()) {
    // Has to run while RawText still holds the old title, since that is the text searched for.
    ReplaceAll(ColorfulText, RawText, rawText);
    RawText = rawText;
  }
  if (!colorfulText.empty()) ColorfulText = colorfulText;
}

std::map<Level, LevelMetadata>& Levels() {
  // Allocated and never freed, so references into it hold until the process ends.
  static auto* levels = new std::map<Level, LevelMetadata>{
      {DisableLevel, {"disable", {"disabled"}, "", ""}},
      {FatalLevel, {"fatal", {}, "[FTAL]", pio::RedBackground("[FTAL]")}},
      {ErrorLevel, {"error", {}, "[ERRO]", pio::Red("[ERRO]")}},
      {WarnLevel, {"warn", {"warning"}, "[WARN]", pio::Purple("[WARN]")}},
      {InfoLevel, {"info", {}, "[INFO]", pio::LightGreen("[INFO]")}},
      {DebugLevel, {"debug", {}, "[DBUG]", pio::Yellow("[DBUG]")}},
  };
  return *levels;
}

const std::string& GetTextForLevel(Level level, bool colorful) {
  static const std::string none;
  const auto& levels = Levels();
  // Unlike operator[], find adds no entry for an unknown level.
  auto it = levels.find(level);
  return it == levels.end() ? none : it->second.Text(colorful);
}

Level ParseLevel(std::string_view name) {
  for (const auto& [level, meta] : Levels()) {
    if (meta.Name == name) return level;
    for (const auto& alt : meta.AlternativeNames) {
      if (alt == name) return level;
    }
  }
  return DisableLevel;
}

void ErrorText(std::string_view rawText, std::string_view colorfulText) {
  Levels()[ErrorLevel].SetText(rawText, colorfulText);
}
void WarnText(std::string_view rawText, std::string_view colorfulText) {
  Levels()[WarnLevel].SetText(rawText, colorfulText);
}
void InfoText(std::string_view rawText, std::string_view colorfulText) {
  Levels()[InfoLevel].SetText(rawText, colorfulText);
}
void DebugText(std::string_view rawText, std::string_view colorfulText) {
  Levels()[DebugLevel].SetText(rawText, colorfulText);
}

std::shared_ptr<pio::Writer> NopOutput() {
  static auto* nop = new std::shared_ptr<pio::Writer>(pio::NopOutput());
  return *nop;
}

}  // namespace corvane::logging
