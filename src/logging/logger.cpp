/*
 * Turns log calls into lines on a printer. A message becomes a record on the stack, is offered to
 * the handlers in order and, if none takes it, goes to the printer as a pointer, which the
 * composer hooked into that printer recognises and turns into the finished line. Level and
 * line-feed switch are atomics; prefix, layout and handlers share one mutex, and the children have
 * another. Clones and children use the same printer, so output changes and hijackers reach them
 * all.
 */
#include "logging/logger.h"

#include <cstdlib>

#include "formatter/util/time_layout.h"
#include "pio/io.h"

namespace corvane::logging {

// Locks the logger's mutex through GetTimeFormat, so it must not be called while that mutex is
// held; the logger must still exist.
std::string Log::FormatTime() const { return formatter::util::FormatTime(Time, Logger->GetTimeFormat()); }

Logger::Logger(std::shared_ptr<pio::Printer> printer) : printer_(std::move(printer)) {}

Logger& Logger::SetLevel(std::string_view name) { return SetLevel(ParseLevel(name)); }

Logger& Logger::SetLevel(Level level) {
  // Relaxed order is enough because no other data is published through the level.
  level_.store(level, std::memory_order_relaxed);
  return *this;
}

Logger& Logger::SetTimeFormat(std::string layout) {
  std::lock_guard lock(mu_);
  timeFormat_ = std::move(layout);
  return *this;
}

Logger& Logger::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
  return *this;
}

Logger& Logger::DisableNewLine() {
  newLine_.store(false, std::memory_order_relaxed);
  return *this;
}

Logger& Logger::SetOutput(std::shared_ptr<pio::Writer> output) {
  printer_->SetOutput({std::move(output)});
  return *this;
}

Logger& Logger::AddOutput(std::vector<std::shared_ptr<pio::Writer>> outputs) {
  printer_->AddOutput(std::move(outputs));
  return *this;
}

std::string Logger::GetTimeFormat() const {
  std::lock_guard lock(mu_);
  return timeFormat_;
}

std::string Logger::GetPrefix() const {
  std::lock_guard lock(mu_);
  return prefix_;
}

void Logger::emit(Level level, std::string message, bool newLine) {
  if (!Enabled(level)) return;
  logging::Log record{this, std::chrono::system_clock::now(), level, std::move(message), newLine};
  std::shared_ptr<const std::vector<Handler>> handlers;
  {
    std::lock_guard lock(mu_);
    // Copies just the pointer under the lock. A published list is never changed, and handlers run
    // unlocked, so one may change settings on this logger without deadlock.
    handlers = handlers_;
  }
  if (handlers) {
    for (const auto& h : *handlers) {
      if (h(record)) return;
    }
  }
  // The cast matters: any_cast in ComposeLine matches the exact type and would not recognise a
  // pointer to non-const. record lives in this stack frame, so the pointer is good only during the
  // print call.
  pio::Value value(static_cast<const logging::Log*>(&record));
  if (newLine) {
    printer_->Println(value);
  } else {
    printer_->Print(value);
  }
}

void Logger::exitFatal() {
  // Every line went out with write(2), so nothing is left to flush; skipping static
  // destructors keeps them from racing tasks that are still logging.
  std::_Exit(1);
}

void Logger::Handle(Handler h) {
  std::lock_guard lock(mu_);
  // Builds a new list because emit or a clone may still be using the old one. Holding the lock
  // until the swap keeps two concurrent additions from losing one.
  auto handlers =
      handlers_ ? std::make_shared<std::vector<Handler>>(*handlers_) : std::make_shared<std::vector<Handler>>();
  handlers->push_back(std::move(h));
  handlers_ = std::move(handlers);
}

void Logger::Install(std::shared_ptr<ExternalLogger> e) {
  Handle([e = std::move(e)](const logging::Log& l) {
    switch (l.Level) {
      case ErrorLevel:
        e->Error(l.Message);
        break;
      case WarnLevel:
        e->Warn(l.Message);
        break;
      case InfoLevel:
        e->Info(l.Message);
        break;
      case DebugLevel:
        e->Debug(l.Message);
        break;
      default:
        if (l.NewLine) {
          e->Println(l.Message);
        } else {
          e->Print(l.Message);
        }
    }
    // True at every level, so later handlers and the printer see nothing.
    return true;
  });
}

