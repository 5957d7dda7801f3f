/*
 * Drives the logger from its calls down to the bytes that come out. Most tests write to a recorder
 * that keeps each write as its own string and compare the whole list, so a line and its line feed
 * usually appear as two entries. Tests on real files cover plain titles, redirected standard
 * output and messages that end the process, the last of these in a child process. Others replace
 * the output with an installed logger, a handler or a hijacker, and one writes from several
 * threads at once.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "formatter/util/time_layout.h"
#include "pio/recording_writer.h"

namespace corvane::logging {
namespace {

using pio::testing::RecordingWriter;
using Writes = std::vector<std::string>;

// The title as it looks on an output that counts as a terminal; tests that write to a file through
// SetOutput expect the bare "[INFO]".
const std::string kInfo = "\x1b[36m[INFO]\x1b[0m";

// A logger like New's, but writing to a recorder (which counts as a terminal at creation).
struct Recorded {
  std::shared_ptr<RecordingWriter> out = std::make_shared<RecordingWriter>();
  std::shared_ptr<Logger> log;
  // The member out is initialised before this body runs, so the printer can be built on it. The
  // test keeps its own share and reads the writes from there.
  Recorded() {
    auto printer = pio::NewPrinter("", out);
    printer->EnableDirectOutput().Hijack(ComposeLine);
    log = std::make_shared<Logger>(printer);
  }
};

// Counts how often it is turned into text.
struct Counted {
  // A pointer, so that copies made on the way through the logger still count in the test's
  // variable.
  int* count;
};
std::string FormatText(const Counted& c) {
  ++*c.count;
  return "counted";
}

TEST(Logger, NewHasTheDocumentedDefaults) {
  auto log = New();
  EXPECT_EQ(log->GetLevel(), InfoLevel);
  EXPECT_EQ(log->GetTimeFormat(), "2006/01/02 15:04");
  EXPECT_EQ(log->GetPrefix(), "");
  EXPECT_TRUE(log->GetPrinter()->IsTerminal);
  EXPECT_FALSE(log->GetPrinter()->GetOutput()->IsNop());
  // Each call gives the same object, so a setting changed on it lasts for the rest of the process.
  EXPECT_EQ(&Default(), &Default());
}

TEST(Logger, LineBytesWithTitleStampAndMessage) {
  Recorded r;
  r.log->SetTimeFormat(std::string(formatter::util::kDefaultTimeLayout));
  std::chrono::system_clock::time_point when;
  // The handler notes the message's own time and returns false, which lets the message go on to
  // the output. Formatting that same instant for the expected stamp keeps the test from failing
  // when the second changes in between.
  r.log->Handle([&](const Log& l) {
    when = l.Time;
    return false;
  });
  r.log->Infof("ips total:%d", 3);
  std::string stamp = formatter::util::FormatTime(when, "2006/01/02 15:04:05");
  EXPECT_EQ(r.out->Writes(), (Writes{kInfo + " " + stamp + " ips total:3", "\n"}));
}

TEST(Logger, LineShapes) {
  // "TS" is a layout without tokens, so the stamp is fixed.
  struct Case {
    // Each act starts from a fresh logger with the layout "TS", and an empty want means that
    // nothing was written. Level 4 is info; level 7 has no title, so its line begins with the
    // stamp. With neither stamp nor message even the line feed is left out, whereas an empty Info
    // still writes title and stamp.
    const char* name;
    std::function<void(Logger&)> act;
    Writes want;
  } cases[] = {
      {"info", [](Logger& l) { l.Info("hello"); }, {kInfo + " TS hello", "\n"}},
      {"error",
       [](Logger& l) { l.Errorf("Args:%s,Error:%s", "x", "y"); },
       {"\x1b[31m[ERRO]\x1b[0m TS Args:x,Error:y", "\n"}},
      {"warn", [](Logger& l) { l.Warn("w"); }, {"\x1b[35m[WARN]\x1b[0m TS w", "\n"}},
      {"empty layout", [](Logger& l) { l.SetTimeFormat("").Info("m"); }, {kInfo + " m", "\n"}},
      {"empty message", [](Logger& l) { l.Info(""); }, {kInfo + " TS ", "\n"}},
      {"plain print", [](Logger& l) { l.Print("p"); }, {"TS p", "\n"}},
      {"println", [](Logger& l) { l.DisableNewLine().Println("p"); }, {"TS p", "\n"}},
      {"nothing composed", [](Logger& l) { l.SetTimeFormat("").Print(""); }, {}},
      {"joined texts", [](Logger& l) { l.Log(4, "a", "b"); }, {kInfo + " TS ab", "\n"}},
      {"joined numbers", [](Logger& l) { l.Log(4, 1, 2); }, {kInfo + " TS 1 2", "\n"}},
      {"text and number", [](Logger& l) { l.Log(4, "n=", 5); }, {kInfo + " TS n=5", "\n"}},
      {"no directives in values", [](Logger& l) { l.Info("%d", 5); }, {kInfo + " TS %d5", "\n"}},
      {"level without title", [](Logger& l) { l.SetLevel(7).Log(7, "x"); }, {"TS x", "\n"}},
      {"debug suppressed", [](Logger& l) { l.Debug("d"); }, {}},
      {"debug enabled", [](Logger& l) { l.SetLevel("debug").Debugf("%s", "d"); }, {"\x1b[33m[DBUG]\x1b[0m TS d", "\n"}},
      {"level 0 keeps plain messages only",
       [](Logger& l) {
         // The name "disable" sets level 0, which holds back the error; Print is not subject to
         // the level.
         l.SetLevel("disable").Error("e");
         l.Print("p");
       },
       {"TS p", "\n"}},
      {"no line feed",
       [](Logger& l) {
         // The setting lasts beyond this call: the second message ends only in the line feed it
         // brought itself.
         l.DisableNewLine().Info("a");
         l.Info("b\n");
       },
       {kInfo + " TS a", kInfo + " TS b\n"}},
      {"prefix", [](Logger& l) { l.SetPrefix("pre> ").Info("m"); }, {"pre> " + kInfo + " TS m", "\n"}},
  };
  for (const auto& c : cases) {
    Recorded r;
    r.log->SetTimeFormat("TS");
    c.act(*r.log);
    EXPECT_EQ(r.out->Writes(), c.want) << c.name;
  }
}

TEST(Logger, PlainTitlesAfterSetOutputToAFile) {
  corvane::testing::TempDir dir;
  std::string path = dir / "log";
  Recorded r;
  // SetOutput looks at the new writer: a file is no terminal, so the titles lose their colours.
  r.log->SetTimeFormat("").SetOutput(
      std::make_shared<pio::FdWriter>(open(path.c_str(), O_CREAT | O_WRONLY, 0644), true));
  EXPECT_FALSE(r.log->GetPrinter()->IsTerminal);
  r.log->Info("i");
  r.log->Errorf("%s", "e");
  // The logger still holds the file open here, so the lines must have reached it without waiting
  // for a close.
  EXPECT_EQ(corvane::testing::ReadFile(path), "[INFO] i\n[ERRO] e\n");
}

TEST(Logger, DefaultWritesColouredTitlesToRedirectedStandardOutput) {
  corvane::testing::TempDir dir;
  std::string path = dir / "stdout";
  // Keeps a second descriptor for the real standard output, to put it back afterwards.
  int saved = dup(STDOUT_FILENO);
  int file = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  dup2(file, STDOUT_FILENO);
  // Descriptor 1 now refers to the file by itself, so the first descriptor is no longer needed.
  close(file);
  // The title stays coloured although the output is now a file: unlike SetOutput, redirecting the
  // descriptor does not make the logger choose again.
  Default().SetTimeFormat("").Info("to stdout");
  // Comes before the expectation, so that a failure is reported on the real standard output. An
  // assertion that returned early between the two dup2 calls would leave the output redirected.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(corvane::testing::ReadFile(path), kInfo + " to stdout\n");
}

TEST(Logger, LevelNames) {
  // Names have to match exactly: "Debug" with a capital is as unknown as "verbose", and an unknown
  // name gives level 0, the same as "disable".
  struct Case {
    const char* name;
    Level want;
  } cases[] = {{"disable", 0}, {"disabled", 0}, {"fatal", 1}, {"error", 2}, {"warn", 3},   {"warning", 3},
               {"info", 4},    {"debug", 5},    {"Debug", 0}, {"", 0},      {"verbose", 0}};
  for (const auto& c : cases) {
    Recorded r;
    EXPECT_EQ(r.log->SetLevel(c.name).GetLevel(), c.want) << c.name;
  }
  EXPECT_EQ(GetTextForLevel(ErrorLevel, false), "[ERRO]");
  EXPECT_EQ(GetTextForLevel(FatalLevel, true), "\x1b[41m[FTAL]\x1b[0m");
  // A level without a title gives an empty text instead of an error.
  EXPECT_EQ(GetTextForLevel(6, true), "");
}

TEST(Logger, DebugfDoesNotFormatBelowDebug) {
  Recorded r;
  int count = 0;
  // A new logger stands at info, below debug, so the message is dropped before its argument is
  // turned into text. This keeps costly arguments cheap while debug is off.
  r.log->Debugf("%v", Counted{&count});
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(r.out->Writes().empty());
  r.log->SetLevel("debug").SetTimeFormat("").Debugf("%v", Counted{&count});
  // Once enabled, the argument is turned into text exactly once.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(r.out->Writes(), (Writes{"\x1b[33m[DBUG]\x1b[0m counted", "\n"}));
}

// Fatal messages end the process with status 1 after their line; the line goes to a file
// that the parent reads after the child has died.
class Fatal : public ::testing::Test {
 protected:
  corvane::testing::TempDir dir;
  // Uses dir in its initialiser, so it has to be declared after it.
  std::string path = dir / "fatal";
  // Called inside the statement of a death test, so the child opens the file and the parent only
  // reads it.
  std::shared_ptr<Logger> FileLogger() {
    auto log = New();
    log->SetTimeFormat("").SetOutput(
        std::make_shared<pio::FdWriter>(open(path.c_str(), O_CREAT | O_WRONLY, 0644), true));
    return log;
  }
};

TEST_F(Fatal, LogWithLevelOneWritesThenExits) {
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program.
  // The empty pattern accepts whatever the child writes to standard error.
  EXPECT_EXIT(FileLogger()->Log(1, "x", "y"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(corvane::testing::ReadFile(path), "[FTAL] xy\n");
}

TEST_F(Fatal, FatalfWritesThenExits) {
  EXPECT_EXIT(FileLogger()->Fatalf("listen %s failed", "0.0.0.0:2022"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(corvane::testing::ReadFile(path), "[FTAL] listen 0.0.0.0:2022 failed\n");
}

TEST_F(Fatal, ExitsEvenWhenNothingIsWritten) {
  // Level 0 suppresses the line but not the exit: callers may rely on Fatal not returning.
  EXPECT_EXIT(FileLogger()->SetLevel("disable").Fatal("quiet"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(corvane::testing::ReadFile(path), "");
}

TEST_F(Fatal, ExitsWhenAHandlerTookTheMessage) {
  EXPECT_EXIT(
      {
        auto log = FileLogger();
        log->Handle([](const Log&) { return true; });
        log->Fatal("taken");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(corvane::testing::ReadFile(path), "");
}

TEST(Logger, ChildPrefixes) {
  Recorded r;
  r.log->SetTimeFormat("");
  auto sftp = r.log->Child("sftp");
  // The same name gives the same child, not a new one with equal settings.
  EXPECT_EQ(r.log->Child("sftp"), sftp);
  sftp->Info("a");
  // A name that ends in a blank is another child, and its prefix is used as it stands; "sftp"
  // without the blank gets ": " added.
  r.log->Child("sftp ")->Info("b");
  sftp->Child("inner")->Info("c");  // replaces, not extends, the parent's prefix
  r.log->Info("d");
  EXPECT_EQ(r.out->Writes(), (Writes{"sftp: " + kInfo + " a", "\n", "sftp " + kInfo + " b", "\n",
                                     "inner: " + kInfo + " c", "\n", kInfo + " d", "\n"}));
}

TEST(Logger, CloneCopiesSettingsAndSharesThePrinter) {
  Recorded r;
  r.log->SetLevel("debug").SetTimeFormat("").SetPrefix("p ");
  auto clone = r.log->Clone();
  EXPECT_EQ(clone->GetLevel(), DebugLevel);
  // The printer is shared, so what the clone writes lands in the same recorder; the level set next
  // belongs to the clone alone.
  EXPECT_EQ(clone->GetPrinter(), r.log->GetPrinter());
  clone->SetLevel("error");
  EXPECT_EQ(r.log->GetLevel(), DebugLevel);
  clone->Debug("hidden");
  clone->Error("shown");
  // The prefix and the empty layout came along with the clone, and its debug message was held back
  // by the clone's own level.
  EXPECT_EQ(r.out->Writes(), (Writes{"p \x1b[31m[ERRO]\x1b[0m shown", "\n"}));
}

// Records which method was called with which text, to show how each level is passed on.
struct External final : ExternalLogger {
  Writes calls;
  void Print(std::string_view m) override { calls.push_back("Print:" + std::string(m)); }
  void Println(std::string_view m) override { calls.push_back("Println:" + std::string(m)); }
  void Error(std::string_view m) override { calls.push_back("Error:" + std::string(m)); }
  void Warn(std::string_view m) override { calls.push_back("Warn:" + std::string(m)); }
  void Info(std::string_view m) override { calls.push_back("Info:" + std::string(m)); }
  void Debug(std::string_view m) override { calls.push_back("Debug:" + std::string(m)); }
};

// This interface has no methods for levels, so it shows where levelled messages go without them.
struct Plain final : StdLogger {
  Writes calls;
  void Print(std::string_view m) override { calls.push_back("Print:" + std::string(m)); }
  void Println(std::string_view m) override { calls.push_back("Println:" + std::string(m)); }
};

TEST(Logger, InstalledLoggersTakeTheBareMessages) {
  Recorded r;
  auto e = std::make_shared<External>();
  // The prefix is set only to show that it does not reach the installed logger, which gets no
  // title or stamp either.
  r.log->SetLevel("debug").SetPrefix("x: ");
  r.log->Install(e);
  r.log->Error("boom");
  r.log->Warn("w");
  r.log->Infof("i%d", 1);
  r.log->Debug("d");
  r.log->Print("p");
  r.log->Println("q");
  r.log->DisableNewLine().Print("r");
  // Whether a plain message goes to Println or Print follows the line feed setting, not the method
  // called: Print("p") arrives as Println, and after DisableNewLine Print("r") arrives as Print.
  // Formatted messages arrive ready made, as "i1".
  EXPECT_EQ(e->calls, (Writes{"Error:boom", "Warn:w", "Info:i1", "Debug:d", "Println:p", "Println:q", "Print:r"}));
  EXPECT_TRUE(r.out->Writes().empty());

  Recorded s;
  auto plain = std::make_shared<Plain>();
  s.log->InstallStd(plain);
  s.log->Error("e");
  s.log->DisableNewLine().Info("i");
  // Error and Info both end up in the two plain methods, chosen by the line feed setting, and
  // their level is lost.
  EXPECT_EQ(plain->calls, (Writes{"Println:e", "Print:i"}));
  EXPECT_TRUE(s.out->Writes().empty());
}

TEST(Logger, HijackerSeesTheComposedLine) {
  Recorded r;
  r.log->SetTimeFormat("");
  // This hijacker runs after the line is composed, so it sees the title as well as the message.
  // Cancel drops the line together with its line feed; Store puts another text in its place.
  r.log->Hijack([](pio::Ctx& ctx) {
    std::string line = ctx.MarshalValue().bytes;
    if (line.find("secret") != std::string::npos) {
      ctx.Cancel();
    } else {
      ctx.Store("<" + line + ">", {});
    }
  });
  r.log->Info("a");
  r.log->Info("secret");
  // The line feed is added after the hijacker has run, so it lies outside the angle brackets.
  EXPECT_EQ(r.out->Writes(), (Writes{"<" + kInfo + " a>", "\n"}));
}

// A reader over a fixed text.
class TextReader final : public pio::Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  pio::IoResult Read(char* buffer, size_t size) override {
    // The copy takes at most size bytes from at_ on and returns how many. Once at_ reaches the end
    // it returns 0, so the end is reported by a read of its own and not along with the last bytes.
    size_t n = text_.copy(buffer, size, at_);
    at_ += n;
    return n == 0 ? pio::IoResult{0, pio::ErrEOF} : pio::IoResult{static_cast<int64_t>(n), {}};
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

TEST(Logger, ScanPrintsLinesWithTheStampOnly) {
  Recorded r;
  r.log->SetTimeFormat("TS").SetPrefix("no prefix ");
  // Waiting here finishes the first scan before the layout changes; otherwise the stamp of its
  // lines could depend on timing.
  r.log->Scan(std::make_shared<TextReader>("one\ntwo\n")).Wait();
  r.log->SetTimeFormat("");
  r.log->Scan(std::make_shared<TextReader>("three\n")).Wait();
  // Scanned lines carry neither title nor prefix, and each comes with its line feed in a single
  // write.
  EXPECT_EQ(r.out->Writes(), (Writes{"TS one\n", "TS two\n", "three\n"}));
}

TEST(Logger, ConcurrentLinesComeOutWhole) {
  Recorded r;
  r.log->SetLevel("debug");
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The number t is captured by value, because the loop goes on changing it while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) r.log->Debugf("task %d line %d", t, i);
    });
  }
  // All threads have to be done before the writes are read, or the count would be short.
  for (auto& t : threads) t.join();
  Writes w = r.out->Writes();
  // 4 threads with 200 lines of two writes each make 1600. Stopping here on a mismatch also keeps
  // the access to w[i + 1] below within range.
  ASSERT_EQ(w.size(), 2u * kThreads * kLines);
  // Lines sit at even places and their line feeds right after them, so the two writes of one
  // message must not be split by another thread's.
  for (size_t i = 0; i < w.size(); i += 2) {
    EXPECT_NE(w[i].find("task "), std::string::npos);
    EXPECT_EQ(w[i + 1], "\n");
  }
}

TEST(Levels, SetTextReplacesThePlainTitleInsideTheColouredOne) {
  LevelMetadata m{"info", {}, "[INFO]", "\x1b[36m[INFO]\x1b[0m"};
  // An empty second text means that the coloured title is derived: the old "[INFO]" inside it is
  // replaced by "[I]" and the colour codes around it stay.
  m.SetText("[I]", "");
  EXPECT_EQ(m.RawText, "[I]");
  EXPECT_EQ(m.ColorfulText, "\x1b[36m[I]\x1b[0m");
  // An empty first text leaves the plain title at "[I]"; the coloured one is taken as given, with
  // no codes added.
  m.SetText("", "<I>");
  EXPECT_EQ(m.Text(true), "<I>");
  EXPECT_EQ(m.Text(false), "[I]");
}

}  // namespace
}  // namespace corvane::logging
