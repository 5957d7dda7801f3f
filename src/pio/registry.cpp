/*
 * Keeps named printers in one list behind a mutex and passes a value or an input on to them.
 * Printing and scanning copy the list under the lock and work on the copy, so no printer prints or
 * scans while mu_ is held, and the shared pointers keep a printer alive even if it is removed
 * meanwhile. Registering removes the old holder of the name first, so the new one goes to the end
 * of the list.
 */
#include "pio/registry.h"

#include <algorithm>

namespace corvane::pio {

std::shared_ptr<Printer> Registry::Register(std::string name, std::shared_ptr<Writer> output) {
  auto p = NewPrinter(std::move(name), std::move(output));
  RegisterPrinter(p);
  return p;
}

Registry& Registry::RegisterPrinter(std::shared_ptr<Printer> p) {
  // Remove locks mu_ itself and std::mutex is not recursive, so this call has to come before the
  // lock below.
  Remove(p->Name);
  std::lock_guard lock(mu_);
  printers_.push_back(std::move(p));
  return *this;
}

std::shared_ptr<Printer> Registry::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  for (const auto& p : printers_) {
    if (p->Name == name) return p;
  }
  return nullptr;
}

Registry& Registry::Remove(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(printers_.begin(), printers_.end(), [&](const auto& p) { return p->Name == name; });
  if (it != printers_.end()) printers_.erase(it);
  return *this;
}

IoResult Registry::Print(const Value& v) { return print(v, false); }
IoResult Registry::Println(const Value& v) { return print(v, true); }

IoResult Registry::print(const Value& v, bool newLine) {
  std::vector<std::shared_ptr<Printer>> printers;
  {
    std::lock_guard lock(mu_);
    if (!sorted_) {
      // Once only: printers registered after the first print stay last. Equal priorities keep
      // their registration order.
      std::stable_sort(printers_.begin(), printers_.end(),
                       [](const auto& a, const auto& b) { return a->GetPriority() > b->GetPriority(); });
      sorted_ = true;
    }
    printers = printers_;
  }
  IoResult result;
  corvane::Error combined;
  for (const auto& p : printers) {
    result = newLine ? p->Println(v) : p->Print(v);
    // The printer's own result goes back as it is, without the errors collected from the printers
    // before it.
    if (!p->Chained && result.n > 0) return result;
    if (result.err) {
      combined = combined ? corvane::Error(combined.Message() + "\n" + result.err.Message()) : result.err;
    }
  }
  return {result.n, combined};
}

CancelFunc Registry::Scan(std::shared_ptr<Reader> r, bool addNewLine) {
  std::vector<std::shared_ptr<Printer>> printers;
  {
    std::lock_guard lock(mu_);
    // No sorting here: the order is whatever registration and an earlier first print left.
    printers = printers_;
  }
  std::vector<CancelFunc> cancels;
  for (const auto& p : printers) cancels.push_back(p->Scan(r, addNewLine));
  return CancelFunc::All(cancels);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

Registry& Default() {
  static auto* registry = new Registry();  // never destroyed, like every package-level value
  return *registry;
}

}  // namespace corvane::pio
