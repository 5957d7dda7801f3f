// Prints the working path it finds for itself, or "error: " and the failure.
#include <cstdio>

#include "formatter/util/path.h"

int main() {
  auto path = corvane::formatter::util::GetCurrentPath();
  if (!path.Ok()) {
    std::printf("error: %s", path.Error().Message().c_str());
    return 1;
  }
  std::printf("%s", path.Value().c_str());
  return 0;
}
