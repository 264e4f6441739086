/*
 * Turns JSON values, records and times into fixed wire text and reads them back. Output from the
 * value writers and the record writer passes through the same quoting and number formatting, so
 * equal data gives equal bytes. Input is checked for nesting depth and repaired to valid UTF-8
 * before it is parsed; the field readers then look up a key and convert its value, reporting
 * mismatches as errors. Times go through day-count arithmetic on whole seconds, with the
 * nanoseconds carried separately. Payload re-encoding joins both halves: parse, turn numbers into
 * doubles, write again.
 */
#include "infrastructure/base/json_wire.h"

#include "infrastructure/base/utf8.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

namespace talvex::infrastructure::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";


// Takes three bytes as one 24-bit number and emits four 6-bit digits: "Man" gives "TWFu". One or
// two bytes left over are padded with '=' to four characters: "M" gives "TQ==".
void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for fewer than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

template <class T>
void AppendInteger(std::string& out, T v) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room and its error code need not be checked.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Serves both the sorted and the insertion-ordered type. It calls itself once per nesting level
// and has no limit of its own; ReencodePayload checks the depth before it comes here.
template <class J>
void WriteValue(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      AppendInteger(out, v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      AppendInteger(out, v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += FormatDouble(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      out += '"';
      AppendBase64(out, v.get_binary());
      out += '"';
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        WriteValue(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // The object's own order: sorted (std::map, byte-wise) for json, insertion order for
      // ordered_json.
      for (const auto& [key, value] : v.template get_ref<const typename J::object_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, key);
        out += ':';
        WriteValue(out, value);
      }
      out += '}';
      return;
    }
  }
}

template <class J>
bool IsEmptyValue(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return true;
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      // The library's empty() is false for every string value, even "", hence the separate string
      // test. Numbers and booleans take the default branch, so a JSON 0 or false is still written.
      return v.empty() || (v.is_string() && v.template get_ref<const std::string&>().empty());
    default:
      return false;
  }
}

// Folds A-Z alone and independently of the locale; bytes from 0x80 up must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// type_name() is "number" for integers and fractions alike, so 2.5 read into an int32 is reported
// as "cannot unmarshal number ... of type int32".
tl::unexpected<Error> TypeError(const Json& value, std::string_view key, std::string_view type) {
  return Fail("json: cannot unmarshal " + std::string(value.type_name()) + " into field \"" + std::string(key) +
              "\" of type " + std::string(type));
}

// An integral value of a JSON number within [lo, hi], or nothing.
bool IntegralIn(const Json& v, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
  // is_number_integer() is also true for unsigned values, so those are excluded here and compared
  // as uint64 below; otherwise a value above the int64 maximum would be misread as negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto x = v.get<std::int64_t>();
    if (x < lo || x > hi) return false;
    *out = x;
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto x = v.get<std::uint64_t>();
    // hi must not be negative for this cast to hold. lo is not tested, since both callers pass a
    // negative one and an unsigned value cannot lie below it.
    if (x > static_cast<std::uint64_t>(hi)) return false;
    *out = static_cast<std::int64_t>(x);
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // hi + 1.0 is 2^31 or 2^63, exactly representable; everything below it converts exactly.
    if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(lo) ||
        d >= static_cast<double>(hi) + 1.0)
      return false;
    *out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian; H. Hinnant's algorithms).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of a year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days, after which the calendar repeats. The -399 makes the
  // division round down for negative years, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: for May, mp is 2
  // and the result 61, that is 31 + 30.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01. For that date era is 4, yoe
  // 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Undoes DaysFromCivil step by step. For z = 0 it finds era 4, doe 135080, yoe 369, doy 306 and mp
// 10, hence January 1; the year is 369 + 1600, plus 1 because the month is at most 2: 1970.
void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365; without these corrections the last days
  // of a long stretch would slip into the following year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; ParseTime checks the month before calling.
unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Whether the arrays and objects of a JSON text nest deeper than limit, counted on the text itself
// (brackets inside strings do not count), so that nothing recursive ever sees such a text.
bool TextDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // Stray closing brackets must not push the count below zero, or a text starting with them
        // could hide that much real nesting. Mismatched brackets are left for the parser to
        // reject.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string DepthError() { return "invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels"; }

constexpr std::int64_t kZeroTimeUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

