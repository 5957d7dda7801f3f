#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "formatter/util/format.h"
#include "formatter/util/sprint.h"
#include "logging/levels.h"
#include "pio/printer.h"

namespace corvane::logging {

class Logger;

// One message on its way out; the printer receives it as a `const Log*` value.
struct Log {
  logging::Logger* Logger = nullptr;  // the logger that made it
  std::chrono::system_clock::time_point Time;
  logging::Level Level = 0;
  std::string Message;
  bool NewLine = false;

  // Time in the owning logger's current layout; "" when the layout is empty.
  std::string FormatTime() const;
};

// Asked before printing; true means the message was handled and is not printed.
using Handler = std::function<bool(const Log&)>;

// An outside leveled logger that can take over the messages (see Logger::Install).
class ExternalLogger {
 public:
  virtual ~ExternalLogger() = default;
  virtual void Print(std::string_view message) = 0;
  virtual void Println(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
  virtual void Warn(std::string_view message) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Debug(std::string_view message) = 0;
};

// An outside plain logger (see Logger::InstallStd).
class StdLogger {
 public:
  virtual ~StdLogger() = default;
  virtual void Print(std::string_view message) = 0;
  virtual void Println(std::string_view message) = 0;
};

// A leveled logger. A line is: [prefix] [title and a blank] [time stamp and a blank] message
// [line feed], where the title is the level's coloured title when the printer counts as a
// terminal and its plain title otherwise, and the line feed comes in a second write. Lines
// from concurrent tasks never interleave: the printer's lock covers composing and writing.
//
// Settings are meant to be made before concurrent logging starts; they are nevertheless safe
// to change at any time.
class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // Settings; each returns the logger so that calls chain.
  Logger& SetLevel(std::string_view name);  // an unknown name gives level 0
  Logger& SetLevel(Level level);
  Logger& SetTimeFormat(std::string layout);  // reference-date notation; "" for no stamp
  Logger& SetPrefix(std::string prefix);
  Logger& DisableNewLine();
  // Replace or extend the printer's output (shared with clones and children); the real
  // terminal test then decides between coloured and plain titles.
  Logger& SetOutput(std::shared_ptr<pio::Writer> output);
  Logger& AddOutput(std::vector<std::shared_ptr<pio::Writer>> outputs);

  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  std::string GetTimeFormat() const;
  std::string GetPrefix() const;
  const std::shared_ptr<pio::Printer>& GetPrinter() const { return printer_; }

  // Values are joined in their default text form with a blank only between two adjacent
  // non-text values: ("n=", 5) gives "n=5", (1, 2) gives "1 2". Formats are printf-style (%s %d
  // %q %v %T). Level 1 (Fatal, or Log/Logf with 1) ends the process with status 1 after the
  // line, even when the logger's level suppressed it.
  template <class... A>
  void Log(Level level, const A&... values) {
    if (Enabled(level)) emit(level, formatter::util::Sprint(values...), newLine());
    if (level == FatalLevel) exitFatal();
  }
  template <class... A>
  void Logf(Level level, std::string_view format, const A&... args) {
    if (Enabled(level)) emit(level, formatter::util::Sprintf(format, args...), newLine());
    if (level == FatalLevel) exitFatal();
  }
  template <class... A>
  [[noreturn]] void Fatal(const A&... values) {
    Log(FatalLevel, values...);
    exitFatal();
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) {
    Logf(FatalLevel, format, args...);
    exitFatal();
  }
  template <class... A>
  void Error(const A&... values) {
    Log(ErrorLevel, values...);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) {
    Logf(ErrorLevel, format, args...);
  }
  template <class... A>
  void Warn(const A&... values) {
    Log(WarnLevel, values...);
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) {
    Logf(WarnLevel, format, args...);
  }
  template <class... A>
  void Info(const A&... values) {
    Log(InfoLevel, values...);
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) {
    Logf(InfoLevel, format, args...);
  }
  template <class... A>
  void Debug(const A&... values) {
    Log(DebugLevel, values...);
  }
  // The arguments are not even formatted below the debug level.
  template <class... A>
  void Debugf(std::string_view format, const A&... args) {
    Logf(DebugLevel, format, args...);
  }
  // Plain messages (level 0): no title; written at every logger level.
  template <class... A>
  void Print(const A&... values) {
    Log(DisableLevel, values...);
  }
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    Logf(DisableLevel, format, args...);
  }
  template <class... A>
  void Println(const A&... values) {
    emit(DisableLevel, formatter::util::Sprint(values...), true);
  }

  // True when a message of this level would be written.
  bool Enabled(Level level) const { return GetLevel() >= level; }

  // Handlers are asked in order; the first that answers true takes the message.
  void Handle(Handler h);
  // Hands every message, bare (no title, stamp or prefix), to e: levels 2-5 to Error, Warn,
  // Info and Debug, others to Println or Print. Nothing is printed by this logger then.
  void Install(std::shared_ptr<ExternalLogger> e);
  // Hands every message, bare, to s's Println or Print.
  void InstallStd(std::shared_ptr<StdLogger> s);
  // Runs h on the printer after the line composer; h sees the composed line through
  // Ctx::MarshalValue and may replace it or cancel the print.
  void Hijack(pio::Hijacker h);
  // Prints each line of r as the time stamp, a blank and the line, without title or prefix.
  pio::CancelFunc Scan(std::shared_ptr<pio::Reader> r);

  // A logger with the same prefix, level, layout, line-feed setting, printer and handlers, and
  // no children.
  std::shared_ptr<Logger> Clone() const;
  // The child named name, made on first use as a clone whose prefix is name and ": " (name
  // alone when it ends with a blank; none for an empty name).
  std::shared_ptr<Logger> Child(const std::string& name);

  explicit Logger(std::shared_ptr<pio::Printer> printer);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  friend struct logging::Log;
  friend void ComposeLine(pio::Ctx& ctx);

  bool newLine() const { return newLine_.load(std::memory_order_relaxed); }
  void emit(Level level, std::string message, bool newLine);
  [[noreturn]] static void exitFatal();

  std::atomic<Level> level_{InfoLevel};
  std::atomic<bool> newLine_{true};
  mutable std::mutex mu_;  // guards the fields below
  std::string prefix_;
  std::string timeFormat_ = "2006/01/02 15:04";
  std::shared_ptr<const std::vector<Handler>> handlers_;
  std::shared_ptr<pio::Printer> printer_;
  std::once_flag scanOnce_;
  std::shared_mutex childrenMu_;
  std::map<std::string, std::shared_ptr<Logger>> children_;
};

// The line composer that New installs on a logger's printer: it writes the whole line for
// Log records and lets the next hijacker run for every value.
void ComposeLine(pio::Ctx& ctx);

// A logger on standard output at level 4 with the layout "2006/01/02 15:04", the line feed on,
// no prefix and no handlers. Its printer counts as a terminal, so titles are coloured even
// when standard output is redirected.
std::shared_ptr<Logger> New();

// The process-wide logger.
Logger& Default();

}  // namespace corvane::logging
