/*
 * Raises the soft descriptor limit to the hard one and tells from a descriptor's number whether it
 * lies in the reserve. Each check reads the limit afresh, so a change made while running counts at
 * once.
 */
#include "system/file/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace corvane::system::file {

namespace {

rlim_t softLimit() {
  rlimit limit{};
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
}

}  // namespace

size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

bool InDescriptorReserve(int fd, Claim claim) {
  const rlim_t limit = softLimit();
  // With a limit of 1024 the reserve is 64: files are refused from descriptor 960 on, connections
  // from 992 on.
  const rlim_t reserve = std::max<rlim_t>(16, limit / 16);
  const rlim_t kept = claim == Claim::kFile ? reserve : reserve / 2;
  return fd >= 0 && static_cast<rlim_t>(fd) + kept >= limit;
}

}  // namespace corvane::system::file