void Logger::InstallStd(std::shared_ptr<StdLogger> s) {
  Handle([s = std::move(s)](const logging::Log& l) {
    if (l.NewLine) {
      s->Println(l.Message);
    } else {
      s->Print(l.Message);
    }
    return true;
  });
}

void Logger::Hijack(pio::Hijacker h) { printer_->Hijack(std::move(h)); }

pio::CancelFunc Logger::Scan(std::shared_ptr<pio::Reader> r) {
  std::call_once(scanOnce_, [this] {
    // Holds the logger weakly: the logger owns the printer, and a strong pointer kept there would
    // keep both alive. Once the logger is gone the function declines.
    printer_->MarshalFunc([self = weak_from_this()](const pio::Value& v) -> pio::MarshalResult {
      const auto* text = std::any_cast<std::string>(&v);
      auto logger = self.lock();
      if (text == nullptr || text->empty() || !logger) return {{}, pio::ErrMarshalNotResponsible};
      std::string stamp = formatter::util::FormatTime(std::chrono::system_clock::now(), logger->GetTimeFormat());
      if (stamp.empty()) return {*text, {}};
      return {stamp + " " + *text, {}};
    });
  });
  return printer_->Scan(std::move(r), true);
}

std::shared_ptr<Logger> Logger::Clone() const {
  auto clone = std::make_shared<Logger>(printer_);
  clone->level_.store(GetLevel());
  clone->newLine_.store(newLine());
  // Locks the source alone, as nobody else can see the clone yet. The handler list is shared until
  // either side adds a handler and gets its own copy.
  std::lock_guard lock(mu_);
  clone->prefix_ = prefix_;
  clone->timeFormat_ = timeFormat_;
  clone->handlers_ = handlers_;
  return clone;
}

std::shared_ptr<Logger> Logger::Child(const std::string& name) {
  {
    std::shared_lock lock(childrenMu_);
    auto it = children_.find(name);
    if (it != children_.end()) return it->second;
  }
  auto child = Clone();
  // Replaces the inherited prefix instead of extending it: "db" gives "db: ".
  child->SetPrefix(name.empty() || name.back() == ' ' ? name : name + ": ");
  std::unique_lock lock(childrenMu_);
  children_[name] = child;
  return child;
}

void ComposeLine(pio::Ctx& ctx) {
  ctx.Next();
  // The value holds a pointer, so any_cast gives a pointer to that pointer, or null for anything
  // but a record.
  const auto* record = std::any_cast<const logging::Log*>(ctx.value);
  if (record == nullptr) return;
  const logging::Log& log = **record;
  const Logger& owner = *log.Logger;

  std::string line;
  const std::string& title = GetTextForLevel(log.Level, ctx.printer->IsTerminal);
  // Fields are read directly from here on; GetPrefix, GetTimeFormat or Log::FormatTime would lock
  // the same mutex again and deadlock.
  std::lock_guard lock(owner.mu_);
  line.reserve(owner.prefix_.size() + title.size() + owner.timeFormat_.size() + log.Message.size() + 2);
  line.append(owner.prefix_);
  if (!title.empty()) line.append(title).push_back(' ');
  std::string stamp = formatter::util::FormatTime(log.Time, owner.timeFormat_);
  if (!stamp.empty()) line.append(stamp).push_back(' ');
  line.append(log.Message);
  ctx.Store(std::move(line), {});
}

std::shared_ptr<Logger> New() {
  auto printer = pio::NewPrinter("", pio::Stdout());
  // Clones receive this printer with the composer already hooked in, so it is installed once.
  printer->EnableDirectOutput().Hijack(ComposeLine);
  return std::make_shared<Logger>(std::move(printer));
}

Logger& Default() {
  // Never destroyed: tasks may still log while the process exits.
  static auto* logger = new std::shared_ptr<Logger>(New());
  return **logger;
}

}  // namespace corvane::logging
