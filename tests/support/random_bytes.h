#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace corvane::testing {

// n bytes that look random and are the same for the same seed, for data that no compression or
// repetition could make look right by chance.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const uint32_t v = gen();
    std::memcpy(out.data() + i, &v, 4);
  }
  return out;
}

}  // namespace corvane::testing
