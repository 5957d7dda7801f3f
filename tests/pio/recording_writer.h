#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pio/io.h"

namespace corvane::pio::testing {

// Every write of every writer that shares it, in order, each prefixed with its writer's tag.
struct Journal {
  std::mutex mu;
  std::vector<std::string> entries;
};

// A writer that records each write as one entry, so tests see how many writes a print made.
// It can be told to fail every write.
class RecordingWriter final : public Writer {
 public:
  explicit RecordingWriter(std::shared_ptr<Journal> journal = nullptr, std::string tag = "")
      : journal_(std::move(journal)), tag_(std::move(tag)) {}

  IoResult Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (failing_) return {0, corvane::Error("disk full")};
    writes_.emplace_back(data);
    if (journal_) {
      std::lock_guard jl(journal_->mu);
      journal_->entries.push_back(tag_ + std::string(data));
    }
    return {static_cast<int64_t>(data.size()), {}};
  }

  void Fail() {
    std::lock_guard lock(mu_);
    failing_ = true;
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  bool failing_ = false;
  std::shared_ptr<Journal> journal_;
  std::string tag_;
};

}  // namespace corvane::pio::testing
