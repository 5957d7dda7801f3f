#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pio/errors.h"
#include "pio/io.h"
#include "pio/scan.h"
#include "pio/value.h"

namespace corvane::pio {

class Printer;

// Number of printers created so far.
inline std::atomic<int32_t> TotalPrinters{0};

// What a hijacker receives for one print. It may store the bytes to write (or an error), ask
// the next hijacker of the chain to run, or cancel the print.
class Ctx {
 public:
  Printer* printer = nullptr;    // the printer doing the print
  const Value* value = nullptr;  // the value being printed

  void Store(std::string bytes, corvane::Error err);
  void Next() { continueToNext_ = true; }
  void Cancel() { canceled_ = true; }
  // The stored bytes when there are any; otherwise the result of the printer's marshaler
  // chain on the value (which is then stored); ErrSkipped when the printer has none.
  MarshalResult MarshalValue();

 private:
  friend class Printer;
  void Reset(Printer* p, const Value* v);

  MarshalResult marshalResult_;
  bool continueToNext_ = false;
  bool canceled_ = false;
};

using Hijacker = std::function<void(Ctx&)>;

// What print handlers receive after each print.
struct PrintResult {
  int64_t Written = 0;  // bytes produced, -1 on failure
  corvane::Error Error;
  std::string Contents;
  const pio::Value* Value = nullptr;

  bool IsOK() const { return Error.Ok() && !Contents.empty(); }
  bool IsFailure() const { return !IsOK(); }
};

using Handler = std::function<void(const PrintResult&)>;

// One output channel: it turns values into bytes (hijackers first, then marshalers) and
// writes them to its output, optionally followed by a line feed. Every print holds the
// printer's lock from composing to the line feed, so prints on one printer never interleave.
// Hijackers and marshalers run under that lock and must not print on the same printer.
//
// Without direct output a print goes through an internal buffer that Read and Write also
// reach: the buffer is flushed to the output after each print.
class Printer final : public Writer, public Reader, public std::enable_shared_from_this<Printer> {
 public:
  std::string Name;
  // Whether the output is treated as a terminal (readers pick coloured text on it). A printer
  // created on anything but a no-op output starts as a terminal; SetOutput and AddOutput apply
  // the real terminal test.
  bool IsTerminal = false;
  // In a registry, whether printing goes on to the next printer after this one wrote.
  bool Chained = false;

  // Settings; each returns the printer so that calls chain.
  Printer& EnableDirectOutput();
  Printer& Hijack(Hijacker h);  // runs after the hijackers before it, when they call Next
  Printer& SetOutput(std::vector<std::shared_ptr<Writer>> outputs);
  Printer& AddOutput(std::vector<std::shared_ptr<Writer>> outputs);  // before the current output
  Printer& Priority(int priority);
  Printer& Marshal(std::shared_ptr<Marshaler> m);
  Printer& MarshalFunc(MarshalerFunc f);  // asked when the ones before are not responsible
  Printer& WithMarshalers(std::vector<std::shared_ptr<Marshaler>> ms);
  Printer& Handle(Handler h);  // handlers are to be added before printing starts

  int GetPriority() const;
  std::shared_ptr<Writer> GetOutput() const;

  // Prints v; the result counts the produced bytes, never the line feed.
  IoResult Print(const Value& v);
  IoResult Println(const Value& v);

  // Produces the bytes for v and writes them to w in one write, then the line feed in a
  // second write when asked and the first one succeeded.
  MarshalResult WriteTo(const Value& v, Writer& w, bool newLine);
  // Buffered printing: WriteTo into the internal buffer, and the buffer's whole content
  // written to the output in one write.
  corvane::Error Store(const Value& v, bool newLine);
  MarshalResult Flush();

  // Prints every line read from r in a background task (see ScanLines); cancel stops it.
  CancelFunc Scan(std::shared_ptr<Reader> r, bool addNewLine);

  // The internal buffer.
  IoResult Write(std::string_view data) override;
  IoResult Read(char* buffer, size_t size) override;
  corvane::Error Close() { return {}; }  // a printer has no closed state

 private:
  friend class Ctx;
  friend std::shared_ptr<Printer> NewPrinter(std::string name, std::shared_ptr<Writer> output);
  Printer() = default;
  IoResult print(const Value& v, bool newLine);
  MarshalResult writeLocked(const Value& v, Writer& w, bool newLine);

  mutable std::mutex mu_;
  int priority_ = 0;
  std::shared_ptr<Writer> output_;
  MarshalerFunc marshal_;
  Hijacker hijack_;
  std::shared_ptr<const std::vector<Handler>> handlers_;  // copied on change, read by prints
  bool directOutput_ = false;
  std::string buffer_;  // guarded by bufferMu_
  std::mutex bufferMu_;
  Ctx ctx_;  // reused by every print under mu_, keeping its byte storage
};

// A new printer named name ("printer_" and the running count when empty) writing to output
// (a no-op output when null).
std::shared_ptr<Printer> NewPrinter(std::string name, std::shared_ptr<Writer> output);

}  // namespace corvane::pio
