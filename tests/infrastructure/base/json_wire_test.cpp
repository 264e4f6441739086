/*
 * Pins the exact text the JSON layer writes and what it accepts when reading: string escapes,
 * numbers, times, key order, typed fields and nesting depth. Many tests are tables of input and
 * expected text, and some send the written text back through the parser to show that both
 * directions agree. The time zone test changes TZ for the whole process. The last test hashes
 * written bytes with the sha256sum command, so a change of a single byte in the output shows
 * there.
 */
#include "infrastructure/base/json_wire.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace talvex::infrastructure::base::json {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(JsonWireTest, QuoteEscapesExactly) {
  const QuoteCase cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"html characters", "<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"DEL and slash pass", "\x7f/", "\"\x7f/\""},
      {"line and paragraph separator", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid multi-byte text", "h\u00e9\u4e2d\U0001F600", "\"h\u00e9\u4e2d\U0001F600\""},
      {"lone invalid byte", "SN-\xff-0042", R"("SN-\ufffd-0042")"},
      {"stray continuation bytes", "\x80\xbf", R"("\ufffd\ufffd")"},
      {"truncated 2-byte at end", "a\xc3", R"("a\ufffd")"},
      {"truncated 3-byte then ASCII", "\xe4\xb8" "A", R"("\ufffd\ufffdA")"},
      {"truncated 4-byte then ASCII", "\xf0\x9f\x98" "A", R"("\ufffd\ufffd\ufffdA")"},
      {"overlong 2-byte slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong 3-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid lead byte", "\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"valid after invalid", "\xff\u00e9", "\"\\ufffd\u00e9\""},
      {"separator bytes cut short", "\xe2\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

TEST(JsonWireTest, FormatDoubleMatchesTheWire) {
  // Plain notation runs from 1e-6 up to below 1e21, and the exponent form starts at 1e-7 and 1e21,
  // with a plus sign for large values and no zero padding. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so the literal itself is already rounded to ...992.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},  // shortest digits, padded with zeros
      {1e21, "1e+21"},
      {-1.2345e25, "-1.2345e+25"},
      {9007199254740993.0, "9007199254740992"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatDouble(v), want) << want;
  // JSON has no way to write NaN, so it comes out as null.
  EXPECT_EQ(FormatDouble(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(JsonWireTest, MapsAreSortedRecordsKeepTheirOrder) {
  Json map;
  // Keys go in out of order. Sorting is by byte value, so B (0x42) comes before a (0x61).
  map["b"] = 1;
  map["a"] = Json::array({true, nullptr, 2.5});
  map["B"] = "<x>";
  map["\xc3\xa9"] = Json::object();  // bytes above 0x7f sort after ASCII
  EXPECT_EQ(Write(map), R"({"B":"\u003cx\u003e","a":[true,null,2.5],"b":1,"é":{}})");

  OrderedJson rec;
  rec["zeta"] = "1";
  // Spelled as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal
  // before the minus sign is applied.
  rec["alpha"] = std::int64_t{-9223372036854775807 - 1};
  rec["mid"] = std::uint64_t{18446744073709551615u};
  rec["nested"] = OrderedJson{{"y", 1}, {"x", 2}};
  EXPECT_EQ(Write(rec),
            R"({"zeta":"1","alpha":-9223372036854775808,"mid":18446744073709551615,"nested":{"y":1,"x":2}})");
}

TEST(JsonWireTest, ObjectWriterKeepsOrderAndOmitsEmpty) {
  Json data = {{"k", 2}, {"a", "&"}};
  // Fields come out in call order, while the keys inside the nested data value are sorted. Field
  // keeps 0 and false; FieldOmitEmpty drops them, along with empty strings, lists, objects and
  // null, but writes n2 because 7 is not empty.
  ObjectWriter w;
  w.Field("s", "x<y")
      .FieldOmitEmpty("empty_s", "")
      .Field("n", 0)
      .FieldOmitEmpty("empty_n", std::int64_t{0})
      .FieldOmitEmpty("n2", 7)
      .Field("b", false)
      .FieldOmitEmpty("empty_b", false)
      .Field("list", std::vector<std::string>{"a", "b"})
      .FieldOmitEmpty("empty_list", std::vector<std::string>{})
      .Field("data", data)
      .FieldOmitEmpty("null_data", Json())
      .FieldOmitEmpty("empty_obj", Json::object())
      .Field("zero", kZeroTime)
      .FieldRaw("raw", "[1]");
  EXPECT_EQ(std::move(w).Finish(),
            R"({"s":"x\u003cy","n":0,"n2":7,"b":false,"list":["a","b"],"data":{"a":"\u0026","k":2},)"
            R"("zero":"0001-01-01T00:00:00Z","raw":[1]})");
  // A writer that was given no fields still yields a complete object.
  EXPECT_EQ(std::move(ObjectWriter()).Finish(), "{}");
}

TimePoint At(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  // The two parts are added before the cast, so a negative second can carry a positive fraction:
  // At(-1, 999999999) is one nanosecond before the epoch.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(unix_seconds) +
                                                                   std::chrono::nanoseconds(nanos)));
}

TEST(JsonWireTest, TimesFormatInRfc3339) {
  const auto t = At(1714530030);  // 2024-05-01T02:20:30Z
  // Fixed offsets are seconds east of UTC: -(3 * 3600 + 30 * 60) is -12600, which moves 02:20:30
  // back to 22:50:30 of the day before. Trailing zeros of the fraction are dropped, so 500000000
  // ns prints as .5 and 1000 ns as .000001. The zero time ignores the zone and prints with Z even
  // when the zone is eight hours east.
  const struct {
    TimePoint t;
    Zone zone;
    const char* want;
  } cases[] = {
      {t, Zone::UTC(), "2024-05-01T02:20:30Z"},
      {t, Zone::Fixed(8 * 3600), "2024-05-01T10:20:30+08:00"},
      {t, Zone::Fixed(-(3 * 3600 + 30 * 60)), "2024-04-30T22:50:30-03:30"},
      {At(1714530030, 500000000), Zone::Fixed(8 * 3600), "2024-05-01T10:20:30.5+08:00"},
      {At(1714530030, 123456789), Zone::UTC(), "2024-05-01T02:20:30.123456789Z"},
      {At(1714530030, 1000), Zone::UTC(), "2024-05-01T02:20:30.000001Z"},
      {At(-1, 999999999), Zone::UTC(), "1969-12-31T23:59:59.999999999Z"},
      {kZeroTime, Zone::Fixed(8 * 3600), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t, c.zone), c.want);
    // Reading the text back must give the same instant whatever the zone it was written in, down
    // to the nanosecond.
    auto back = ParseTime(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().Text();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(JsonWireTest, LocalZoneFollowsTz) {
  // POSIX TZ strings count hours west of Greenwich, so CST-8 means eight hours ahead of UTC.
  setenv("TZ", "CST-8", 1);
  // Makes the C library take up the new TZ value before the local zone is used.
  tzset();
  EXPECT_EQ(FormatTime(At(1714530030), Zone::Local()), "2024-05-01T10:20:30+08:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatTime(At(1714530030), Zone::Local()), "2024-05-01T02:20:30Z");
}

TEST(JsonWireTest, ParseTimeAcceptsAndRejects) {
  EXPECT_EQ(*ParseTime("2024-05-01T10:20:30+08:00"), At(1714530030));
  // The tenth fractional digit is cut off, as the time is kept to nanoseconds.
  EXPECT_EQ(*ParseTime("2024-05-01T02:20:30.1234567891Z"), At(1714530030, 123456789));
  // 08:00 at +08:00 is midnight UTC, the same instant as the zero time.
  EXPECT_EQ(*ParseTime("0001-01-01T08:00:00+08:00"), kZeroTime);
  // Rejected here are missing parts, a space in place of T, a February 29 outside a leap year,
  // hour 24, a point without digits, an offset without a colon and text after the zone. The years
  // 1000 and 9999 are refused although they are well formed, while the zero time in year 1 is
  // accepted.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:20:30", "2024-05-01 10:20:30Z", "2024-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:20:30.Z",
                          "2024-05-01T10:20:30+0800", "2024-05-01T10:20:30Zx", "1000-01-01T00:00:00Z",
                          "9999-12-31T23:59:59Z"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
}

TEST(JsonWireTest, ParseNeverThrowsAndReadsInvalidUtf8AsReplacement) {
  EXPECT_FALSE(Parse(""));
  EXPECT_FALSE(Parse("{\"a\":"));
  EXPECT_FALSE(Parse("[1] x"));
  // The literal is split so that b is not read as another hex digit of \xff.
  auto v = Parse("{\"s\":\"a\xff" "b\"}");
  ASSERT_TRUE(v);
  // EF BF BD is the UTF-8 form of U+FFFD.
  EXPECT_EQ((*v)["s"], "a\xEF\xBF\xBD" "b");
  // The writer's escape reads back as the same character.
  auto w = Parse(Quote("a\xff" "b"));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, "a\xEF\xBF\xBD" "b");
}

TEST(JsonWireTest, FindKeyPrefersExactThenIgnoresCase) {
  auto v = *Parse(R"({"Token":"upper","token":"exact","SessionID":"old","Session_Id":"snake"})");
  EXPECT_EQ(*FindKey(v, "token"), "exact");
  EXPECT_EQ(*FindKey(v, "TOKEN"), "upper");  // first in key order ignoring case
  EXPECT_EQ(*FindKey(v, "sessionid"), "old");
  // Only letter case is ignored: the underscore counts, so session_id does not match SessionID.
  EXPECT_EQ(*FindKey(v, "session_id"), "snake");
  // A key that merely begins with the wanted name is no match.
  EXPECT_EQ(FindKey(v, "session"), nullptr);
  // A value that is not an object has no keys, so the lookup gives null instead of failing.
  EXPECT_EQ(FindKey(Json::array(), "token"), nullptr);
}

TEST(JsonWireTest, FieldReadersLeaveAbsentFieldsAndRejectWrongTypes) {
  // The field S is read below under the name s, which relies on the case-insensitive lookup. The
  // other values probe the edges of the conversions: 2.0 is a whole number written as a fraction,
  // big is 2^53 + 1, huge is 2^64 - 1 and i32max is one more than an int32 can hold.
  auto v = *Parse(R"({"S":"x","b":true,"i":2.0,"big":9007199254740993,"d":1,"list":["a",null],
                      "t":"2024-05-01T10:20:30+08:00","nul":null,"obj":{"k":[1]},
                      "neg":-5,"huge":18446744073709551615,"half":2.5,"i32max":2147483648})");
  std::string s = "keep";
  bool b = false;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0, big = 0;
  double d = 0;
  std::vector<std::string> list;
  TimePoint t{};
  Json obj;
  ASSERT_TRUE(ReadField(v, "s", s));
  ASSERT_TRUE(ReadField(v, "b", b));
  ASSERT_TRUE(ReadField(v, "i", i32));
  ASSERT_TRUE(ReadField(v, "big", big));
  ASSERT_TRUE(ReadField(v, "neg", i64));
  ASSERT_TRUE(ReadField(v, "d", d));
  ASSERT_TRUE(ReadField(v, "list", list));
  ASSERT_TRUE(ReadField(v, "t", t));
  ASSERT_TRUE(ReadField(v, "obj", obj));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  // A number with a zero fraction is accepted as an integer; 2.5 is refused further down.
  EXPECT_EQ(i32, 2);
  EXPECT_EQ(big, 9007199254740993);  // integers are read exactly
  EXPECT_EQ(i64, -5);
  EXPECT_EQ(d, 1.0);
  // Null inside a list becomes an empty string, unlike a null field, which leaves its target
  // alone.
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(t, At(1714530030));
  EXPECT_EQ(Write(obj), R"({"k":[1]})");

  // Absent or null: untouched.
  std::string untouched = "keep";
  std::int64_t untouched_n = 42;
  ASSERT_TRUE(ReadField(v, "missing", untouched));
  ASSERT_TRUE(ReadField(v, "nul", untouched));
  ASSERT_TRUE(ReadField(v, "nul", untouched_n));
  EXPECT_EQ(untouched, "keep");
  EXPECT_EQ(untouched_n, 42);

  // Wrong type or out of range: an error, untouched.
  EXPECT_FALSE(ReadField(v, "b", untouched));
  EXPECT_FALSE(ReadField(v, "S", untouched_n));
  EXPECT_FALSE(ReadField(v, "half", untouched_n));
  EXPECT_FALSE(ReadField(v, "huge", untouched_n));
  std::int32_t small = 1;
  EXPECT_FALSE(ReadField(v, "i32max", small));
  EXPECT_FALSE(ReadField(v, "obj", untouched));
  // S holds a string, the right JSON type, but x is not a time, so the read fails.
  EXPECT_FALSE(ReadField(v, "S", t));
  EXPECT_EQ(untouched, "keep");
  EXPECT_EQ(untouched_n, 42);
  EXPECT_EQ(small, 1);
  auto err = ReadField(v, "S", untouched_n);
  // The message names the JSON type found, the key and the wanted C++ type.
  EXPECT_EQ(err.error().Text(), R"(json: cannot unmarshal string into field "S" of type int64)");
}

TEST(JsonWireTest, ObjectReaderKeepsGoingAndKeepsTheFirstError) {
  // Both a and b hold the wrong type for their targets, and each stands before a field that is
  // fine.
  auto v = *Parse(R"({"a":1,"b":"two","c":"three","d":4})");
  std::string a = "?", c;
  std::int64_t b = 0, d = 0;
  ObjectReader r(v);
  r.Read("a", a).Read("b", b).Read("c", c).Read("d", d);
  ASSERT_FALSE(r.Status());
  // The error of b must not replace that of a.
  EXPECT_NE(r.Status().error().Text().find("\"a\""), std::string::npos);
  EXPECT_EQ(a, "?");
  // Reading goes on after a failure, so c and d are still filled.
  EXPECT_EQ(c, "three");
  EXPECT_EQ(d, 4);

  // Null counts as an object without fields, so nothing is read and there is no error; an array is
  // refused.
  EXPECT_TRUE(ObjectReader(Json()).Read("a", a).Status());
  EXPECT_FALSE(ObjectReader(Json::array()).Read("a", a).Status());
}

TEST(JsonWireTest, PayloadReencodingSortsAndPassesNumbersThroughDouble) {
  // Integers lose digits beyond what a double holds: 18446744073709551615 rounds to 2^64 and is
  // then written with its shortest digits, padded with zeros, as 18446744073709552000. This
  // differs from ReadField, which keeps integers exact.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":1,"a":{"z":true,"y":null}})", R"({"a":{"y":null,"z":true},"b":1})"},
      {R"([9007199254740993])", R"([9007199254740992])"},
      {R"({"n":1e21,"m":100000000000000000000,"f":1.50,"neg":-0.0000001})",
       R"({"f":1.5,"m":100000000000000000000,"n":1e+21,"neg":-1e-7})"},
      {R"({"s":"<&>"})", R"({"s":"\u003c\u0026\u003e"})"},
      {R"(18446744073709551615)", R"(18446744073709552000)"},
  };
  for (const auto& [in, want] : cases) {
    auto out = ReencodePayload(std::string_view(in));
    ASSERT_TRUE(out) << in;
    EXPECT_EQ(*out, want) << in;
  }
  EXPECT_FALSE(ReencodePayload(std::string_view("{")));
}

// n arrays, one inside the other, around inner.
std::string Nested(int n, std::string_view inner = "") {
  // Nested(2, "1") gives [[1]]. With nothing inside, the innermost array is empty but still counts
  // as a level.
  return std::string(static_cast<std::size_t>(n), '[') + std::string(inner) + std::string(static_cast<std::size_t>(n), ']');
}

// n objects {"a":...} around inner.
std::string NestedObjects(int n, std::string_view inner) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "{\"a\":";
  out += inner;
  out.append(static_cast<std::size_t>(n), '}');
  return out;
}

TEST(JsonWireTest, NestingDepthIsLimitedWhereverATextIsRead) {
  const std::string too_deep = "invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The string case ends in an escaped quote and a brace, so a depth check that ignored the
  // backslash would leave the string too early. The last case opens 100,001 arrays side by side,
  // which shows that depth is measured and not the number of brackets.
  const Case cases[] = {
      {"arrays at the limit", Nested(kMaxDepth, "1"), true},
      {"arrays one past the limit", Nested(kMaxDepth + 1), false},
      {"100,000 arrays", Nested(100000), false},
      {"100,000 arrays never closed", std::string(100000, '['), false},
      {"objects at the limit", NestedObjects(kMaxDepth, "1"), true},
      {"objects one past the limit", NestedObjects(kMaxDepth + 1, "1"), false},
      {"mixed, 100,000 deep", NestedObjects(50000, Nested(50000)), false},
      {"brackets inside strings do not count", "[\"" + std::string(100000, '[') + "\\\"{\"]", true},
      {"many shallow values", "[" + [] {
         std::string items = "[]";
         for (int i = 0; i < 100000; ++i) items += ",[]";
         return items;
       }() + "]",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    auto payload = ReencodePayload(std::string_view(c.text));
    EXPECT_EQ(payload.has_value(), c.accepted);
    if (!c.accepted) {
      ASSERT_FALSE(parsed);
      // Text that never closes its arrays is invalid in two ways, so the exact message is checked
      // only where the text ends in a closing bracket.
      if (c.text.back() == ']' || c.text.back() == '}') {
        EXPECT_EQ(parsed.error().Text(), too_deep);
      }
    } else {
      ASSERT_TRUE(parsed) << parsed.error().Text();
      // Both routes agree because the only number in the accepted texts is 1, which a double holds
      // exactly.
      EXPECT_EQ(Write(*parsed), *payload);
    }
  }
}

TEST(JsonWireTest, ReencodingRefusesAValueBuiltDeeperThanTheLimit) {
  Json deep = 1;
  // Each pass puts the previous value inside a new array, ending with kMaxDepth arrays around 1.
  // The number itself adds no level.
  for (int i = 0; i < kMaxDepth; ++i) deep = Json::array({std::move(deep)});
  EXPECT_FALSE(DeeperThan(deep, kMaxDepth));
  auto ok = ReencodePayload(deep);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, Nested(kMaxDepth, "1"));

  // One object more takes the value past the limit, so objects and arrays count alike.
  deep = Json::object({{"a", std::move(deep)}});
  EXPECT_TRUE(DeeperThan(deep, kMaxDepth));
  EXPECT_FALSE(ReencodePayload(deep));
  // This builds a string value and does not parse the text, so its brackets add no depth.
  EXPECT_FALSE(DeeperThan(Json("[[[[text]]]]"), 0));
  // Even an empty array is one level, which is more than 0.
  EXPECT_TRUE(DeeperThan(Json::array(), 0));
}

std::string ReadAll(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Sha256Hex(const std::string& bytes) {
  // A writable array, because mkstemp puts the chosen name in place of the X characters.
  char name[] = "/tmp/jsonwire-XXXXXX";
  const int fd = mkstemp(name);
  // EXPECT is used because the ASSERT macros return without a value and so do not fit a function
  // that returns a string.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  std::string cmd = std::string("sha256sum ") + name;
  FILE* p = popen(cmd.c_str(), "r");
  // Room for 64 hex digits and the closing zero; the file name that sha256sum prints after them is
  // not read.
  char out[65] = {};
  EXPECT_EQ(fread(out, 1, 64, p), 64u);
  pclose(p);
  unlink(name);
  return out;
}

// The hardware-ID digest of a DMI record is computed over this writer's bytes: a real vector.
TEST(JsonWireTest, DmiDigestVectorMatches) {
  const std::string dir = TALVEX_SOURCE_DIR "/tests/infrastructure/base/testdata/hwid-dmi-escaping";
  // The record is written in this order, so moving a key changes the digest.
  const char* keys[] = {"bios_vendor",  "bios_version",   "bios_date",      "board_name",
                        "board_serial", "board_vendor",   "board_version",  "product_name",
                        "product_family", "product_serial", "product_uuid", "product_version"};
  OrderedJson dmi;
  for (const char* k : keys) {
    std::string v = ReadAll(dir + "/" + k);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    // Read values pass through the wire once: invalid bytes become U+FFFD.
    v = Parse(Quote(v))->get<std::string>();
    // The bios_ fields stay in the record as empty strings, so their keys are still part of the
    // hashed bytes.
    if (std::string_view(k).starts_with("bios_")) v.clear();
    dmi[k] = v;
  }
  // Compared without trimming: the file must hold the 64 digits and no newline.
  std::string want = ReadAll(dir + "/expected-id.txt");
  EXPECT_EQ(Sha256Hex(Write(dmi)), want) << Write(dmi);
}

}  // namespace
}  // namespace talvex::infrastructure::base::json