void Append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Writing

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // start is the first byte not yet copied. Bytes that need no escape only move i on, and flush
  // copies the whole run at once; every branch that writes a replacement must set start past the
  // bytes it replaced.
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(s.substr(start, i - start)); };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool safe = b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
      if (safe) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
      }
      ++i;
      start = i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t n = Utf8SequenceAt(s, i, &rune);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      // Moves on by a single byte, so the next byte is examined afresh and may start a valid
      // sequence.
      ++i;
      start = i;
      continue;
    }
    // Both are legal inside JSON strings but were line terminators in older JavaScript, where they
    // would break a string literal.
    if (rune == 0x2028 || rune == 0x2029) {
      flush(i);
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

std::string FormatDouble(double value) {
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  // No precision is given, which is what makes to_chars choose the shortest digits that read back
  // to the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const double a = std::fabs(value);
  // Zero is kept out of the exponent form, which its size alone would select; it is laid out below
  // as "0", or "-0" for negative zero.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" -> "1e-7" (the exponent keeps at least one digit, positive exponents two).
    const std::size_t n = sci.size();
    // to_chars writes at least two exponent digits. In "1e-07" the 'e' is fourth from the end and
    // the 0 second from the end, so that 0 goes; "1e-10" does not match and stays.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  // Lay the shortest digits out without exponent.
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    // 0.00015 is "1.5e-04": digits "15", point -3, so three zeros follow "0." and then the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // 1e20 has the one digit "1" and point 21, so twenty zeros are added.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    // 123.25 is "1.2325e+02": digits "12325", point 3, split into "123" and "25".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

std::string Write(const Json& value) {
  std::string out;
  WriteValue(out, value);
  return out;
}

std::string Write(const OrderedJson& value) {
  std::string out;
  WriteValue(out, value);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Times

Zone Zone::Local() { return Zone(Kind::kLocal, 0); }
Zone Zone::UTC() { return Zone(Kind::kFixed, 0); }
Zone Zone::Fixed(int offset_seconds) { return Zone(Kind::kFixed, offset_seconds); }

int Zone::OffsetAt(TimePoint t) const {
  if (kind_ == Kind::kFixed) return offset_;
  // Rounds down, so an instant before 1970 with a fraction belongs to the second it lies in and
  // not to the one after it.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // When the system cannot convert the instant, the time is treated as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatTime(TimePoint t, const Zone& zone) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  const auto since = t.time_since_epoch();
  // Rounding down keeps the fraction from being negative: half a second before 1970 is second -1
  // plus 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const int offset = zone.OffsetAt(t);
  const std::int64_t local = secs.count() + offset;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  // Integer division truncates toward zero. A local value of -1 gives day 0 and remainder -1,
  // corrected to day -1 and 86399, which is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);

  std::string out;
  out.reserve(40);
  char ybuf[24];
  auto yres = std::to_chars(ybuf, ybuf + sizeof ybuf, year);
  const std::size_t ylen = static_cast<std::size_t>(yres.ptr - ybuf);
  // Pads to the four year digits that ParseTime requires.
  if (year >= 0 && ylen < 4) out.append(4 - ylen, '0');
  out.append(ybuf, yres.ptr);
  out += '-';
  Append2(out, month);
  out += '-';
  Append2(out, day);
  out += 'T';
  Append2(out, static_cast<unsigned>(rem / 3600));
  out += ':';
  Append2(out, static_cast<unsigned>(rem / 60 % 60));
  out += ':';
  Append2(out, static_cast<unsigned>(rem % 60));
  if (nanos != 0) {
    // Filled from the right so that leading zeros survive: 5000000 ns gives "005000000" and then
    // "005". The trimming loop ends because nanos is not zero.
    std::string frac(9, '0');
    auto v = nanos;
    for (int i = 8; i >= 0; --i) {
      frac[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    int o = offset;
    // The sign is split off before dividing, so hours and minutes are both positive: -19800 gives
    // "-05:30".
    out += o < 0 ? '-' : '+';
    if (o < 0) o = -o;
    Append2(out, static_cast<unsigned>(o / 3600));
    out += ':';
    Append2(out, static_cast<unsigned>(o / 60 % 60));
  }
  return out;
}

Result<TimePoint> ParseTime(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail("parsing time \"" + std::string(text) + "\": " + std::string(why));
  };
  // Reads exactly n decimal digits at a position, failing past the end of the text and on signs or
  // spaces; out is set on success only.
  auto digits = [&](std::size_t at, std::size_t n, int* out) {
    if (at + n > text.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test must stay ahead of the direct text[...] accesses, which rely on at least 19
  // characters.
  if (!digits(0, 4, &year) || text.size() < 19 || text[4] != '-' || !digits(5, 2, &month) || text[7] != '-' ||
      !digits(8, 2, &day) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2, &hour) || text[13] != ':' ||
      !digits(14, 2, &minute) || text[16] != ':' || !digits(17, 2, &second))
    return bad("not in RFC 3339 form");
  if (month < 1 || month > 12) return bad("month out of range");
  // Relies on the month check above, since DaysInMonth uses the month as an index.
  if (day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month)))
    return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  // A leap second, written as :60, is therefore rejected.
  if (second > 59) return bad("second out of range");

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit counts 100000000 ns, so ".5" is 500000000. After the ninth digit scale has
      // reached 0, and further digits are consumed without being added.
      if (scale > 0) {
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad("empty fraction");
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool neg = text[pos] == '-';
    int oh, om;
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, &om))
      return bad("bad zone offset");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone");
  }
  if (pos != text.size()) return bad("extra text after the time");

  // The text holds local time, so the offset is subtracted to reach UTC: 10:20:30+08:00 is
  // 02:20:30Z.
  const std::int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second - offset;
  // Must precede the range check, which year 1 would fail. It compares instants, so
  // 0001-01-01T08:00:00+08:00 also gives kZeroTime.
  if (secs == kZeroTimeUnixSeconds && nanos == 0) return kZeroTime;
  // Keep clear of the ends of the nanosecond range (and of kZeroTime itself).
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  // Tested while still in seconds, because the sum below is formed in 64-bit nanoseconds and would
  // overflow for distant years.
  if (secs <= -kLimit || secs >= kLimit) return bad("time out of range");
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::nanoseconds(nanos)));
}

