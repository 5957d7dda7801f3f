#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "config/json_driver.h"
#include "config/value.h"

namespace corvane::config {

struct Options {
  // Text values read through String and the other typed reads have their ${NAME} and
  // ${NAME|fallback} placeholders replaced from the environment.
  bool ParseEnv = false;
  // Set refuses every change.
  bool Readonly = false;
  // String, Strings and StringMap remember their results per key until ClearCaches.
  bool EnableCache = false;
  // Format written by Save and WriteTo.
  std::string DumpFormat = "json";
  // Recorded only.
  std::string ReadFormat = "json";
};

// Decodes a source into dst, which holds a map (possibly empty) that the source's entries
// are added to.
using Decoder = std::function<Error(std::string_view data, Value& dst)>;
// Encodes a value into the format's text.
using Encoder = std::function<Result<std::string>(const Value& value)>;

// A format's decoder and encoder under its name.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Decoder GetDecoder() const = 0;
  virtual Encoder GetEncoder() const = 0;
  virtual std::string Name() const = 0;
};

// A configuration store: a tree of values loaded from files, texts, maps or a remote
// address, addressed by key paths ("db>hosts>0": map keys, and positions in lists), changed
// with Set and written back whole in a registered format (compact JSON by default).
//
// Reads and Set lock the store, so a loaded store may be shared between threads; loading,
// options, drivers, dumping and clearing do not, and belong to the thread that owns it.
// Reads never return errors: they give a neutral value and record the failure, which Error
// returns until the next recorded failure replaces it. A key that is simply missing records
// nothing.
class Config {
 public:
  // An empty store with default options and the JSON driver registered.
  explicit Config(std::string name);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // --- options and drivers ---

  // Applies each function in order to the options. Changing options after data has been
  // loaded is a programming error: the process ends with a message on standard error.
  void WithOptions(std::initializer_list<std::function<void(config::Options&)>> fns);
  config::Options& Options() { return opts_; }
  void Readonly() { opts_.Readonly = true; }

  // Registers the driver's functions under its Name, exactly as given.
  void AddDriver(const Driver& driver);
  // In these, the format name "yml" stands for "yaml".
  void SetDecoder(std::string_view format, Decoder fn);
  void SetEncoder(std::string_view format, Encoder fn);
  void SetDecoders(const std::map<std::string, Decoder>& fns);
  void SetEncoders(const std::map<std::string, Encoder>& fns);
  bool HasDecoder(std::string_view format) const;
  bool HasEncoder(std::string_view format) const;
  void DelDriver(std::string_view format);

  // --- accessors ---

  const std::string& Name() const { return name_; }
  // The live top-level map, not a copy.
  Value& Data() { return data_; }
  // The failure last recorded by a read; success when none.
  corvane::Error Error() const;
  bool IsEmpty() const { return data_.empty(); }
  // Every file path and remote address loaded successfully, in load order.
  const std::vector<std::string>& LoadedFiles() const { return loadedFiles_; }

  // --- loading (the first source that brings entries becomes the data, later ones are
  // deep-merged over it; in a list, the first failure stops and what came before stays) ---

  // Loads each file; the format is the extension (server.json is "json"). A missing file
  // fails with the open error.
  corvane::Error LoadFiles(const std::vector<std::string>& paths) { return loadFiles(paths, false); }
  // As LoadFiles, but missing files are skipped.
  corvane::Error LoadExists(const std::vector<std::string>& paths) { return loadFiles(paths, true); }
  // Parses each text as a source of the format.
  template <class... More>
  corvane::Error LoadStrings(std::string_view format, std::string_view first, const More&... more) {
    return loadSources(format, {first, std::string_view(more)...});
  }
  // Parses each byte block as a source of the format.
  template <class... More>
  corvane::Error LoadSources(std::string_view format, std::span<const char> first, const More&... more) {
    return loadSources(format, {asView(first), asView(std::span<const char>(more))...});
  }
  // Deep-merges each map into the data.
  corvane::Error LoadData(const std::vector<Value>& maps);
  // Fetches the address with an HTTP GET (300 s limit for the whole exchange) and parses the
  // body, which must come with status 200, as a source of the format.
  corvane::Error LoadRemote(std::string_view format, const std::string& url);

  // --- writing ---

  // Puts value at key. A key path builds missing maps and merges into existing ones; under a
  // list, exactly one more step names the position to replace (positions outside the list
  // change nothing). With path false, or when the path starts at a value that is neither map
  // nor list, the whole key names a top-level entry.
  corvane::Error Set(std::string_view key, Value value, bool path = true);
  // Sets each key to the environment variable named by the key in upper case ("" when unset).
  void LoadOSEnv(const std::vector<std::string>& keys);
  // Writes the whole tree in the format followed by a line feed; an empty store writes
  // nothing. Gives the number of bytes written.
  std::pair<std::size_t, corvane::Error> DumpTo(std::ostream& out, std::string_view format) const;
  std::pair<std::size_t, corvane::Error> WriteTo(std::ostream& out) const;
  // The JSON dump; "" for an empty store or on error.
  std::string ToJSON() const;
  // Replaces the file with the dump in one step (system::file::WriteAtomic): a reader finds the
  // old content or the new, never a part. A new file gets mode 0644 less the umask; a file
  // replaced keeps its mode and owner.
  corvane::Error Save(const std::string& path) const;
  corvane::Error SaveTo(const std::string& path, std::string_view format) const;
  // Empties the data and the list of loaded files.
  void ClearData();
  void ClearCaches();
  // ClearData, ClearCaches, and the store becomes writable again.
  void ClearAll();

