#pragma once

#include <cstdio>
#include <cstdlib>

// A property of the code under test that every input must keep; a failure aborts, which both
// libFuzzer and the replay driver report with the input.
#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)
