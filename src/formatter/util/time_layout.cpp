/*
 * Renders a time point as text by walking a layout that is itself an example date. Each round
 * splits off the literal text up to the next recognised token, copies it, writes the matching
 * field of the local time and drops both parts from the layout, until no token is left. The layout
 * is scanned afresh on every call; no parsed form is kept. Scanner and renderer meet only in the
 * token kind, so a new kind needs a rule in one and a case in the other.
 */
#include "formatter/util/time_layout.h"

#include <time.h>

#include <cstdint>

namespace corvane::formatter::util {
namespace {

// Kinds of field a layout can ask for; kNone is the scanner's answer when the rest of the layout
// is plain text.
enum class Token {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kNumTZ,       // -0700
  kNumColonTZ,  // -07:00
  kNumShortTZ,  // -07
  kISOTZ,       // Z0700
  kISOColonTZ,  // Z07:00
  kISOShortTZ,  // Z07
  kFrac0,
  kFrac9,
};

// Indexed by tm_mon, which counts from 0. Short names are the first three letters of these, so
// each entry needs at least three.
constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// substr clamps at the end of s, so a pattern longer than the rest compares unequal instead of
// reading past it; i must not exceed s.size().
bool StartsWith(std::string_view s, size_t i, std::string_view p) { return s.substr(i, p.size()) == p; }

// One layout chunk: the literal text before the next token, the token and its length.
struct Chunk {
  size_t literal;  // length of the literal prefix
  Token token;
  size_t length;   // length of the token text
  int digits = 0;  // fraction digits
  // The character that opened the fraction; like digits, it is filled only for the two fraction
  // tokens.
  char separator = '.';
};

// Finds the leftmost token. At one position a longer spelling is tried before a shorter one that
// begins it, or "January" would be read as "Jan" and a literal "uary". Word ends are not tested:
// "Month" gives the token "Mon" and leaves "th" for the next call. Without a match the whole text
// is the literal, with kNone and length 0.
Chunk NextToken(std::string_view l) {
  for (size_t i = 0; i < l.size(); ++i) {
    auto found = [&](Token t, size_t n) { return Chunk{i, t, n}; };
    switch (l[i]) {
      case 'J':
        if (StartsWith(l, i, "January")) return found(Token::kLongMonth, 7);
        if (StartsWith(l, i, "Jan")) return found(Token::kMonth, 3);
        break;
      case 'M':
        if (StartsWith(l, i, "Monday")) return found(Token::kLongWeekDay, 6);
        if (StartsWith(l, i, "Mon")) return found(Token::kWeekDay, 3);
        if (StartsWith(l, i, "MST")) return found(Token::kTZ, 3);
        break;
      case '0':
        // Without this test the first 0 would pass as literal text and the "02" behind it would be
        // taken for the day.
        if (StartsWith(l, i, "002")) return found(Token::kZeroYearDay, 3);
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Token kZero[] = {Token::kZeroMonth,  Token::kZeroDay,    Token::kZeroHour12,
                                            Token::kZeroMinute, Token::kZeroSecond, Token::kYear};
          // The second digit picks the entry: "04" gives index 3, kZeroMinute. The range test
          // above keeps the index within 0 to 5.
          return found(kZero[l[i + 1] - '1'], 2);
        }
        break;
      case '1':
        if (StartsWith(l, i, "15")) return found(Token::kHour, 2);
        return found(Token::kNumMonth, 1);
      case '2':
        if (StartsWith(l, i, "2006")) return found(Token::kLongYear, 4);
        return found(Token::kDay, 1);
      case '_':
        // "_2006" is a literal "_" followed by the year.
        if (StartsWith(l, i, "_2") && !StartsWith(l, i, "_2006")) return found(Token::kUnderDay, 2);
        break;
      case '3':
        return found(Token::kHour12, 1);
      case '4':
        return found(Token::kMinute, 1);
      case '5':
        return found(Token::kSecond, 1);
      case 'P':
        if (StartsWith(l, i, "PM")) return found(Token::kPM, 2);
        break;
      case 'p':
        if (StartsWith(l, i, "pm")) return found(Token::kpm, 2);
        break;
      case '-':
        if (StartsWith(l, i, "-07:00")) return found(Token::kNumColonTZ, 6);
        if (StartsWith(l, i, "-0700")) return found(Token::kNumTZ, 5);
        if (StartsWith(l, i, "-07")) return found(Token::kNumShortTZ, 3);
        break;
      case 'Z':
        if (StartsWith(l, i, "Z07:00")) return found(Token::kISOColonTZ, 6);
        if (StartsWith(l, i, "Z0700")) return found(Token::kISOTZ, 5);
        if (StartsWith(l, i, "Z07")) return found(Token::kISOShortTZ, 3);
        break;
      case '.':
      case ',':
        // A run of 0s or 9s after the separator is a fraction when no digit follows it.
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          size_t j = i + 1;
          while (j < l.size() && l[j] == l[i + 1]) ++j;
          // With ".000" at i, j stops at i + 4, giving length 4 and 3 digits. In ".0001" a 1
          // follows the run, so the dot stays literal and the closing "01" is later found as the
          // month.
          if (j == l.size() || l[j] < '0' || l[j] > '9') {
            Chunk c{i, l[i + 1] == '0' ? Token::kFrac0 : Token::kFrac9, j - i};
            c.digits = static_cast<int>(j - i - 1);
            c.separator = l[i];
            return c;
          }
        }
        break;
    }
  }
  return Chunk{l.size(), Token::kNone, 0};
}

