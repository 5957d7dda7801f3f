/*
 * Checks how a Config is read: typed getters, paths through maps and lists, placeholders, decoding
 * into structures, cached reads, use from several threads, and values set from flags. A typed read
 * that fails returns a fallback and records an error in the Config, so the tables compare the
 * value first and Error() after it. Tests that need options build their own Config, because
 * options must be set before data is loaded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "config/config.h"
#include "formatter/util/format.h"

namespace corvane::config {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Shared by the tests that use ReadTest. The texts over and under lie one step outside the range
// of int64_t. "a.b" next to a nested b shows that a dot belongs to the key, while > separates the
// steps of a path.
constexpr const char* kData = R"({
  "db": {"port": 3306, "hosts": ["a", "b"], "opts": {"ssl": true}},
  "a.b": "dots", "a": {"b": "nested"},
  "big": 1000000, "half": 0.5, "neg": -3, "huge": 1e21,
  "nul": null, "yes": "Yes", "on": "on", "abc": "abc", "text7": "7",
  "over": "9223372036854775808", "under": "-9223372036854775809",
  "ints": [1, "2", 3], "badints": [1, "x"], "im": {"k": 1, "j": "2"}, "badim": {"k": "x"},
  "mixed": [1, "s", null, [2, 3], {"k": true}], "sm": {"k": "v", "n": 2.5, "l": [1]}
})";

// gtest builds a new fixture for each test, so an error recorded in one test does not show up in
// another.
class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(c_.LoadStrings("json", kData)); }
  Config c_{"test"};
};

struct ReadCase {
  const char* name;
  // A function rather than a key, because the getters differ in result type and in their defaults.
  std::function<std::string(Config&)> read;  // the read, with its result as text
  std::string want;
  std::string error;  // the recorded error afterwards, "" for none
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class TypedReadTest : public ReadTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(TypedReadTest, GivesValueAndRecordsError) {
  EXPECT_EQ(GetParam().read(c_), GetParam().want);
  EXPECT_EQ(c_.Error().Message(), GetParam().error);
}

// A missing result prints as none and an empty one as [] or map[]. This tells a value of the wrong
// shape, which gives none, from a bad element, which gives an empty container.
std::string Text(const std::optional<std::vector<int64_t>>& v) { return v ? ValueText(*v) : "none"; }
std::string Text(const std::optional<std::vector<std::string>>& v) { return v ? ValueText(*v) : "none"; }
// Serves the maps. For the two vector types the plain overloads above win, since a non-template is
// preferred to an equally good template.
template <class M>
std::string Text(const std::optional<M>& v) { return v ? ValueText(Value(*v)) : "none"; }

// Numbers go through their text form: 3306 reads as an integer, but 1000000 becomes 1e+06, which
// Int refuses. A default stands in for a missing key, not for a value that fails to convert, so
// IntOfText gives 0 and not 7. Uint wraps -3 to 2^64 - 3, which is 18446744073709551613. The Float
// row adds 1000000, 0.5 and the default 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypedReadTest,
    ::testing::Values(
        ReadCase{"IntThroughMap", [](Config& c) { return std::to_string(c.Int("db>port")); }, "3306", ""},
        ReadCase{"StringThroughList", [](Config& c) { return c.String("db>hosts>1"); }, "b", ""},
        ReadCase{"StringOfNumbers", [](Config& c) { return c.String("big") + " " + c.String("half") + " " + c.String("huge"); },
                 "1e+06 0.5 1e+21", ""},
        ReadCase{"StringOfNull", [](Config& c) { return c.String("nul"); }, "<nil>", ""},
        ReadCase{"StringOfContainers", [](Config& c) { return c.String("mixed") + " " + c.String("db>opts"); },
                 "[1 s <nil> [2 3] map[k:true]] map[ssl:true]", ""},
        ReadCase{"StringDefault", [](Config& c) { return c.String("none", "d") + c.String("none"); }, "d", ""},
        ReadCase{"WholeKeyWithDots", [](Config& c) { return c.String("a.b") + " " + c.String("a>b"); }, "dots nested", ""},
        ReadCase{"IntOfExponentForm", [](Config& c) { return std::to_string(c.Int("big")); }, "0",
                 "parsing \"1e+06\": invalid syntax"},
        ReadCase{"IntOfText", [](Config& c) { return std::to_string(c.Int("abc", 7)); }, "0",
                 "parsing \"abc\": invalid syntax"},
        ReadCase{"IntDefault", [](Config& c) { return std::to_string(c.Int("none", 7)) + std::to_string(c.Int64("text7")); },
                 "77", ""},
        ReadCase{"IntOutOfRange",
                 [](Config& c) {
                   // Read in a statement of its own, because the operands of + have no fixed order
                   // and the row expects the error of the second read. Both reads clamp to the
                   // nearest end of the range.
                   std::string over = std::to_string(c.Int64("over"));
                   return over + " " + std::to_string(c.Int("under"));
                 },
                 "9223372036854775807 -9223372036854775808", "parsing \"-9223372036854775809\": value out of range"},
        ReadCase{"UintWrapsNegatives", [](Config& c) { return std::to_string(c.Uint("neg")) + " " + std::to_string(c.Uint("none", 4)); },
                 "18446744073709551613 4", ""},
        ReadCase{"Float", [](Config& c) { return formatter::util::FormatFloatV(c.Float("big") + c.Float("half") + c.Float("none", 1)); },
                 "1.0000015e+06", ""},
        ReadCase{"FloatOfText", [](Config& c) { return formatter::util::FormatFloatV(c.Float("abc", 2)); }, "0",
                 "parsing \"abc\": invalid syntax"},
        ReadCase{"BoolWords", [](Config& c) { return std::to_string(c.Bool("yes")) + std::to_string(c.Bool("db>opts>ssl")) +
                                                     std::to_string(c.Bool("none", true)); },
                 "111", ""},
        ReadCase{"BoolUnknown", [](Config& c) { return std::to_string(c.Bool("on", true)); }, "0",
                 "the value 'on' cannot be convert to bool"},
        ReadCase{"Ints", [](Config& c) { return Text(c.Ints("ints")) + Text(c.Ints("none")); }, "[1 2 3]none", ""},
        ReadCase{"IntsBadElement", [](Config& c) { return Text(c.Ints("badints")); }, "[]", "parsing \"x\": invalid syntax"},
        ReadCase{"IntsOfMap", [](Config& c) { return Text(c.Ints(" im ")); }, "none", "value cannot be convert to []int, key is ' im '"},
        ReadCase{"IntMap", [](Config& c) { return Text(c.IntMap("im")); }, "map[j:2 k:1]", ""},
        ReadCase{"IntMapBadValue", [](Config& c) { return Text(c.IntMap("badim")); }, "map[]", "parsing \"x\": invalid syntax"},
        ReadCase{"IntMapOfList", [](Config& c) { return Text(c.IntMap("ints")); }, "none",
                 "value cannot be convert to map[string]int, key is 'ints'"},
        ReadCase{"Strings", [](Config& c) { return Text(c.Strings("mixed")); }, "[1 s <nil> [2 3] map[k:true]]", ""},
        ReadCase{"StringsOfText", [](Config& c) { return Text(c.Strings("abc")); }, "none",
                 "value cannot be convert to []string, key is 'abc'"},
        ReadCase{"StringMap", [](Config& c) { return Text(c.StringMap("sm")); }, "map[k:v l:[1] n:2.5]", ""},
        ReadCase{"StringMapOfList", [](Config& c) { return Text(c.StringMap("db>hosts")); }, "none",
                 "value cannot be convert to map[string]string, key is 'db>hosts'"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PathCase {
  const char* key;
  bool found;
  std::string error;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.key; }

class GetValueTest : public ReadTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(GetValueTest, WalksMapsAndLists) {
  c_.String("abc");  // any earlier failure, to see which paths clear it
  c_.Int("abc");
  EXPECT_EQ(c_.GetValue(GetParam().key).has_value(), GetParam().found);
  EXPECT_EQ(c_.Error().Message(), GetParam().error);
}

// An error that still names "abc" means that the walk left the earlier failure alone, an empty one
// that it was cleared, and another text that it was replaced. The list hosts has two elements, so
// index 2 is out of range and clears the error, as -1 does, while a missing map key keeps it.
INSTANTIATE_TEST_SUITE_P(Cases, GetValueTest,
                         ::testing::Values(PathCase{"db>hosts>0", true, "parsing \"abc\": invalid syntax"},
                                           PathCase{"db>hosts>2", false, ""},
                                           PathCase{"db>hosts>-1", false, ""},
                                           PathCase{"db>hosts>x", false, "parsing \"x\": invalid syntax"},
                                           PathCase{"db>port>x", false, "cannot get value of the key 'db>port>x'"},
                                           PathCase{"db>nope>x", false, "parsing \"abc\": invalid syntax"},
                                           PathCase{"nope>x", false, "parsing \"abc\": invalid syntax"},
                                           PathCase{" > ", false, "invalid config key string"}));

TEST_F(ReadTest, GetGivesNullForMissingKeysAndHonoursThePathFlag) {
  EXPECT_EQ(c_.Get("db>hosts"), Value({"a", "b"}));
  EXPECT_TRUE(c_.Get("db>none").is_null());
  // With the flag off the whole text is a single key, and no key is called db>port.
  EXPECT_FALSE(c_.GetValue("db>port", false));
  EXPECT_EQ(c_.Get("a>b", false), Value());
}

TEST_F(ReadTest, ExistsStaysOnListsAndRecordsNothing) {
  // In db>hosts>2>1 the index 2 is out of range, but the walk stays on the list and the 1 after it
  // finds "b". A bad index at the end, as in db>hosts>3, gives false.
  const std::pair<const char*, bool> cases[] = {
      {"db", true},          {"db>hosts>1", true}, {"db>hosts>2>1", true},   {"db>hosts>2>zzz", false},
      {"db>hosts>3", false},
      {"db>hosts>x", false}, {"db>nope", false},   {"db>port>x", false},     {"a.b", true},
      {"", false},           {"nope>x", false},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(c_.Exists(key), want) << key;
  EXPECT_FALSE(c_.Exists("db>port", false));
  EXPECT_FALSE(c_.Error());
}

TEST(PlaceholderTest, ReplacesEnvironmentPlaceholdersInTexts) {
  ::setenv("CORVANE_T_HOME", "/root", 1);
  ::setenv("CORVANE_T_EMPTY", "", 1);
  ::unsetenv("CORVANE_T_NOPE");
  Config c("test");
  // Comes before LoadStrings, since options cannot be set once the store holds data.
  c.WithOptions({[](Options& o) { o.ParseEnv = true; }});
  ASSERT_FALSE(c.LoadStrings("json", R"({
    "home": "${CORVANE_T_HOME}/x", "nope": "${CORVANE_T_NOPE}", "def": "${CORVANE_T_NOPE|def}",
    "spaced": "${ CORVANE_T_NOPE | def }", "empty": "${CORVANE_T_EMPTY|e}", "twice": "${CORVANE_T_HOME}${CORVANE_T_HOME}",
    "broken": "${CORVANE_T_HOME", "odd": "$${CORVANE_T_HOME}}", "list": ["${CORVANE_T_HOME}"]})"));
  // An unset variable without a default leaves the placeholder as it was written. With a default,
  // an empty variable counts as unset, so "empty" gives e. Spaces around the name and the default
  // are dropped, and a placeholder inside a list is not replaced when the list is read as text.
  EXPECT_EQ(c.String("home"), "/root/x");
  EXPECT_EQ(c.String("nope"), "${CORVANE_T_NOPE}");
  EXPECT_EQ(c.String("def"), "def");
  EXPECT_EQ(c.String("spaced"), "def");
  EXPECT_EQ(c.String("empty"), "e");
  EXPECT_EQ(c.String("twice"), "/root/root");
  EXPECT_EQ(c.String("broken"), "${CORVANE_T_HOME");
  EXPECT_EQ(c.String("odd"), "$/root}");
  EXPECT_EQ(c.String("list"), "[${CORVANE_T_HOME}]");
}

struct Db {
  int64_t port = 0;
  std::vector<std::string> hosts;
};
// Found by argument-dependent lookup, so it must stay in the namespace of Db. A member that is
// missing makes at fail, which Structure reports as an error.
void from_json(const Value& j, Db& db) {
  j.at("port").get_to(db.port);
  j.at("hosts").get_to(db.hosts);
}

TEST_F(ReadTest, StructureDecodesASubtree) {
  Db db;
  ASSERT_FALSE(c_.Structure("db", db));
  EXPECT_EQ(db.port, 3306);
  EXPECT_THAT(db.hosts, ElementsAre("a", "b"));
  Db untouched{7, {"x"}};
  // A missing key is no error and leaves the target as it was, while a subtree that lacks a needed
  // member is one.
  EXPECT_FALSE(c_.MapStruct("none", untouched));
  EXPECT_EQ(untouched.port, 7);
  EXPECT_EQ(c_.Structure("db>opts", untouched).Message(), "json: key 'port' not found");
  Value whole;
  // An empty key stands for the whole store.
  ASSERT_FALSE(c_.Structure("", whole));
  EXPECT_EQ(whole["big"], 1000000.0);
}

TEST(CacheTest, CachedReadsKeepTheirResultUntilCleared) {
  Config c("test");
  c.WithOptions({[](Options& o) { o.EnableCache = true; }});
  ASSERT_FALSE(c.LoadStrings("json", R"({"s": "a", "l": ["a"], "m": {"k": "a"}})"));
  // These first reads fill the caches. Set changes the store but not a cached result, so the same
  // reads give "a" until ClearCaches.
  EXPECT_EQ(c.String("s"), "a");
  EXPECT_THAT(*c.Strings("l"), ElementsAre("a"));
  EXPECT_THAT(*c.StringMap("m"), ElementsAre(Pair("k", "a")));
  ASSERT_FALSE(c.Set("s", "b"));
  ASSERT_FALSE(c.Set("l>0", "b"));
  ASSERT_FALSE(c.Set("m>k", "b"));
  EXPECT_EQ(c.String("s"), "a");
  EXPECT_THAT(*c.Strings("l"), ElementsAre("a"));
  EXPECT_THAT(*c.StringMap("m"), ElementsAre(Pair("k", "a")));
  c.ClearCaches();
  EXPECT_EQ(c.String("s"), "b");
  EXPECT_THAT(*c.Strings("l"), ElementsAre("b"));
  EXPECT_THAT(*c.StringMap("m"), ElementsAre(Pair("k", "b")));
}

TEST(ConcurrencyTest, ReadersAndAWriterShareAStore) {
  Config c("test");
  c.WithOptions({[](Options& o) { o.EnableCache = true; }});
  ASSERT_FALSE(c.LoadStrings("json", R"({"a": {"b": 0}, "l": ["x"], "m": {"k": "v"}})"));
  constexpr int kSets = 200;
  std::thread writer([&] {
    // A failing ASSERT returns from the lambda alone, so the joins below still run.
    for (int i = 1; i <= kSets; ++i) ASSERT_FALSE(c.Set("a>b", i));
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < kSets; ++i) {
        // Timing decides which number is seen, but it must be the loaded 0 or one that the writer
        // has set, up to 200.
        int64_t b = c.Get("a>b").get<int64_t>();
        EXPECT_TRUE(b >= 0 && b <= kSets) << b;
        EXPECT_EQ(c.String("l>0"), "x");
        EXPECT_EQ(c.Strings("l")->size(), 1u);
        EXPECT_EQ(c.StringMap("m")->at("k"), "v");
        c.Bool("m");  // records an error every time
        // The readers share one recorded error, and it must be found set whichever thread wrote it
        // last.
        EXPECT_TRUE(c.Error());
      }
    });
  }
  // The threads hold c by reference, so they must end before it goes out of scope.
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(c.Get("a>b"), kSets);
}

struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;  // "" for success
  std::string dump;   // ToJSON afterwards, without the line feed
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class LoadFlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(LoadFlagsTest, SetsGivenFlagsAsText) {
  Config c("test");
  // The port starts as the number 1, so a dump with "port":1 shows that no flag touched it.
  ASSERT_FALSE(c.LoadStrings("json", R"({"port": 1})"));
  Error err = c.LoadFlags({"--port:int", "debug:bool", "name", "db>size:uint", "mode:float"}, GetParam().args);
  EXPECT_EQ(err.Message(), GetParam().error);
  EXPECT_EQ(c.ToJSON(), GetParam().dump + "\n");
}

// Values are stored as text in a normal form: 0042 becomes "42" and F becomes "false". A float
// flag takes its text as given, so -mode=x passes. A bool flag needs no value, whereas name takes
// the next argument. When one argument fails nothing is stored, not even the valid -name=a before
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFlagsTest,
    ::testing::Values(
        FlagCase{"NoArguments", {}, "", R"({"port":1})"},
        FlagCase{"AllForms", {"-port=0042", "--debug", "-name", "n", "--db>size", "7", "-mode=x"}, "",
                 R"({"db":{"size":"7"},"debug":"true","mode":"x","name":"n","port":"42"})"},
        FlagCase{"BoolWithValue", {"-debug=F"}, "", R"({"debug":"false","port":1})"},
        FlagCase{"StopsAtFirstNonFlag", {"-name=a", "rest", "-port=2"}, "", R"({"name":"a","port":1})"},
        FlagCase{"StopsAfterDoubleDash", {"--", "-port=2"}, "", R"({"port":1})"},
        FlagCase{"LastValueWins", {"-name=a", "-name=b"}, "", R"({"name":"b","port":1})"},
        FlagCase{"UnknownFlag", {"-name=a", "-verbose"}, "flag provided but not defined: -verbose", R"({"port":1})"},
        FlagCase{"MissingValue", {"-name"}, "flag needs an argument: -name", R"({"port":1})"},
        FlagCase{"BadInt", {"-port=x"}, "invalid value \"x\" for flag -port: parsing \"x\": invalid syntax",
                 R"({"port":1})"},
        FlagCase{"BadSyntax", {"---port=1"}, "bad flag syntax: ---port=1", R"({"port":1})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::config