  // --- reading ---

  // The value at key or key path; nullopt when there is none.
  std::optional<Value> GetValue(std::string_view key, bool path = true);
  // The value at key; null when there is none.
  Value Get(std::string_view key, bool path = true);
  // Whether key names a value. Records nothing; a step through a list checks the position
  // against the list's length but stays on the list.
  bool Exists(std::string_view key, bool path = true) const;
  // The value's text form; def when the key is missing.
  std::string String(std::string_view key, std::string_view def = {});
  // The text form read as a decimal integer; a text that is not one records the parse error
  // and gives 0 (or the nearest limit), not def.
  int64_t Int(std::string_view key, int64_t def = 0);
  int64_t Int64(std::string_view key, int64_t def = 0) { return Int(key, def); }
  // As Int, the number taken as unsigned.
  uint64_t Uint(std::string_view key, uint64_t def = 0);
  double Float(std::string_view key, double def = 0);
  // "", "0", "no", "false" and "1", "yes", "true", in any letter case; anything else records
  // an error and gives false.
  bool Bool(std::string_view key, bool def = false);
  // A list's elements as integers (empty after a failure); nullopt when missing or not a list.
  std::optional<std::vector<int64_t>> Ints(std::string_view key);
  std::optional<std::map<std::string, int64_t>> IntMap(std::string_view key);
  std::optional<std::vector<std::string>> Strings(std::string_view key);
  std::optional<std::map<std::string, std::string>> StringMap(std::string_view key);

  // Decodes the value at key (the whole tree for the empty key) into dst through its
  // nlohmann `from_json`, after a round trip through the JSON encoder and decoder. A missing
  // key leaves dst untouched and succeeds.
  template <class T>
  corvane::Error Structure(std::string_view key, T& dst) {
    Result<std::optional<Value>> value = structureValue(key);
    if (!value.Ok()) return value.Error();
    if (!value.Value()) return {};
    try {
      value.Value()->get_to(dst);
    } catch (const nlohmann::json::exception& e) {
      return JSONErrorOf(e);
    }
    return {};
  }
  template <class T>
  corvane::Error MapStruct(std::string_view key, T& dst) {
    return Structure(key, dst);
  }

  // Defines one flag per entry of specs ("name", "name:int", "name:uint", "name:bool" or
  // "name:string"; dashes around it are ignored), parses args (the process arguments after
  // the program name) with the usual -name=value, -name value and boolean -name forms, and
  // Sets every flag given to its value as text. A malformed or unknown flag fails the parse
  // and nothing is set.
  corvane::Error LoadFlags(const std::vector<std::string>& specs, const std::vector<std::string>& args);

 private:
  // "yml" is registered under "yaml".
  static std::string driverName(std::string_view format) { return format == "yml" ? "yaml" : std::string(format); }
  static std::string_view asView(std::span<const char> block) { return {block.data(), block.size()}; }
  corvane::Error loadSources(std::string_view format, std::initializer_list<std::string_view> sources);
  corvane::Error loadFiles(const std::vector<std::string>& paths, bool skipMissing);
  corvane::Error parseSource(std::string_view format, std::string_view data);
  Result<std::string> dump(std::string_view format) const;
  corvane::Error saveAs(const std::string& path, std::string_view format) const;
  void record(corvane::Error err);
  std::optional<Value> findValue(std::string_view normalKey, bool path);
  std::optional<std::string> getString(std::string_view key);
  std::optional<int64_t> tryInt64(std::string_view key);
  Result<std::optional<Value>> structureValue(std::string_view key);
  // compute's result for key; while caching is on, a result found is remembered in cache and
  // given again without computing until ClearCaches.
  template <class T, class Compute>
  std::optional<T> remembered(std::map<std::string, T, std::less<>>& cache, std::string_view key, Compute compute);

  corvane::Error err_;
  std::string name_;
  mutable std::shared_mutex lock_;
  config::Options opts_;
  Value data_ = Value::object();
  std::vector<std::string> loadedFiles_;
  std::map<std::string, Decoder, std::less<>> decoders_;
  std::map<std::string, Encoder, std::less<>> encoders_;
  // Guards err_ and the caches, which concurrent readers fill.
  mutable std::mutex stateMu_;
  std::map<std::string, std::string, std::less<>> strCache_;
  std::map<std::string, std::vector<std::string>, std::less<>> sArrCache_;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> sMapCache_;
};

// A new, empty store named name.
inline Config New(std::string name) { return Config(std::move(name)); }

}  // namespace corvane::config