// ---------------------------------------------------------------------------------------------------
// ObjectWriter

void ObjectWriter::Key(std::string_view key) {
  if (!first_) text_ += ',';
  first_ = false;
  AppendQuoted(text_, key);
  text_ += ':';
}

ObjectWriter& ObjectWriter::Field(std::string_view key, std::string_view value) {
  Key(key);
  AppendQuoted(text_, value);
  return *this;
}

ObjectWriter& ObjectWriter::Field(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::FieldInt(std::string_view key, std::int64_t value) {
  Key(key);
  AppendInteger(text_, value);
  return *this;
}

ObjectWriter& ObjectWriter::FieldUint(std::string_view key, std::uint64_t value) {
  Key(key);
  AppendInteger(text_, value);
  return *this;
}

ObjectWriter& ObjectWriter::Field(std::string_view key, double value) {
  Key(key);
  text_ += FormatDouble(value);
  return *this;
}

ObjectWriter& ObjectWriter::Field(std::string_view key, const std::vector<std::string>& value) {
  Key(key);
  text_ += '[';
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i != 0) text_ += ',';
    AppendQuoted(text_, value[i]);
  }
  text_ += ']';
  return *this;
}

ObjectWriter& ObjectWriter::Field(std::string_view key, TimePoint value, const Zone& zone) {
  Key(key);
  AppendQuoted(text_, FormatTime(value, zone));
  return *this;
}

ObjectWriter& ObjectWriter::Field(std::string_view key, const Json& value) {
  Key(key);
  WriteValue(text_, value);
  return *this;
}

ObjectWriter& ObjectWriter::Field(std::string_view key, const OrderedJson& value) {
  Key(key);
  WriteValue(text_, value);
  return *this;
}

// The text goes in unchecked and unescaped, so it must be one complete JSON value; an empty text
// would leave the key without a value.
ObjectWriter& ObjectWriter::FieldRaw(std::string_view key, std::string_view json_text) {
  Key(key);
  text_ += json_text;
  return *this;
}

ObjectWriter& ObjectWriter::FieldOmitEmpty(std::string_view key, std::string_view value) {
  return value.empty() ? *this : Field(key, value);
}

ObjectWriter& ObjectWriter::FieldOmitEmpty(std::string_view key, const Json& value) {
  return IsEmptyValue(value) ? *this : Field(key, value);
}

ObjectWriter& ObjectWriter::FieldOmitEmpty(std::string_view key, const OrderedJson& value) {
  return IsEmptyValue(value) ? *this : Field(key, value);
}

// Supplies the brace that closes the one opened by the constructor; with no fields added the
// result is "{}". The text is moved out, hence the call on an rvalue.
std::string ObjectWriter::Finish() && {
  text_ += '}';
  return std::move(text_);
}

// ---------------------------------------------------------------------------------------------------
// Reading

