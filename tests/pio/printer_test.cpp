/*
 * Runs printers against recording writers and compares the exact sequence of writes that comes
 * out. A printed value passes the hijackers first and reaches the marshalers only if no hijacker
 * stored bytes; the result then goes to the output, and the handlers are told how it ended. Tests
 * that call EnableDirectOutput see text and line feed as two writes, while the buffered test sees
 * them as one. Terminal detection is checked against a real pseudo-terminal, since
 * terminal::IsTerminal turns down files, pipes and recording writers.
 */
#include "pio/printer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "pio/color.h"
#include "pio/recording_writer.h"
#include "pio/terminal/terminal.h"

namespace corvane::pio {
namespace {

using testing::RecordingWriter;
using Writes = std::vector<std::string>;

// A hijacker that composes text values into their bytes and lets the next one run.
void ComposeText(Ctx& ctx) {
  // The pointer form of any_cast gives null for another type, so a value such as 1 passes through
  // with nothing stored and its print ends as ErrSkipped.
  if (const auto* s = std::any_cast<std::string>(ctx.value)) ctx.Store(*s, {});
  ctx.Next();
}

// A pseudo-terminal's secondary side, closed at the end of the scope.
struct Pty {
  // Member initializers run before the constructor body, so the primary side is open when grantpt
  // needs it. O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the
  // test process.
  int primary = posix_openpt(O_RDWR | O_NOCTTY);
  int secondary = -1;
  Pty() {
    // The secondary side can be opened only after it has been granted and unlocked, so these two
    // calls must stay ahead of open.
    grantpt(primary);
    unlockpt(primary);
    secondary = open(ptsname(primary), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    close(secondary);
    close(primary);
  }
  // The Pty closes this descriptor in its destructor, so a writer handed out here must not be
  // written to after the Pty is gone.
  std::shared_ptr<pio::Writer> Output() const { return std::make_shared<FdWriter>(secondary); }
};

// The number in a generated name equals TotalPrinters as it stands just after construction, so
// another printer created between the two lines would break the comparison. A null output is
// replaced by one whose IsNop is true, and such a printer does not count as a terminal.
TEST(NewPrinter, EmptyNameAndNoOutput) {
  auto p = NewPrinter("", nullptr);
  EXPECT_EQ(p->Name, "printer_" + std::to_string(TotalPrinters.load()));
  EXPECT_TRUE(p->GetOutput()->IsNop());
  EXPECT_FALSE(p->IsTerminal);
  auto q = NewPrinter("named", nullptr);
  EXPECT_EQ(q->Name, "named");
}

TEST(NewPrinter, CountsAsTerminalOnAnyRealOutput) {
  // Standard output of a test run is a pipe or a file, yet the printer counts as a terminal.
  EXPECT_TRUE(NewPrinter("out", Stdout())->IsTerminal);
  // Not even a file descriptor is involved here: construction accepts an output that
  // terminal::IsTerminal would turn down.
  EXPECT_TRUE(NewPrinter("rec", std::make_shared<RecordingWriter>())->IsTerminal);
}

TEST(Terminal, OnlyTerminalFilesPass) {
  corvane::testing::TempDir dir;
  FdWriter file(open((dir / "f").c_str(), O_CREAT | O_WRONLY, 0644), true);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdWriter pipeEnd(fds[1], true);
  FdReader other(fds[0], true);
  Pty pty;
  EXPECT_TRUE(terminal::IsTerminal(*pty.Output()));
  EXPECT_FALSE(terminal::IsTerminal(file));
  EXPECT_FALSE(terminal::IsTerminal(pipeEnd));
  EXPECT_FALSE(terminal::IsTerminal(*NopOutput()));
  EXPECT_FALSE(terminal::IsTerminal(RecordingWriter()));
  // Pins the size of the structure, so a layout change that alters it fails here.
  EXPECT_EQ(sizeof(terminal::Termios), 60u);
}

// Unlike construction, SetOutput examines the output it is given: a plain file clears the flag
// that the pseudo-terminal had set.
TEST(SetOutput, AppliesTheRealTerminalTest) {
  corvane::testing::TempDir dir;
  auto file = std::make_shared<FdWriter>(open((dir / "f").c_str(), O_CREAT | O_WRONLY, 0644), true);
  Pty pty;
  auto p = NewPrinter("p", nullptr);
  p->SetOutput({pty.Output()});
  EXPECT_TRUE(p->IsTerminal);
  p->SetOutput({});  // nothing changes
  EXPECT_TRUE(p->IsTerminal);
  p->SetOutput({file});
  EXPECT_FALSE(p->IsTerminal);
  p->SetOutput({pty.Output(), pty.Output()});  // a fan-out is never a terminal
  EXPECT_FALSE(p->IsTerminal);
}

// The flag starts out true because construction does not examine the recording writer. The three
// recording writers share one journal, which is what makes the order between different outputs
// visible.
TEST(AddOutput, ClearsTerminalOnANonTerminalAndWritesNewOutputsFirst) {
  auto journal = std::make_shared<testing::Journal>();
  auto old = std::make_shared<RecordingWriter>(journal, "old:");
  auto p = NewPrinter("p", old);
  p->EnableDirectOutput().Hijack(ComposeText);
  Pty pty;
  p->AddOutput({pty.Output()});
  EXPECT_TRUE(p->IsTerminal);  // terminals only leave it as it was
  p->AddOutput({std::make_shared<RecordingWriter>(journal, "a:"), std::make_shared<RecordingWriter>(journal, "b:")});
  EXPECT_FALSE(p->IsTerminal);
  p->Print(Value(std::string("x")));
  EXPECT_EQ(journal->entries, (Writes{"a:x", "b:x", "old:x"}));
}

// Println of "abc" sends four bytes in two writes but reports 3, so callers must not take n as the
// number of bytes that reached the output.
TEST(Print, LineFeedComesInASecondWriteAndIsNotCounted) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  p->EnableDirectOutput().Hijack(ComposeText);
  IoResult r = p->Println(Value(std::string("abc")));
  EXPECT_EQ(r.n, 3);
  EXPECT_TRUE(r.err.Ok());
  r = p->Print(Value(std::string("de")));
  EXPECT_EQ(r.n, 2);
  EXPECT_EQ(out->Writes(), (Writes{"abc", "\n", "de"}));
}

// After Fail() the writer returns "disk full" and records nothing; the printer hands that message
// on without adding to it.
TEST(Print, FailedWriteSkipsTheLineFeedAndReportsTheError) {
  auto out = std::make_shared<RecordingWriter>();
  out->Fail();
  auto p = NewPrinter("p", out);
  p->EnableDirectOutput().Hijack(ComposeText);
  IoResult r = p->Println(Value(std::string("abc")));
  EXPECT_EQ(r.err.Message(), "disk full");
  EXPECT_TRUE(out->Writes().empty());
}

// A print without bytes does not even produce its line feed. It makes no difference whether there
// is no hijacker at all or one that stores nothing.
TEST(Print, NothingToProduceIsSkipped) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  p->EnableDirectOutput();
  EXPECT_TRUE(p->Println(Value(1)).err.Is(ErrSkipped));
  p->Hijack([](Ctx& ctx) { ctx.Next(); });  // a hijacker that stores nothing
  EXPECT_TRUE(p->Println(Value(1)).err.Is(ErrSkipped));
  EXPECT_TRUE(out->Writes().empty());
}

TEST(Hijack, SecondRunsOnlyAfterNextAndCancelStopsThePrint) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  p->EnableDirectOutput();
  std::string mode;
  int secondRuns = 0;
  // The hijacker captures mode by reference, so changing mode between prints steers the same
  // registered function through its three paths.
  p->Hijack([&](Ctx& ctx) {
    // Next only permits the following hijacker and does not run it on the spot: "first" is stored
    // after this call, yet the second hijacker already finds it and its own "second" is what gets
    // written.
    if (mode == "next") ctx.Next();
    if (mode == "cancel") ctx.Cancel();
    ctx.Store("first", {});
  });
  p->Hijack([&](Ctx& ctx) {
    ++secondRuns;
    EXPECT_EQ(ctx.MarshalValue().bytes, "first");  // sees what the first one stored
    ctx.Store("second", {});
  });

