#include "core/sftp/ledger.h"

#include <unistd.h>

#include <cstdint>

#include "formatter/util/value.h"
#include "system/file/file.h"

namespace corvane::core::sftp {

namespace {
constexpr int64_t kNanosPerMinute = 60'000'000'000;
}

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Ledger::Ledger(const std::string& dir, const std::string& host) : file_(dir + host + ".log") {}

int64_t Ledger::value() const {
  Result<std::string> content = system::file::ReadAll(file_);
  // Anything but a plain signed decimal (a line feed after the digits included) reads as 0.
  return content.ok() ? formatter::util::ToInt64(content.value()) : 0;
}

bool Ledger::Locked(std::chrono::system_clock::time_point now) const { return value() > UnixNanos(now); }

void Ledger::CountFailure(std::chrono::system_clock::time_point now, int64_t maxAuthError, int64_t lockMinutes) const {
  int64_t count = value();
  int64_t next;
  if (count > maxAuthError) {
    // A configured length too large to add gives a lock that never ends rather than a wrap.
    int64_t length;
    if (__builtin_mul_overflow(lockMinutes, kNanosPerMinute, &length) ||
        __builtin_add_overflow(UnixNanos(now), length, &next)) {
      next = lockMinutes < 0 ? 0 : INT64_MAX;
    }
  } else {
    next = count == INT64_MAX ? count : count + 1;
  }
  system::file::WriteDirFile(file_, std::to_string(next));
}

void Ledger::Remove() const { unlink(file_.c_str()); }

}  // namespace corvane::core::sftp
