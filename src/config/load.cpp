/*
 * Brings files, texts, maps and remote bodies into the store's tree. LoadData merges ready-made
 * maps directly; the other loaders hand their text to parseSource, which picks a decoder, decodes
 * into a fresh map, then installs or merges it. Sources are taken in order, and a failure leaves
 * the earlier ones in place.
 */
#include <cerrno>
#include <chrono>
#include <map>

#include "config/config.h"
#include "config/remote.h"
#include "formatter/util/text.h"
#include "system/file/file.h"

namespace corvane::config {

using formatter::util::TrimChar;
namespace {

// The registered decoder that loads each known format name.
const std::map<std::string_view, std::string_view> kDecoderNames = {
    {"json", "json"}, {"yaml", "yaml"}, {"yml", "yaml"}, {"toml", "toml"},
    {"hcl", "hcl"},   {"ini", "ini"},   {"conf", "ini"},
};

constexpr std::chrono::seconds kRemoteTimeout{300};

// The format named by the file's extension without its dots: "a/server.json" gives "json",
// "a/b.c/noext" gives "".
std::string_view FormatOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching only the last path component keeps a dot in a directory name from passing for an
  // extension.
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return TrimChar(base.substr(dot), '.');
}

}  // namespace

corvane::Error Config::parseSource(std::string_view format, std::string_view data) {
  // The table resolves aliases first, so "conf" uses the "ini" decoder. A format absent from the
  // table fails even when a decoder is registered under that name.
  auto name = kDecoderNames.find(format);
  auto decoder = name == kDecoderNames.end() ? decoders_.end() : decoders_.find(name->second);
  if (decoder == decoders_.end()) {
    return corvane::Error("no exists or no register decoder for the format: " + std::string(format));
  }
  // Decoding into a separate map keeps data_ unchanged when the decoder fails partway.
  Value fresh = Value::object();
  if (corvane::Error err = decoder->second(data, fresh)) return err;
  if (IsEmpty()) {
    data_ = std::move(fresh);
  } else {
    DeepMerge(data_, fresh);
  }
  return {};
}

corvane::Error Config::loadFiles(const std::vector<std::string>& paths, bool skipMissing) {
  for (const auto& path : paths) {
    Result<std::string> data = system::file::ReadAll(path);
    // Only ENOENT counts as missing; any other read failure still stops the load.
    if (!data.Ok() && skipMissing && data.Error().Code() == ENOENT) continue;
    if (!data.Ok()) return data.Error();
    if (corvane::Error err = parseSource(FormatOf(path), data.Value())) return err;
    // Reached only after a successful parse, so skipped and failed files are not listed.
    loadedFiles_.push_back(path);
  }
  return {};
}

corvane::Error Config::loadSources(std::string_view format, std::initializer_list<std::string_view> sources) {
  for (std::string_view source : sources) {
    if (corvane::Error err = parseSource(format, source)) return err;
  }
  return {};
}

corvane::Error Config::LoadData(const std::vector<Value>& maps) {
  for (const Value& map : maps) {
    if (!map.is_object()) return corvane::Error(std::string("config: cannot merge ") + map.type_name() + " into the data");
    DeepMerge(data_, map);
  }
  return {};
}

corvane::Error Config::LoadRemote(std::string_view format, const std::string& url) {
  Result<std::string> body = HttpGet(url, kRemoteTimeout);
  if (!body.Ok()) return body.Error();
  if (corvane::Error err = parseSource(format, body.Value())) return err;
  loadedFiles_.push_back(url);
  return {};
}

}  // namespace corvane::config