  mode = "stop";
  // "stop" matches neither branch, so the chain ends after the first hijacker and n is the length
  // of "first".
  EXPECT_EQ(p->Print(Value(0)).n, 5);
  EXPECT_EQ(secondRuns, 0);
  mode = "next";
  EXPECT_EQ(p->Print(Value(0)).n, 6);
  EXPECT_EQ(secondRuns, 1);
  mode = "cancel";
  // The first hijacker still stores bytes after Cancel, but the cancellation wins and neither text
  // nor line feed is written.
  EXPECT_TRUE(p->Println(Value(0)).err.Is(ErrCanceled));
  EXPECT_EQ(out->Writes(), (Writes{"first", "second"}));
}

// The count is 7, the length of "partial", although nothing reaches the output. On a stored error,
// n tells what was composed and not what was written.
TEST(Hijack, StoredErrorFailsThePrint) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  p->EnableDirectOutput().Hijack([](Ctx& ctx) { ctx.Store("partial", Error("bad value")); });
  IoResult r = p->Println(Value(0));
  EXPECT_EQ(r.err.Message(), "bad value");
  EXPECT_EQ(r.n, 7);
  EXPECT_TRUE(out->Writes().empty());
}

// Marshals one kind of value and is not responsible for the others.
template <class T>
MarshalerFunc Only(std::string prefix, int* calls) {
  // The counter goes up before the type is checked, so it also counts the times the marshaler was
  // asked and declined.
  return [prefix, calls](const Value& v) -> MarshalResult {
    ++*calls;
    if (const T* t = std::any_cast<T>(&v)) {
      // The branch must be chosen at compile time, because std::to_string does not accept a
      // std::string and the unused branch would not compile.
      if constexpr (std::is_same_v<T, int>)
        return {prefix + std::to_string(*t), {}};
      else
        return {prefix + *t, {}};
    }
    return {{}, ErrMarshalNotResponsible};
  };
}

