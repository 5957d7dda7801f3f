// Prints the working path it finds for itself, or "error: " and the failure.
#include <cstdio>

#include "formatter/util/path.h"

int main() {
  auto path = corvane::formatter::util::GetCurrentPath();
  if (!path.ok()) {
    std::printf("error: %s", path.error().Message().c_str());
    return 1;
  }
  std::printf("%s", path.value().c_str());
  return 0;
}
