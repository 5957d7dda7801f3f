/*
 * Exercises the ways of putting data into a Config: files, texts, byte blocks, values and URLs,
 * together with the options and drivers that steer them. The results are read back through ToJSON,
 * which sorts the keys and ends with a line feed, and through LoadedFiles, which lists files and
 * fetched addresses but not texts. Sources are merged in order; one that fails ends the call, and
 * what was merged before it stays.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/temp_dir.h"
#include "http_server.h"

namespace corvane::config {
namespace {

using config::testing::HttpServer;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LoadFilesTest, MergesFilesInOrderAndRecordsThem) {
  TempDir dir;
  WriteFile(dir / "a.json", R"({"x": 1, "m": {"p": 1, "q": 2}})");
  WriteFile(dir / "b.json", R"({"y": 2, "m": {"q": 3}})");
  Config c("test");
  ASSERT_FALSE(c.LoadFiles({dir / "a.json", dir / "b.json"}));
  // Maps merge key by key: the second file changes q from 2 to 3, and p, which it lacks, stays 1.
  EXPECT_EQ(c.ToJSON(), "{\"m\":{\"p\":1,\"q\":3},\"x\":1,\"y\":2}\n");
  EXPECT_THAT(c.LoadedFiles(), ElementsAre(dir / "a.json", dir / "b.json"));
}

TEST(LoadFilesTest, MissingFileFailsUnlessSkipped) {
  TempDir dir;
  Config c("test");
  // An Error converts to true on failure, so EXPECT_FALSE means that LoadExists passed over the
  // missing file without complaint.
  EXPECT_FALSE(c.LoadExists({dir / "none.json"}));
  EXPECT_THAT(c.LoadedFiles(), IsEmpty());
  EXPECT_EQ(c.LoadFiles({dir / "none.json"}).Message(), "open " + (dir / "none.json") + ": no such file or directory");
  EXPECT_TRUE(c.IsEmpty());
}

TEST(LoadFilesTest, FailureStopsTheListAndKeepsWhatCameBefore) {
  TempDir dir;
  WriteFile(dir / "a.json", R"({"x": 1})");
  WriteFile(dir / "bad.json", R"({"x": 2, )");
  WriteFile(dir / "c.json", R"({"z": 3})");
  Config c("test");
  Error err = c.LoadExists({dir / "a.json", dir / "bad.json", dir / "c.json"});
  EXPECT_TRUE(err.Message().starts_with("json: parse error")) << err.Message();
  // x is still 1 although bad.json names x before its syntax error, so a file that does not parse
  // adds nothing. z is absent because the list ended there.
  EXPECT_EQ(c.ToJSON(), "{\"x\":1}\n");
  EXPECT_THAT(c.LoadedFiles(), ElementsAre(dir / "a.json"));
}

TEST(LoadFilesTest, EmptyObjectLeavesStoreEmptyButIsRecorded) {
  TempDir dir;
  WriteFile(dir / "e.json", " {} ");
  Config c("test");
  ASSERT_FALSE(c.LoadFiles({dir / "e.json"}));
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_THAT(c.LoadedFiles(), ElementsAre(dir / "e.json"));
}

struct FormatCase {
  const char* file;
  const char* registered;  // decoder name registered before loading, "" for none
  const char* error;       // the format name the failure reports; nullptr when the load succeeds
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.file; }

class FileFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FileFormatTest, FormatComesFromTheExtension) {
  TempDir dir;
  // The dot in the directory's name must not be taken for the start of an extension, which
  // b.c/noext checks.
  std::filesystem::create_directories(dir / "b.c");
  WriteFile(dir / GetParam().file, R"({"k": "v"})");
  Config c("test");
  // The file holds JSON in each row, so JSONDecoder can serve under whatever name the row
  // registers.
  if (*GetParam().registered) c.SetDecoder(GetParam().registered, JSONDecoder);
  Error err = c.LoadFiles({dir / GetParam().file});
  if (GetParam().error) {
    EXPECT_EQ(err.Message(), std::string("no exists or no register decoder for the format: ") + GetParam().error);
    EXPECT_TRUE(c.IsEmpty());
  } else {
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(c.String("k"), "v");
  }
}

// The part after the last dot decides: x..json loads, and x.json. has an empty format. Case
// matters, so JSON is unknown. A conf file is decoded by what is registered as ini, and a failure
// reports the extension as written, yml.
INSTANTIATE_TEST_SUITE_P(Cases, FileFormatTest,
                         ::testing::Values(FormatCase{"conf", "", ""}, FormatCase{"b.c/noext", "", ""},
                                           FormatCase{"x.JSON", "", "JSON"}, FormatCase{"x.yml", "", "yml"},
                                           FormatCase{"x.yml", "yml", nullptr}, FormatCase{"x.conf", "ini", nullptr},
                                           FormatCase{"x.json.", "", ""}, FormatCase{"x..json", "", nullptr}));

TEST(LoadStringsTest, LaterSourcesOverrideAndListsAreReplaced) {
  Config c("test");
  ASSERT_FALSE(c.LoadStrings("json", R"({"a": {"x": 1, "y": 2}, "l": [1, 2], "s": "t"})",
                             std::string(R"({"a": {"y": 3}, "l": [9], "s": {"n": null}})")));
  // Maps are merged, but the list [1,2] is replaced as a whole by [9], and a text can give way to
  // a map.
  EXPECT_EQ(c.ToJSON(), "{\"a\":{\"x\":1,\"y\":3},\"l\":[9],\"s\":{\"n\":null}}\n");
  EXPECT_THAT(c.LoadedFiles(), IsEmpty());
}

TEST(LoadStringsTest, UnknownFormatAndBadSourceStopTheList) {
  Config c("test");
  EXPECT_EQ(c.LoadStrings("xml", "{}").Message(), "no exists or no register decoder for the format: xml");
  EXPECT_TRUE(c.LoadStrings("json", R"({"a": 1})", "nope", R"({"b": 2})"));
  // The second text is not JSON, so a from the first stays and b from the third is not loaded.
  EXPECT_EQ(c.ToJSON(), "{\"a\":1}\n");
}

TEST(LoadSourcesTest, LoadsByteBlocks) {
  Config c("test");
  std::vector<char> first{'{', '"', 'a', '"', ':', '1', '}'};
  std::string second = R"({"b": 2})";
  // The vector has no terminating null, so the length of a block has to come from its size.
  ASSERT_FALSE(c.LoadSources("json", first, std::span<const char>(second)));
  EXPECT_EQ(c.ToJSON(), "{\"a\":1,\"b\":2}\n");
}

TEST(LoadDataTest, MergesMapsAndRefusesOtherValues) {
  Config c("test");
  ASSERT_FALSE(c.LoadData({{{"a", {{"x", 1}}}}, {{"a", {{"y", 2}}}, {"b", true}}}));
  EXPECT_EQ(c.ToJSON(), "{\"a\":{\"x\":1,\"y\":2},\"b\":true}\n");
  EXPECT_EQ(c.LoadData({{{"c", 1}}, Value::array()}).Message(), "config: cannot merge array into the data");
  // The map with c was merged before the array was refused, so c is there although the call
  // failed.
  EXPECT_EQ(c.Int("c"), 1);
}

TEST(OptionsTest, WithOptionsAppliesFunctionsInOrderOnAnEmptyStore) {
  Config c("test");
  c.WithOptions({[](Options& o) { o.DumpFormat = "a"; }, [](Options& o) { o.DumpFormat += "b"; },
                 [](Options& o) { o.ParseEnv = true; }});
  EXPECT_EQ(c.Options().DumpFormat, "ab");
  EXPECT_TRUE(c.Options().ParseEnv);
}

TEST(OptionsDeathTest, WithOptionsAfterLoadingEndsTheProcess) {
  // The threadsafe style runs the death test in a newly started copy of the test program, which
  // avoids trouble from forking a process that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Config c("test");
  ASSERT_FALSE(c.LoadStrings("json", R"({"a": 1})"));
  EXPECT_DEATH(c.WithOptions({[](Options& o) { o.Readonly = true; }}),
               "config: Cannot set options after data has been loaded");
}

// The encoder returns a fixed text, so that a dump shows which encoder ran.
class UpperDriver : public Driver {
 public:
  Decoder GetDecoder() const override { return JSONDecoder; }
  Encoder GetEncoder() const override {
    return [](const Value&) -> Result<std::string> { return std::string("UPPER"); };
  }
  std::string Name() const override { return "yml"; }
};

TEST(DriversTest, RegisterFindAndDelete) {
  Config c("test");
  c.AddDriver(UpperDriver());  // registered as given: "yml", not "yaml"
  // A lookup turns yml into yaml, but AddDriver stored the driver as yml, so it is not found.
  // SetEncoders and SetDecoders convert the name too, which is why yaml is found after them.
  EXPECT_FALSE(c.HasDecoder("yml"));
  EXPECT_FALSE(c.HasEncoder("yaml"));
  c.SetEncoders({{"yml", UpperDriver().GetEncoder()}});
  c.SetDecoders({{"yml", JSONDecoder}});
  EXPECT_TRUE(c.HasEncoder("yaml"));
  EXPECT_TRUE(c.HasDecoder("yaml"));
  ASSERT_FALSE(c.LoadStrings("yml", R"({"a": 1})"));
  std::ostringstream out;
  // UPPER and the line feed added after it make 6 bytes.
  EXPECT_EQ(c.DumpTo(out, "yml").first, 6u);
  EXPECT_EQ(out.str(), "UPPER\n");
  c.DelDriver("yml");
  EXPECT_FALSE(c.HasDecoder("yaml"));
  EXPECT_FALSE(c.HasEncoder("yaml"));
  EXPECT_TRUE(c.HasDecoder("json"));
}

TEST(LoadRemoteTest, LoadsTheBodyOfA200Reply) {
  HttpServer server("200 OK", R"({"remote": {"port": 2200}} // comment)");
  Config c("test");
  ASSERT_FALSE(c.LoadRemote("json", server.Url("/conf.json")));
  EXPECT_EQ(c.Int("remote>port"), 2200);
  EXPECT_THAT(c.LoadedFiles(), ElementsAre(server.Url("/conf.json")));
}

TEST(LoadRemoteTest, OtherStatusesAndBadBodiesFail) {
  HttpServer missing("404 Not Found", R"({"a": 1})");
  HttpServer garbage("200 OK", "<html>");
  Config c("test");
  // The three failures differ: a status other than 200, a body that does not parse, and a format
  // without a decoder. None of them may record the address or leave data.
  EXPECT_EQ(c.LoadRemote("json", missing.Url()).Message(),
            "fetch remote resource error, reply status code is not equals to 200");
  EXPECT_TRUE(c.LoadRemote("json", garbage.Url()).Message().starts_with("json: parse error"));
  EXPECT_EQ(c.LoadRemote("yaml", garbage.Url()).Message(), "no exists or no register decoder for the format: yaml");
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_THAT(c.LoadedFiles(), IsEmpty());
}

TEST(LoadRemoteTest, RequestErrorsNameTheAddress) {
  std::string url;
  {
    HttpServer gone("200 OK", "{}");
    url = gone.Url();
  }  // the port is closed now
  Config c("test");
  EXPECT_THAT(c.LoadRemote("json", url).Message(), ::testing::StartsWith("Get \"" + url + "\": "));
  // A file address must fail like an unreachable one, with the same prefix, and not read the local
  // file.
  EXPECT_THAT(c.LoadRemote("json", "file:///etc/passwd").Message(), ::testing::StartsWith("Get \"file:///etc/passwd\": "));
}

}  // namespace
}  // namespace corvane::config
