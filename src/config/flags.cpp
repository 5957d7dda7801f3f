#include <map>
#include <set>

#include "config/config.h"
#include "formatter/util/text.h"
#include "formatter/util/format.h"

namespace corvane::config {

using formatter::util::TrimChar;
using formatter::util::ParseUint64;
using formatter::util::ParseInt64;
using formatter::util::Parsed;
namespace {

using formatter::util::Sprintf;

const std::set<std::string, std::less<>> validTypes = {"int", "uint", "bool", "string"};

struct FlagSpec {
  std::string name;
  std::string type;
};

// "-name:type-" gives name and type; without a type, or with an unknown one, the type is
// "string". A ":" in first place belongs to the name.
FlagSpec parseVarNameAndType(std::string_view spec) {
  spec = TrimChar(spec, '-');
  std::size_t colon = spec.find(':');
  if (colon == std::string_view::npos || colon == 0) return {std::string(spec), "string"};
  std::string_view type = spec.substr(colon + 1);
  return {std::string(spec.substr(0, colon)), validTypes.contains(type) ? std::string(type) : "string"};
}

// The value of a flag of the type in its canonical text, or why value is not one.
Result<std::string> CanonicalValue(const std::string& type, const std::string& value) {
  if (type == "int") {
    Parsed<int64_t> number = ParseInt64(value);
    if (number.err) return number.err;
    return std::to_string(number.value);
  }
  if (type == "uint") {
    Parsed<uint64_t> number = ParseUint64(value);
    if (number.err) return number.err;
    return std::to_string(number.value);
  }
  if (type == "bool") {
    static const std::set<std::string, std::less<>> yes = {"1", "t", "T", "TRUE", "true", "True"};
    static const std::set<std::string, std::less<>> no = {"0", "f", "F", "FALSE", "false", "False"};
    if (yes.contains(value)) return std::string("true");
    if (no.contains(value)) return std::string("false");
    return Error(Sprintf("parsing %q: invalid syntax", value));
  }
  return value;
}

// Parses flags in the forms -name=value, -name value (not for booleans) and -name (booleans
// only), with one or two leading dashes, up to the first argument that is not a flag or just
// after "--". Gives each flag given, by name, with its last value.
Result<std::map<std::string, std::string>> ParseFlags(const std::map<std::string, std::string>& types,
                                                      const std::vector<std::string>& args) {
  std::map<std::string, std::string> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto type = types.find(name);
    if (type == types.end()) return Error("flag provided but not defined: -" + name);
    if (!value && type->second == "bool") value = "true";
    if (!value && i + 1 < args.size()) value = args[++i];
    if (!value) return Error("flag needs an argument: -" + name);
    Result<std::string> canonical = CanonicalValue(type->second, *value);
    if (!canonical.Ok()) {
      return Error(Sprintf("invalid value %q for flag -%s: %s", *value, name, canonical.Error().Message()));
    }
    given[name] = std::move(canonical).Value();
  }
  return given;
}

}  // namespace

corvane::Error Config::LoadFlags(const std::vector<std::string>& specs, const std::vector<std::string>& args) {
  std::map<std::string, std::string> types;
  for (const auto& spec : specs) {
    FlagSpec flag = parseVarNameAndType(spec);
    types[flag.name] = flag.type;
  }
  Result<std::map<std::string, std::string>> given = ParseFlags(types, args);
  if (!given.Ok()) return given.Error();
  for (const auto& [name, value] : given.Value()) Set(name, value);
  return {};
}

}  // namespace corvane::config