Result<Json> Parse(std::string_view text) {
  if (TextDeeperThan(text, kMaxDepth)) return Fail(DepthError());
  try {
    // Valid text is parsed in place; a repaired copy is made only when some bytes are not valid
    // UTF-8.
    if (IsValidUtf8(text)) return Json::parse(text.begin(), text.end());
    const std::string clean = ToValidUtf8(text);
    return Json::parse(clean);
  } catch (const Json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

// The pointer refers into object, so it holds only while object lives and that member is not
// removed. The exact lookup comes first, so with both "ID" and "id" present each is found under
// its own spelling.
const Json* FindKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Json::object_t&>();
  if (auto it = members.find(key); it != members.end()) return &it->second;
  for (const auto& [name, value] : members)
    if (AsciiEqualFold(name, key)) return &value;
  return nullptr;
}

Status ReadField(const Json& object, std::string_view key, std::string& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, key, "string");
  out = v->get_ref<const std::string&>();
  return {};
}

Status ReadField(const Json& object, std::string_view key, bool& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

Status ReadField(const Json& object, std::string_view key, std::int32_t& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  // Left unset on purpose: IntegralIn fills it whenever it returns true, and it is not read
  // otherwise.
  std::int64_t x;
  if (!IntegralIn(*v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), &x))
    return TypeError(*v, key, "int32");
  out = static_cast<std::int32_t>(x);
  return {};
}

Status ReadField(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  std::int64_t x;
  if (!IntegralIn(*v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), &x))
    return TypeError(*v, key, "int64");
  out = x;
  return {};
}

Status ReadField(const Json& object, std::string_view key, double& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  // Integers are accepted too; one beyond 2^53 may be rounded to the nearest double.
  if (!v->is_number()) return TypeError(*v, key, "float64");
  out = v->get<double>();
  return {};
}

Status ReadField(const Json& object, std::string_view key, std::vector<std::string>& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return TypeError(*v, key, "[]string");
  // Collected separately so that a wrong element late in the array leaves out as it was.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      // A null element becomes an empty string, keeping the positions of the others: ["a",null]
      // gives "a" and "".
      items.emplace_back();
    } else if (e.is_string()) {
      items.push_back(e.get_ref<const std::string&>());
    } else {
      return TypeError(e, key, "string");
    }
  }
  out = std::move(items);
  return {};
}

Status ReadField(const Json& object, std::string_view key, TimePoint& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, key, "time");
  auto t = ParseTime(v->get_ref<const std::string&>());
  // The parse error stays as the cause, and the wrapper names the field it came from.
  if (!t) return Fail(t.error().Wrap("json: field \"" + std::string(key) + "\""));
  out = *t;
  return {};
}

Status ReadField(const Json& object, std::string_view key, Json& out) {
  const Json* v = FindKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  out = *v;
  return {};
}

// Keeps a pointer to source, which must outlive the reader. A null source leaves ok_object_ false
// without an error, so each Read does nothing and Status reports success.
ObjectReader::ObjectReader(const Json& source) : source_(&source) {
  if (source.is_object()) {
    ok_object_ = true;
  } else if (!source.is_null()) {
    first_ = Fail("json: cannot unmarshal " + std::string(source.type_name()) + " into an object");
  }
}

void ObjectReader::Keep(base::Status st) {
  // first_ holds success until the first failure; later failures are dropped, though the reads
  // themselves go on.
  if (!st && first_) first_ = std::move(st);
}

base::Status ObjectReader::Status() const { return first_; }

// ---------------------------------------------------------------------------------------------------
// Payload re-encoding

Json ThroughDouble(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // This is where precision is lost: 9007199254740993 (2^53 + 1) becomes 9007199254740992.
      return Json(value.get<double>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : value) out.push_back(ThroughDouble(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) out[k] = ThroughDouble(v);
      return out;
    }
    default:
      return value;
  }
}

// Each level passes on limit - 1, and scalars use up none. For "[[1]]" with limit 2 the inner
// array gets 1 and the number 0, so the answer is false; with limit 1 the inner array gets 0 and
// the answer is true.
bool DeeperThan(const Json& value, int limit) {
  if (!value.is_structured()) return false;
  if (limit <= 0) return true;
  for (const auto& e : value) {  // the elements of an array, the member values of an object
    if (DeeperThan(e, limit - 1)) return true;
  }
  return false;
}

Result<std::string> ReencodePayload(const Json& value) {
  // Must come first, because both ThroughDouble and Write recurse once per level.
  if (DeeperThan(value, kMaxDepth)) return Fail(DepthError());
  return Write(ThroughDouble(value));
}

Result<std::string> ReencodePayload(std::string_view json_text) {
  auto v = Parse(json_text);
  if (!v) return Fail(v.error());
  return ReencodePayload(*v);
}

}  // namespace talvex::infrastructure::base::json
