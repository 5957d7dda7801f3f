/*
 * Checks how a registry passes one value on to its printers. They are visited by descending
 * priority, with the order fixed at the first print, and the walk ends after an unchained printer
 * that wrote something. The printers share one journal, and each entry carries the printer's name,
 * so the visiting order can be read from it.
 */
#include "pio/registry.h"

#include <gtest/gtest.h>

#include "pio/recording_writer.h"

namespace corvane::pio {
namespace {

using testing::Journal;
using testing::RecordingWriter;
using Writes = std::vector<std::string>;

void ComposeText(Ctx& ctx) {
  if (const auto* s = std::any_cast<std::string>(ctx.value)) ctx.Store(*s, {});
  // Hijackers that a test adds after this one run only because of this call; the cancelling and
  // failing ones below depend on it.
  ctx.Next();
}

// A registered printer that composes texts and records into journal under its name.
std::shared_ptr<Printer> Add(Registry& r, const std::string& name, int priority,
                             const std::shared_ptr<Journal>& journal, bool chained = true) {
  auto p = r.Register(name, std::make_shared<RecordingWriter>(journal, name + ":"));
  p->EnableDirectOutput().Hijack(ComposeText).Priority(priority);
  p->Chained = chained;
  return p;
}

// The first print sorts to five, three, one. The printer added later has the highest priority but
// stays at the end, since the second print does not sort again.
TEST(Registry, PrintsByPrioritySortedOnceOnly) {
  auto journal = std::make_shared<Journal>();
  Registry r;
  Add(r, "one", 1, journal);
  Add(r, "five", 5, journal);
  Add(r, "three", 3, journal);
  r.Print(Value(std::string("x")));
  Add(r, "nine", 9, journal);  // registered after the first print: visited last
  r.Print(Value(std::string("y")));
  EXPECT_EQ(journal->entries, (Writes{"five:x", "three:x", "one:x", "five:y", "three:y", "one:y", "nine:y"}));
}

// Being unchained is not enough to end the walk: "silent" cancels, so "stops" is still visited.
// That one writes, which keeps "never" from being reached. The cancelled print leaves no error in
// the result.
TEST(Registry, UnchainedPrinterThatWritesEndsTheWalk) {
  auto journal = std::make_shared<Journal>();
  Registry r;
  Add(r, "silent", 3, journal, false)->Hijack([](Ctx& ctx) { ctx.Cancel(); });  // writes nothing
  Add(r, "stops", 2, journal, false);
  Add(r, "never", 1, journal);
  IoResult res = r.Println(Value(std::string("abc")));
  EXPECT_EQ(res.n, 3);
  EXPECT_TRUE(res.err.Ok());
  EXPECT_EQ(journal->entries, (Writes{"stops:abc", "stops:\n"}));
}

// The added hijackers replace the stored "x" with an error. Messages are joined by a line break in
// visiting order, and an empty registry counts as success with 0 bytes.
TEST(Registry, ErrorsOfAllPrintersAreCombined) {
  auto journal = std::make_shared<Journal>();
  Registry r;
  Add(r, "a", 2, journal)->Hijack([](Ctx& ctx) { ctx.Store({}, Error("first")); });
  Add(r, "b", 1, journal)->Hijack([](Ctx& ctx) { ctx.Store({}, Error("second")); });
  EXPECT_EQ(r.Print(Value(std::string("x"))).err.Message(), "first\nsecond");
  Registry empty;
  IoResult none = empty.Print(Value(1));
  EXPECT_EQ(none.n, 0);
  EXPECT_TRUE(none.err.Ok());
}

// Equal priorities leave the printers in registration order, so the replaced "a" now comes after
// "b". Removing an unknown name does nothing.
TEST(Registry, RegisteringANameAgainReplacesAndMovesToTheEnd) {
  auto journal = std::make_shared<Journal>();
  Registry r;
  auto first = Add(r, "a", 0, journal);
  Add(r, "b", 0, journal);
  auto second = Add(r, "a", 0, journal);
  EXPECT_EQ(r.Get("a"), second);
  EXPECT_EQ(r.Get("missing"), nullptr);
  r.Print(Value(std::string("x")));
  EXPECT_EQ(journal->entries, (Writes{"b:x", "a:x"}));
  r.Remove("a").Remove("missing");
  EXPECT_EQ(r.Get("a"), nullptr);
  EXPECT_NE(r.Get("b"), nullptr);
}

TEST(Registry, DefaultStartsEmpty) { EXPECT_EQ(Default().Get("printer_1"), nullptr); }

}  // namespace
}  // namespace corvane::pio
