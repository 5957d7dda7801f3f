/*
 * Turns values into bytes and delivers them to an output. The chained setters install output,
 * hijackers, marshalers and handlers under mu_, and writeLocked uses them under the same lock.
 * With direct output the bytes go straight to output_; otherwise Store collects them in buffer_
 * and Flush hands over the whole buffer. Handlers run after mu_ is released. Where both locks are
 * held, mu_ is taken before bufferMu_, and that order has to stay to avoid a deadlock.
 */
#include "pio/printer.h"

#include <thread>

#include "pio/terminal/terminal.h"

namespace corvane::pio {
namespace {

// Writes to each writer in turn and stops at the first that fails or writes short.
class FanOutWriter final : public Writer {
 public:
  explicit FanOutWriter(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  IoResult Write(std::string_view data) override {
    for (const auto& w : writers_) {
      // Writers earlier in the list already have the data when a later one fails; the count
      // returned is that of the failing writer.
      IoResult r = w->Write(data);
      if (r.err) return r;
      if (r.n != static_cast<int64_t>(data.size())) return {r.n, corvane::Error("short write")};
    }
    return {static_cast<int64_t>(data.size()), {}};
  }

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

}  // namespace

void Ctx::Reset(Printer* p, const Value* v) {
  printer = p;
  value = v;
  marshalResult_.bytes.clear();  // keeps its storage for the next print
  marshalResult_.err = {};
  continueToNext_ = false;
  canceled_ = false;
}

void Ctx::Store(std::string bytes, corvane::Error err) {
  marshalResult_.bytes = std::move(bytes);
  marshalResult_.err = std::move(err);
}

// Runs inside a hijacker, while the print holds mu_, so it reads marshal_ without locking; taking
// mu_ here would deadlock.
MarshalResult Ctx::MarshalValue() {
  if (!marshalResult_.bytes.empty()) return marshalResult_;
  if (printer == nullptr || !printer->marshal_) return {{}, ErrSkipped};
  marshalResult_ = printer->marshal_(*value);
  return marshalResult_;
}

std::shared_ptr<Printer> NewPrinter(std::string name, std::shared_ptr<Writer> output) {
  if (!output) output = NopOutput();
  // Named printers count too: after two named ones, the first unnamed printer is "printer_3".
  int32_t count = TotalPrinters.fetch_add(1) + 1;
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<Printer> p(new Printer());
  p->Name = name.empty() ? "printer_" + std::to_string(count) : std::move(name);
  // Anything but a no-op output counts as a terminal here, so a logger on a redirected
  // standard output keeps its coloured titles; SetOutput and AddOutput test for real.
  p->IsTerminal = !output->IsNop();
  p->output_ = std::move(output);
  return p;
}

Printer& Printer::EnableDirectOutput() {
  std::lock_guard lock(mu_);
  directOutput_ = true;
  return *this;
}

Printer& Printer::Hijack(Hijacker h) {
  std::lock_guard lock(mu_);
  if (!hijack_) {
    hijack_ = std::move(h);
  } else {
    hijack_ = [prev = std::move(hijack_), next = std::move(h)](Ctx& ctx) {
      prev(ctx);
      if (ctx.continueToNext_) next(ctx);
    };
  }
  return *this;
}

Printer& Printer::SetOutput(std::vector<std::shared_ptr<Writer>> outputs) {
  if (outputs.empty()) return *this;
  std::shared_ptr<Writer> out =
      outputs.size() == 1 ? std::move(outputs[0]) : std::make_shared<FanOutWriter>(std::move(outputs));
  std::lock_guard lock(mu_);
  IsTerminal = terminal::IsTerminal(*out);
  output_ = std::move(out);
  return *this;
}

// The current output goes last, so a failing new output keeps the data from reaching it.
// IsTerminal can only drop to false here: one added output that is no terminal is enough, and a
// false value stays false.
Printer& Printer::AddOutput(std::vector<std::shared_ptr<Writer>> outputs) {
  std::lock_guard lock(mu_);
  for (const auto& w : outputs) {
    if (!terminal::IsTerminal(*w)) {
      IsTerminal = false;
      break;
    }
  }
  outputs.push_back(std::move(output_));
  output_ = std::make_shared<FanOutWriter>(std::move(outputs));
  return *this;
}

Printer& Printer::Priority(int priority) {
  std::lock_guard lock(mu_);
  priority_ = priority;
  return *this;
}

int Printer::GetPriority() const {
  std::lock_guard lock(mu_);
  return priority_;
}

std::shared_ptr<Writer> Printer::GetOutput() const {
  std::lock_guard lock(mu_);
  return output_;
}

Printer& Printer::Marshal(std::shared_ptr<Marshaler> m) {
  return MarshalFunc([m = std::move(m)](const Value& v) { return m->Marshal(v); });
}

Printer& Printer::MarshalFunc(MarshalerFunc f) {
  std::lock_guard lock(mu_);
  if (!marshal_) {
    marshal_ = std::move(f);
    return *this;
  }
  // The new function is asked only when the earlier ones answer ErrMarshalNotResponsible,
  // recognised by its message text; any other error ends the search. Empty bytes without an error
  // become ErrSkipped.
  marshal_ = [prev = std::move(marshal_), next = std::move(f)](const Value& v) {
    MarshalResult r = prev(v);
    if (r.err && r.err.Message() == ErrMarshalNotResponsible.Message()) r = next(v);
    if (r.bytes.empty() && !r.err) r.err = ErrSkipped;
    return r;
  };
  return *this;
}

Printer& Printer::WithMarshalers(std::vector<std::shared_ptr<Marshaler>> ms) {
  for (auto& m : ms) Marshal(std::move(m));
  return *this;
}

Printer& Printer::Handle(Handler h) {
  std::lock_guard lock(mu_);
  // The list is copied, not extended in place, because a running print may still be walking the
  // old one outside the lock.
  auto handlers =
      handlers_ ? std::make_shared<std::vector<Handler>>(*handlers_) : std::make_shared<std::vector<Handler>>();
  handlers->push_back(std::move(h));
  handlers_ = std::move(handlers);
  return *this;
}

IoResult Printer::Print(const Value& v) { return print(v, false); }
IoResult Printer::Println(const Value& v) { return print(v, true); }

IoResult Printer::print(const Value& v, bool newLine) {
  MarshalResult r;
  std::shared_ptr<const std::vector<Handler>> handlers;
  {
    std::unique_lock lock(mu_);
    handlers = handlers_;
    if (directOutput_) {
      r = writeLocked(v, *output_, newLine);
    } else {
      // Store and Flush each lock mu_ themselves, and std::mutex is not recursive.
      lock.unlock();
      if (corvane::Error err = Store(v, newLine)) return {-1, err};
      r = Flush();
    }
  }
  if (handlers) {
    PrintResult result;
    result.Value = &v;
    if (r.err) {
      result.Written = -1;
      result.Error = r.err;
    } else {
      result.Written = static_cast<int64_t>(r.bytes.size());
      result.Contents = r.bytes;
    }
    for (const auto& h : *handlers) h(result);
  }
  return {static_cast<int64_t>(r.bytes.size()), std::move(r.err)};
}

MarshalResult Printer::WriteTo(const Value& v, Writer& w, bool newLine) {
  std::lock_guard lock(mu_);
  return writeLocked(v, w, newLine);
}

MarshalResult Printer::writeLocked(const Value& v, Writer& w, bool newLine) {
  // A value that marshals itself comes first, then the printer's own chain.
  const MarshalerFunc* chain = marshal_ ? &marshal_ : nullptr;
  // any_cast matches the exact type: a shared_ptr to a derived class is not found here and falls
  // to the printer's chain. Callers must convert it to the base pointer first.
  auto* self = std::any_cast<std::shared_ptr<Marshaled>>(&v);
  auto* own = std::any_cast<std::shared_ptr<Marshaler>>(&v);
  bool hasMarshaler = self != nullptr || own != nullptr || chain != nullptr;
  auto marshal = [&]() -> MarshalResult {
    if (self != nullptr) return (*self)->Marshal();
    if (own != nullptr) return (*own)->Marshal(v);
    return (*chain)(v);
  };

  MarshalResult out;
  if (hijack_) {
    ctx_.Reset(this, &v);
    hijack_(ctx_);
    // Cancelling wins over anything stored, and a stored error over stored bytes. A hijacker that
    // stores nothing leaves the value to the marshalers.
    if (ctx_.canceled_) return {{}, ErrCanceled};
    if (ctx_.marshalResult_.err) return ctx_.marshalResult_;
    out.bytes = ctx_.marshalResult_.bytes;
  }
  if (out.bytes.empty()) {
    if (!hasMarshaler) return {{}, ErrSkipped};
    out = marshal();
    if (out.err) return out;
  }
  out.err = w.Write(out.bytes).err;
  if (!out.err && newLine) w.Write(NewLine);
  return out;
}

corvane::Error Printer::Store(const Value& v, bool newLine) { return WriteTo(v, *this, newLine).err; }

MarshalResult Printer::Flush() {
  std::lock_guard lock(mu_);
  MarshalResult out;
  {
    // The buffer is emptied by a swap so that bufferMu_ is free again before the output write,
    // which may be slow.
    std::lock_guard buffer(bufferMu_);
    out.bytes.swap(buffer_);
  }
  out.err = output_->Write(out.bytes).err;
  return out;
}

// Store passes the printer itself as the writer, so this runs with mu_ held and may lock only
// bufferMu_.
IoResult Printer::Write(std::string_view data) {
  std::lock_guard lock(bufferMu_);
  buffer_.append(data);
  return {static_cast<int64_t>(data.size()), {}};
}

IoResult Printer::Read(char* buffer, size_t size) {
  std::lock_guard lock(bufferMu_);
  if (buffer_.empty()) return {0, ErrEOF};
  // With "abcdef" buffered and a size of 4, the caller gets "abcd" and "ef" stays for the next
  // call.
  size_t n = std::min(size, buffer_.size());
  buffer_.copy(buffer, n);
  buffer_.erase(0, n);
  return {static_cast<int64_t>(n), {}};
}

CancelFunc Printer::Scan(std::shared_ptr<Reader> r, bool addNewLine) {
  auto task = std::make_shared<CancelFunc::Task>();
  // The detached thread holds shared pointers to printer, reader and task, so all three outlive
  // the caller's own. shared_from_this requires a printer owned by a shared_ptr, as NewPrinter
  // returns it.
  std::thread([self = shared_from_this(), r = std::move(r), task, addNewLine] {
    LineReader lines(*r);
    std::string line;
    while (task->canceled.load() == 0 && !lines.Next(line)) {
      if (task->canceled.load() != 0) {
        // Cancelled while the line was read: keep it in the buffer rather than print it.
        self->Write(line);
        break;
      }
      if (addNewLine) line.append(NewLine);
      self->Print(Value(line));
    }
    task->Finish();
  }).detach();
  return CancelFunc({task});
}

}  // namespace corvane::pio
