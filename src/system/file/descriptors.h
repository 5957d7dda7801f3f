#pragma once

#include <cstddef>

namespace corvane::system::file {

// Raises the process's soft limit on descriptors to its hard limit, so that the server is not
// capped by a default (often 1024) far below what it can serve. Returns the limit in force.
size_t RaiseDescriptorLimit();

// Who asks for a descriptor out of the reserve, the top sixteenth of the soft limit (at least
// 16 descriptors): a file a client opens gets none of it, a new connection only its lower half,
// so that a server whose sessions hold many files still admits logins, and what a login must
// not fail on (its lockout ledger) finds the upper half.
enum class Claim { kFile, kConnection };

// True when the descriptor fd, just opened for claim, lies in the part of the reserve that the
// claim may not have. Descriptors are handed out lowest first, so a high number means few are
// left; the caller then closes it again and refuses the work.
bool InDescriptorReserve(int fd, Claim claim);

}  // namespace corvane::system::file
