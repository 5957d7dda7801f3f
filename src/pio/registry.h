#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pio/printer.h"

namespace corvane::pio {

// Named printers printed through in order of priority (highest first).
class Registry {
 public:
  // A new printer NewPrinter(name, output), registered.
  std::shared_ptr<Printer> Register(std::string name, std::shared_ptr<Writer> output);
  // Appends p, replacing a printer registered under the same name.
  Registry& RegisterPrinter(std::shared_ptr<Printer> p);
  std::shared_ptr<Printer> Get(std::string_view name);
  Registry& Remove(std::string_view name);

  // Prints v through the printers. The list is sorted by priority on the first print only;
  // printers registered later come last. A printer that is not Chained and writes something
  // ends the walk with its result; otherwise the walk goes on, collecting errors.
  IoResult Print(const Value& v);
  IoResult Println(const Value& v);

  // Scans r on every registered printer; one cancel function stops them all. The tasks read
  // r concurrently, each line going to the task that read it, so r must allow that.
  CancelFunc Scan(std::shared_ptr<Reader> r, bool addNewLine);

 private:
  IoResult print(const Value& v, bool newLine);

  std::mutex mu_;
  std::vector<std::shared_ptr<Printer>> printers_;
  bool sorted_ = false;
};

std::shared_ptr<Registry> NewRegistry();

// The package's registry, empty until something registers.
Registry& Default();

}  // namespace corvane::pio