// width is the least number of digits, filled up with zeros; 0 asks for no filling. The sign is
// not counted, so -5 with width 4 becomes "-0005".
void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out.append(digits);
}

// Takes the sign off first so that division and remainder work on a non-negative number: -12600
// seconds are -210 minutes, written as "-", "03" and "30". Seconds within a minute are dropped.
void AppendZone(std::string& out, long offsetSeconds, bool colon, bool minutes) {
  long zone = offsetSeconds / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  if (!minutes) return;
  if (colon) out.push_back(':');
  AppendInt(out, zone % 60, 2);
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout) {
  if (layout.empty()) return {};
  // Whole seconds (rounded down) and the nanoseconds after them, without a conversion that
  // could overflow at the ends of the clock's range.
  const int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = since / 1'000'000'000, nanos = since % 1'000'000'000;
  // Division truncates toward zero, so a time before the epoch can leave a negative remainder. One
  // nanosecond before it gives 0 and -1, corrected here to second -1 and 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);

  std::string out;
  out.reserve(layout.size() + 8);
  while (!layout.empty()) {
    Chunk c = NextToken(layout);
    out.append(layout.substr(0, c.literal));
    if (c.token == Token::kNone) break;
    int year = tm.tm_year + 1900;
    // Hours 0 and 12 both give 12, and 13 gives 1.
    int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    switch (c.token) {
      case Token::kNone:
        break;
      case Token::kLongMonth:
        out.append(kLongMonths[tm.tm_mon]);
        break;
      case Token::kMonth:
        out.append(kLongMonths[tm.tm_mon], 3);
        break;
      case Token::kNumMonth:
        AppendInt(out, tm.tm_mon + 1, 0);
        break;
      case Token::kZeroMonth:
        AppendInt(out, tm.tm_mon + 1, 2);
        break;
      case Token::kLongWeekDay:
        out.append(kLongDays[tm.tm_wday]);
        break;
      case Token::kWeekDay:
        out.append(kLongDays[tm.tm_wday], 3);
        break;
      case Token::kDay:
        AppendInt(out, tm.tm_mday, 0);
        break;
      case Token::kUnderDay:
        if (tm.tm_mday < 10) out.push_back(' ');
        AppendInt(out, tm.tm_mday, 0);
        break;
      case Token::kZeroDay:
        AppendInt(out, tm.tm_mday, 2);
        break;
      case Token::kZeroYearDay:
        // tm_yday counts from 0, so January 1 becomes "001".
        AppendInt(out, tm.tm_yday + 1, 3);
        break;
      case Token::kHour:
        AppendInt(out, tm.tm_hour, 2);
        break;
      case Token::kHour12:
        AppendInt(out, hour12, 0);
        break;
      case Token::kZeroHour12:
        AppendInt(out, hour12, 2);
        break;
      case Token::kMinute:
        AppendInt(out, tm.tm_min, 0);
        break;
      case Token::kZeroMinute:
        AppendInt(out, tm.tm_min, 2);
        break;
      case Token::kSecond:
        AppendInt(out, tm.tm_sec, 0);
        break;
      case Token::kZeroSecond:
        AppendInt(out, tm.tm_sec, 2);
        break;
      case Token::kLongYear:
        AppendInt(out, year, 4);
        break;
      case Token::kYear:
        // Stays within 0 to 99 for negative years too: -5 % 100 is -5, which becomes 95, while
        // 2006 gives 6, written "06".
        AppendInt(out, (year % 100 + 100) % 100, 2);
        break;
      case Token::kPM:
        out.append(tm.tm_hour >= 12 ? "PM" : "AM");
        break;
      case Token::kpm:
        out.append(tm.tm_hour >= 12 ? "pm" : "am");
        break;
      case Token::kTZ:
        if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
          out.append(tm.tm_zone);
        } else {
          AppendZone(out, tm.tm_gmtoff, false, true);
        }
        break;
      case Token::kISOTZ:
      case Token::kISOColonTZ:
      case Token::kISOShortTZ:
        // Tests the offset and not the zone's name, so any zone currently at offset 0 gets "Z".
        if (tm.tm_gmtoff == 0) {
          out.push_back('Z');
          break;
        }
        AppendZone(out, tm.tm_gmtoff, c.token == Token::kISOColonTZ, c.token != Token::kISOShortTZ);
        break;
      case Token::kNumTZ:
      case Token::kNumColonTZ:
      case Token::kNumShortTZ:
        AppendZone(out, tm.tm_gmtoff, c.token == Token::kNumColonTZ, c.token != Token::kNumShortTZ);
        break;
      case Token::kFrac0:
      case Token::kFrac9: {
        std::string digits = std::to_string(nanos);
        // Leading zeros restore the place values: 5000000 nanoseconds become "005000000", of which
        // ".000" keeps "005". The cut does not round, and a request for more than nine digits
        // still gives nine.
        digits.insert(0, 9 - digits.size(), '0');
        digits.resize(std::min<size_t>(c.digits, 9));
        if (c.token == Token::kFrac9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // Leaves the switch before the separator is written, so a zero fraction vanishes
          // together with its dot or comma. With 120 milliseconds, ".999" gives ".12".
          if (digits.empty()) break;
        }
        out.push_back(c.separator);
        out.append(digits);
        break;
      }
    }
    // Every token other than kNone is at least one character long, so the layout shrinks in each
    // round and the loop ends.
    layout.remove_prefix(c.literal + c.length);
  }
  return out;
}

}  // namespace corvane::formatter::util
