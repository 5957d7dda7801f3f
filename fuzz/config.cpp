// The configuration readers: the JSON-with-comments stripper and parser, the store's loader and
// dump, and the server file's decoding, all over the same fuzzed text.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "check.h"
#include "config/config.h"
#include "config/json_driver.h"
#include "core/sftp/config.h"
#include "logging/logger.h"

using namespace corvane;

namespace {

std::string scratch;

// The stripper removes comment markers wherever they are, strings included, so a dump whose
// strings hold one does not read back the same; such values are left out of the round trip.
bool holdsCommentMarker(std::string_view json) {
  return json.find("//") != std::string_view::npos || json.find("/*") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/corvane-fuzz-config.XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  scratch = dir;
  logging::Default().SetLevel("disable");  // the server file's loader logs every bad file
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)config::StripJSONComments(text);

  // A parsed value, dumped, reads back as the same tree, and dumps the same again.
  Result<config::Value> parsed = config::ParseJSON(text);
  if (parsed.ok()) {
    Result<std::string> dumped = config::JSONEncoder(parsed.value());
    if (dumped.ok() && !holdsCommentMarker(dumped.value())) {
      Result<config::Value> again = config::ParseJSON(dumped.value());
      FUZZ_CHECK(again.ok());
      Result<std::string> redumped = config::JSONEncoder(again.value());
      FUZZ_CHECK(redumped.ok() && redumped.value() == dumped.value());
    }
  }

  // The store: loaded from the text, its dump loads back into the same data.
  config::Config store{"fuzz"};
  if (!store.LoadStrings("json", text)) {
    const std::string dump = store.ToJSON();
    if (!holdsCommentMarker(dump)) {
      config::Config back{"fuzz"};
      FUZZ_CHECK(!back.LoadStrings("json", dump));
      FUZZ_CHECK(back.Data() == store.Data());
    }
  }

  // The server file: whatever it holds, loading gives a configuration and leaves it alone.
  const std::string file = scratch + "/corvane.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));
  (void)core::sftp::LoadConfig(scratch, "corvane");
  std::ifstream in(file, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FUZZ_CHECK(after == text);
  return 0;
}
