// The configuration readers: the JSON-with-comments stripper and parser with the dump, the
// store's loader and dump, or the server file's decoding; the first byte chooses which, so that
// each input parses once.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.h"
#include "config/config.h"
#include "config/json_driver.h"
#include "core/actions/settings.h"
#include "core/sftp/account_rules.h"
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
  // Beside the session target's folder, so that one tmpfs mounted there speeds up every target.
  std::filesystem::create_directories("/tmp/corvane-fuzz");
  char dir[] = "/tmp/corvane-fuzz/config.XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  scratch = dir;
  logging::Default().SetLevel("disable");  // the server file's loader logs every bad file
  return 0;
}

namespace {

// A parsed value, dumped, reads back as the same tree, and dumps the same again.
void parseAndDump(std::string_view text) {
  (void)config::StripJSONComments(text);
  Result<config::Value> parsed = config::ParseJSON(text);
  if (parsed.Ok()) {
    Result<std::string> dumped = config::JSONEncoder(parsed.Value());
    if (dumped.Ok() && !holdsCommentMarker(dumped.Value())) {
      Result<config::Value> again = config::ParseJSON(dumped.Value());
      FUZZ_CHECK(again.Ok());
      Result<std::string> redumped = config::JSONEncoder(again.Value());
      FUZZ_CHECK(redumped.Ok() && redumped.Value() == dumped.Value());
    }
  }
}

// The store: loaded from the text, its dump loads back into the same data. A store that holds
// no entries dumps as the empty text, which is no JSON to load back.
void loadStore(std::string_view text) {
  config::Config store{"fuzz"};
  if (!store.LoadStrings("json", text)) {
    const std::string dump = store.ToJSON();
    if (dump.empty()) {
      FUZZ_CHECK(store.Data().empty());
    } else if (!holdsCommentMarker(dump)) {
      config::Config back{"fuzz"};
      FUZZ_CHECK(!back.LoadStrings("json", dump));
      FUZZ_CHECK(back.Data() == store.Data());
    }
  }
}

// The server file: whatever it holds, loading gives a configuration and leaves the file alone;
// the accounts' rules and the actions of one the server would start with are read and used.
void loadServerFile(std::string_view text) {
  const std::string file = scratch + "/corvane.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  const core::sftp::Config config = core::sftp::LoadConfig(scratch, "corvane");
  if (!core::sftp::CheckSettings(config)) {
    const core::sftp::RulesByAccount rules(config.Users, config.AtomicUploads > 0);
    FUZZ_CHECK(config.AtomicUploads == 0 || config.AtomicUploads == 1);
    for (size_t i = 0; i < rules.Size(); ++i) {
      const core::sftp::AccountRules& r = rules.At(i);
      FUZZ_CHECK(r.AtomicUploads == (r.LeftoversRemoved != nullptr));
      (void)core::sftp::GateOf(r, std::chrono::system_clock::now(), "192.0.2.1");
      (void)core::sftp::GateOf(r, std::chrono::system_clock::now(), "2001:db8::1");
      if (r.Permissions) {
        for (const char* folder : {"/", "/incoming", "/a/b/c"}) (void)r.Permissions->In(folder);
      }
    }
    Result<core::actions::ActionList> actions = core::actions::ParseActions(config.Actions);
    FUZZ_CHECK(actions.Ok());
    for (const core::actions::Action& action : actions.Value()) {
      FUZZ_CHECK(action.command.empty() != action.url.empty());
      FUZZ_CHECK(action.command.empty() || action.command.front().starts_with('/'));
      (void)action.Wants(core::actions::EventKind::kUpload, "a");
    }
  }
  std::ifstream in(file, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FUZZ_CHECK(after == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: parseAndDump(text); break;
    case 1: loadStore(text); break;
    default: loadServerFile(text); break;
  }
  return 0;
}