// The value 7 stops at the first marshaler. "x" is asked of both, which brings ints to 2 and texts
// to 1. For 1.5 both decline, so the refusal itself becomes the print's error and no line feed
// follows.
TEST(MarshalFunc, NextIsAskedOnlyWhenTheFirstIsNotResponsible) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  int ints = 0, texts = 0;
  p->EnableDirectOutput().MarshalFunc(Only<int>("int:", &ints)).MarshalFunc(Only<std::string>("text:", &texts));
  p->Println(Value(7));
  EXPECT_EQ(ints, 1);
  EXPECT_EQ(texts, 0);
  p->Println(Value(std::string("x")));
  EXPECT_EQ(ints, 2);
  EXPECT_EQ(texts, 1);
  EXPECT_TRUE(p->Println(Value(1.5)).err.Is(ErrMarshalNotResponsible));
  EXPECT_EQ(out->Writes(), (Writes{"int:7", "\n", "text:x", "\n"}));
}

// The last marshaler's answer decides: it returns neither bytes nor an error, so the print is
// skipped and the first one's refusal is not reported.
TEST(MarshalFunc, ChainWithoutBytesOrErrorIsSkipped) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  p->EnableDirectOutput()
      .MarshalFunc([](const Value&) {
        return MarshalResult{{}, ErrMarshalNotResponsible};
      })
      .MarshalFunc([](const Value&) { return MarshalResult{}; });
  EXPECT_TRUE(p->Println(Value(1)).err.Is(ErrSkipped));
  EXPECT_TRUE(out->Writes().empty());
}

// Bytes stored by a hijacker settle the print, so the marshaler is not even asked and calls stays
// 0.
TEST(MarshalFunc, HijackerBytesComeBeforeMarshalers) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  int calls = 0;
  p->EnableDirectOutput().Hijack(ComposeText).MarshalFunc(Only<std::string>("m:", &calls));
  p->Print(Value(std::string("h")));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out->Writes(), (Writes{"h"}));
}

struct SelfMarshaled final : Marshaled {
  MarshalResult Marshal() const override { return {"self", {}}; }
};
// Receives the printed value itself as its argument; "own" shows that this value is the one
// holding the marshaler.
struct OwnMarshaler final : Marshaler {
  MarshalResult Marshal(const Value& v) override {
    return {std::any_cast<std::shared_ptr<Marshaler>>(&v) != nullptr ? "own" : "?", {}};
  }
};

