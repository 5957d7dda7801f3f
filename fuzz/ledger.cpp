// The lockout ledger: the first byte chooses between the address-to-key conversion (the rest
// is an address as a client's connection or an operator gives it) and the ledger reader (the
// rest is a ledger file's content, as an operator may have edited it).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.h"
#include "core/ledger/key.h"
#include "core/ledger/ledger.h"
#include "formatter/util/value.h"
#include "system/file/file.h"

using namespace corvane;
using namespace corvane::core::ledger;

namespace {

std::string folder;

// A key names a file in the folder: it is an address in one canonical text, an IPv6 one with
// the length of its prefix after a "-" when it stands for a range.
void convert(std::string_view address) {
  Result<std::string> key = Key(address);
  if (!key.Ok()) return;
  const std::string& k = key.Value();
  const size_t dash = k.find('-');
  const std::string_view host = std::string_view(k).substr(0, dash);
  FUZZ_CHECK(!host.empty() && host.find_first_not_of("0123456789abcdef.:") == std::string::npos);
  if (dash != std::string::npos) {
    const std::string length = k.substr(dash + 1);
    FUZZ_CHECK(host.find(':') != std::string::npos && length.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(!length.empty() && length.size() <= 3 && std::stoi(length) >= 1 && std::stoi(length) <= 128);
  }
  FUZZ_CHECK(k.find("..") == std::string::npos);
  Result<std::string> again = Key(k);
  FUZZ_CHECK(again.Ok() && again.Value() == k);
}

// Whatever the file holds, reading gives its number (0 for anything that is not a plain
// decimal), and a failure counted over it leaves a plain decimal.
void read(std::string_view content) {
  auto ledger = Ledger::Open(folder, "192.0.2.7");
  FUZZ_CHECK(ledger.Ok());
  std::ofstream(ledger.Value().File(), std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  Result<int64_t> value = ledger.Value().Value();
  FUZZ_CHECK(value.Ok() && value.Value() == formatter::util::ToInt64(std::string(content)));
  const auto now = std::chrono::system_clock::now();
  Result<bool> locked = ledger.Value().Locked(now);
  FUZZ_CHECK(locked.Ok() && locked.Value() == (value.Value() > UnixNanos(now)));
  FUZZ_CHECK(!ledger.Value().CountFailure(now, 5, 15));
  Result<std::string> after = system::file::ReadAll(ledger.Value().File());
  FUZZ_CHECK(after.Ok() && std::to_string(formatter::util::ToInt64(after.Value())) == after.Value());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Beside the session target's folder, so that one tmpfs mounted there speeds up every target.
  std::filesystem::create_directories("/tmp/corvane-fuzz");
  char dir[] = "/tmp/corvane-fuzz/ledger.XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  folder = std::string(dir) + "/log/";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    read(rest);
  } else {
    convert(rest);
  }
  return 0;
}
