#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::core::sftp {

// The lockout ledger of one client address: a file under the ledger directory named after the
// address, holding either a count of failed logins or, when the value lies in the future, the
// Unix time in nanoseconds until which the address is locked. Read and write failures are not
// reported: an unreadable file counts as empty, an unwritable directory never locks anyone.
class Ledger {
 public:
  // dir ends in "/"; host is the client's address without brackets or port (an IPv4-mapped
  // IPv6 address in its IPv4 form), so every address has a ledger of its own.
  Ledger(const std::string& dir, const std::string& host);

  const std::string& File() const { return file_; }
  // True when the file holds a time later than now.
  bool Locked(std::chrono::system_clock::time_point now) const;
  // After a failed login: a count above maxAuthError turns into a lock lasting lockMinutes,
  // anything else is counted up by one.
  void CountFailure(std::chrono::system_clock::time_point now, int64_t maxAuthError, int64_t lockMinutes) const;
  // After a successful login.
  void Remove() const;

 private:
  int64_t value() const;
  std::string file_;
};

int64_t UnixNanos(std::chrono::system_clock::time_point t);

}  // namespace corvane::core::sftp