TEST(Print, ValuesThatMarshalThemselves) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  p->EnableDirectOutput();
  // The pointer is converted to the base type first, because std::any matches the exact stored
  // type and a shared_ptr to SelfMarshaled would not be recognized as a Marshaled.
  p->Print(Value(std::shared_ptr<Marshaled>(std::make_shared<SelfMarshaled>())));
  p->Print(Value(std::shared_ptr<Marshaler>(std::make_shared<OwnMarshaler>())));
  EXPECT_EQ(out->Writes(), (Writes{"self", "own"}));
}

// Handlers also hear of prints that wrote nothing: the skipped int reports -1 bytes written and
// empty contents. The line feed is left out of both the count and the contents of "abc".
TEST(Handle, HandlersSeeEveryPrintInOrder) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  std::vector<std::string> seen;
  p->EnableDirectOutput().Hijack(ComposeText);
  p->Handle([&](const PrintResult& r) { seen.push_back("1:" + std::to_string(r.Written) + ":" + r.Contents); });
  p->Handle([&](const PrintResult& r) { seen.push_back(std::string("2:") + (r.IsOK() ? "ok" : r.Error.Message())); });
  p->Println(Value(std::string("abc")));
  p->Println(Value(1));
  EXPECT_EQ(seen, (Writes{"1:3:abc", "2:ok", "1:-1:", "2:skipped"}));
}

// Without direct output, "early " waits in the buffer until the next print flushes it: 6 bytes, 3
// for "abc" and 1 for the line feed make n 10, in a single write. The buffer is empty afterwards,
// so Read reports the end of input.
TEST(Buffered, PrintsGoThroughTheBufferWithBytesWrittenBefore) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  p->Hijack(ComposeText);
  p->Write("early ");
  IoResult r = p->Println(Value(std::string("abc")));
  EXPECT_EQ(r.n, 10);  // the flushed bytes
  EXPECT_EQ(out->Writes(), (Writes{"early abc\n"}));
  char buf[8];
  EXPECT_TRUE(p->Read(buf, sizeof buf).err.Is(ErrEOF));
  EXPECT_TRUE(p->Close().Ok());
  EXPECT_TRUE(p->Println(Value(1)).err.Is(ErrSkipped));
}

// Each Println makes two writes, so a print that slipped in between would put two texts next to
// each other. Checking for strict pairs of text and line feed detects that.
TEST(Print, ConcurrentPrintsNeverInterleave) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  p->EnableDirectOutput().Hijack(ComposeText);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by copy, since the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) p->Println(Value("line " + std::to_string(t)));
    });
  }
  for (auto& t : threads) t.join();
  Writes w = out->Writes();
  // Has to stop the test on a mismatch, because the loop below reads w[i + 1] and relies on an
  // even number of entries.
  ASSERT_EQ(w.size(), 2u * kThreads * kLines);
  for (size_t i = 0; i < w.size(); i += 2) {
    EXPECT_EQ(w[i].rfind("line ", 0), 0u);
    EXPECT_EQ(w[i + 1], "\n");
  }
}

// Each result ends with the reset code, so the colour does not carry over to text printed after
// it.
TEST(Color, FunctionsWrapTextInTheirCode) {
  EXPECT_EQ(Red("t"), "\x1b[31mt\x1b[0m");
  EXPECT_EQ(Yellow("t"), "\x1b[33mt\x1b[0m");
  EXPECT_EQ(Purple("t"), "\x1b[35mt\x1b[0m");
  EXPECT_EQ(LightGreen("[INFO]"), "\x1b[36m[INFO]\x1b[0m");
  EXPECT_EQ(RedBackground("t"), "\x1b[41mt\x1b[0m");
}

// The discarded data is reported as fully written, so a caller that compares counts does not see a
// short write.
TEST(NopOutput, AcceptsEverything) {
  auto nop = NopOutput();
  IoResult r = nop->Write("12345");
  EXPECT_EQ(r.n, 5);
  EXPECT_TRUE(r.err.Ok());
  EXPECT_TRUE(nop->IsNop());
}

}  // namespace
}  // namespace corvane::pio
