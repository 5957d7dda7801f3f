/*
 * Checks scanning, where a background task reads lines from a reader and prints each one until the
 * input ends, a line is too long or the scan is cancelled. Scan returns a CancelFunc: calling it
 * asks the task to stop, and Wait blocks until the task has ended. Tests call Wait before they
 * look at the output, since the writes come from that task.
 */
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "pio/printer.h"
#include "pio/recording_writer.h"
#include "pio/registry.h"

namespace corvane::pio {
namespace {

using testing::RecordingWriter;
using Writes = std::vector<std::string>;

// Marshals byte strings as themselves.
MarshalResult Bytes(const Value& v) {
  if (const auto* s = std::any_cast<std::string>(&v)) return {*s, {}};
  return {{}, ErrMarshalNotResponsible};
}

// A reader over a fixed text, handed out in small pieces.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  IoResult Read(char* buffer, size_t size) override {
    // The end is reported by a separate read with no bytes, so the last piece of text always
    // arrives without an error.
    if (at_ == text_.size()) return {0, ErrEOF};
    // Pieces of at most three bytes make lines span several reads: "one\r\ntwo\n" arrives as
    // "one", "\r\nt", "wo\n".
    size_t n = std::min({size, text_.size() - at_, size_t{3}});
    text_.copy(buffer, n, at_);
    at_ += n;
    return {static_cast<int64_t>(n), {}};
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// A writer that lets a test wait for a number of writes.
class WaitingWriter final : public Writer {
 public:
  IoResult Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    cv_.notify_all();
    return {static_cast<int64_t>(data.size()), {}};
  }
  Writes WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writes_.size() >= count; });
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Writes writes_;
};

// With the flag set, the line feed is part of the same write as the text, unlike the two writes of
// a direct Println. The carriage return is dropped, an empty line still prints its line feed, and
// "last" is printed although no line feed ends it in the input.
TEST(Scan, PrintsEachLineUntilTheEndOfInput) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  p->EnableDirectOutput().MarshalFunc(Bytes);
  CancelFunc cancel = p->Scan(std::make_shared<TextReader>("one\r\ntwo\n\nlast"), true);
  cancel.Wait();
  EXPECT_EQ(out->Writes(), (Writes{"one\n", "two\n", "\n", "last\n"}));
}

TEST(Scan, WithoutNewLineAndStopsAtALongLine) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  p->EnableDirectOutput().MarshalFunc(Bytes);
  // The longest line that passes: kMaxScanLine - 1 characters plus the line feed. One character
  // more ends the scan, so "after" is not printed either.
  std::string fits(kMaxScanLine - 1, 'a');
  p->Scan(std::make_shared<TextReader>("a\n" + fits + "\n" + std::string(kMaxScanLine, 'b') + "\nafter\n"), false)
      .Wait();
  EXPECT_EQ(out->Writes(), (Writes{"a", fits}));
}

// Gives its lines one read at a time; from the second read on, each read first reports that
// it started and then waits until the test releases it.
class GateReader final : public Reader {
 public:
  explicit GateReader(Writes lines) : lines_(std::move(lines)) {}
  IoResult Read(char* buffer, size_t size) override {
    std::unique_lock lock(mu_);
    if (reads_ > 0) {
      waiting_ = true;
      cv_.notify_all();
      // Compares counts and not a flag, so a release that comes before the read is not lost. With
      // one line handed out, one release is needed; with two, two.
      cv_.wait(lock, [&] { return released_ >= reads_; });
      waiting_ = false;
    }
    // reads_ stays unchanged at the end, so further reads find their release already given and
    // report the end again without waiting.
    if (reads_ >= lines_.size()) return {0, ErrEOF};
    // Copies no more than size characters and then moves on, so each line has to fit into the
    // caller's buffer.
    size_t n = lines_[reads_].copy(buffer, size);
    ++reads_;
    return {static_cast<int64_t>(n), {}};
  }
  void WaitUntilReading() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Writes lines_;
  size_t reads_ = 0, released_ = 0;
  bool waiting_ = false;
};

// A line that was already being read when the scan was cancelled is not lost: it is left in the
// printer's buffer, without its line feed, and can be fetched with Read.
TEST(Scan, LineReadWhileCancellingGoesToTheBuffer) {
  auto out = std::make_shared<RecordingWriter>();
  auto p = NewPrinter("p", out);
  p->EnableDirectOutput().MarshalFunc(Bytes);
  auto reader = std::make_shared<GateReader>(Writes{"first\n", "second\n", "third\n"});
  CancelFunc cancel = p->Scan(reader, true);
  reader->WaitUntilReading();  // "first" is printed and the task waits for more
  // Cancel must come before Release; the other way round, the task could print "second" before it
  // notices the cancellation.
  cancel();
  reader->Release();
  // Returns only if the task asks for no third line, since a further read would wait for a release
  // that does not come.
  cancel.Wait();
  EXPECT_EQ(out->Writes(), (Writes{"first\n"}));
  char buf[16];
  IoResult r = p->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, r.n > 0 ? r.n : 0), "second");
}

TEST(Scan, RegistryScansOnEveryPrinter) {
  Registry r;
  auto out = std::make_shared<RecordingWriter>();
  r.Register("a", out)->EnableDirectOutput().MarshalFunc(Bytes);
  r.Scan(std::make_shared<TextReader>("x\ny\n"), true).Wait();
  EXPECT_EQ(out->Writes(), (Writes{"x\n", "y\n"}));
  // Without printers there is nothing to scan, but the returned function must still be callable
  // and its Wait must return.
  Registry empty;
  CancelFunc none = empty.Scan(std::make_shared<TextReader>("z\n"), true);
  none();
  none.Wait();
}

}  // namespace
}  // namespace corvane::pio
