#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "system/file/lock.h"

// The lockout ledgers: one file per client address in the lockout folder, named after the
// address's key (key.h) followed by ".log" and holding one signed decimal number, nothing
// else. A number later than the current time in Unix nanoseconds locks the address until
// then; any other number counts its failed logins.
//
// The server's logins and the operator's commands read and change ledgers only while they
// hold the folder's lock, an flock on the file ".lock" inside the folder: every server that
// shares the folder takes turns on the same file, and clearing the folder keeps it. Files are
// replaced whole, so even a reader without the lock never finds a part of one.
namespace corvane::core::ledger {

// The lockout folder of a working path (the executable's directory, ending in "/").
std::string Folder(const std::string& workingPath);

int64_t UnixNanos(std::chrono::system_clock::time_point t);

// One address's ledger, with the folder's lock held from Open until it is destroyed: a login's
// lock check and its count, or a command's change, is one step that no other server or
// command can come between.
//
// When IPv6 clients are counted by prefix, a client's ledger is its prefix's, and the ledger of
// its own address still locks it: a ban of one address (ips add) holds whatever the prefix.
class Ledger {
 public:
  // Waits for the lock of folder (an absolute path ending in "/"), making the folder when it
  // is missing. Fails for an address that Key refuses and when the lock cannot be taken. With
  // an ipv6Prefix from 1 to 127, an IPv6 address is counted under its prefix of that length
  // (CountingKey).
  static Result<Ledger> Open(const std::string& folder, std::string_view address, int ipv6Prefix = 0);

  // The file that counts the failures.
  const std::string& File() const { return file_; }
  // The number held: 0 when there is no file, or when its content is not a plain signed
  // decimal (a line feed after the digits included). An error when the file exists but cannot
  // be read: that is never "no failures yet".
  Result<int64_t> Value() const;
  // True when the number is a time later than now, or the address's own ledger holds one.
  Result<bool> Locked(std::chrono::system_clock::time_point now) const;
  // After a failed login: a number above maxAuthError becomes a lock lasting lockMinutes from
  // now, any other is counted up by one. Writes nothing when the number cannot be read.
  Error CountFailure(std::chrono::system_clock::time_point now, int64_t maxAuthError, int64_t lockMinutes) const;
  // Locks the address until then, over whatever the file held.
  Error LockUntil(std::chrono::system_clock::time_point until) const;
  // Removes the file (and the address's own, when they differ), and everything below it should
  // it be a folder; a missing one counts as removed.
  Error Remove() const;

 private:
  Ledger(system::file::FileLock lock, std::string file, std::string own)
      : lock_(std::move(lock)), file_(std::move(file)), own_(std::move(own)) {}

  system::file::FileLock lock_;
  std::string file_;
  std::string own_;  // the address's own ledger when file_ is its prefix's; empty otherwise
};

// A ledger file found by List: the address is its name up to ".log".
struct Listed {
  std::string address;
  std::string modTime;  // its last write, local time, "2006/01/02 15:04:05" layout
};
// Every ledger under the folder, subfolders included, in walk order (names compared in byte
// order; ".log" matched without regard to letter case). Fails when the folder cannot be
// walked, for example when it does not exist.
Result<std::vector<Listed>> List(const std::string& folder);

// How many addresses (and prefixes) are locked at now: the ledgers under the folder,
// subfolders included, that hold a time later than now. Read without the lock, as files are
// replaced whole. A folder that does not exist holds none. Setting stop ends the walk early,
// with an error.
Result<size_t> CountLocked(const std::string& folder, std::chrono::system_clock::time_point now,
                           const std::atomic<bool>* stop = nullptr);

// Removes everything in the folder but the lock file, taking the lock for a batch of removals
// at a time, so that logins meanwhile wait for one batch, never for the whole folder. A ledger
// that a login writes while it runs may stay. Makes the folder when it is missing. A failure
// may leave part of it.
Error Clear(const std::string& folder);

// Removes the ledgers directly in the folder that hold no lock in force at now and were last
// written before olderThan, in batches under the lock as Clear does; the others stay. Returns
// how many it removed. A folder that does not exist holds none.
Result<size_t> Forget(const std::string& folder, std::chrono::system_clock::time_point now,
                      std::chrono::system_clock::time_point olderThan);

}  // namespace corvane::core::ledger
