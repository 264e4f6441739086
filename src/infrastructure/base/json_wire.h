#pragma once
// The JSON wire format: exact bytes for what we send and store, times in RFC 3339, tolerant record
// decoding and the re-encoding of server payloads.
//
// Writing
//   - Write(json) gives object keys sorted byte-wise (maps, request bodies); Write(ordered_json)
//     keeps the insertion order (records in declared field order).
//   - Strings: '"' and '\' escaped with a backslash; \b \f \n \r \t; other bytes below 0x20 as
//     \u00xx (lower-case hex); '<' '>' '&' as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and
//     \u2029; every byte that does not start a complete, valid UTF-8 sequence as the six characters
//     \ufffd (one per offending byte: a truncated or overlong sequence or an encoded surrogate gives
//     one \ufffd per byte); everything else (DEL, valid multi-byte text) unchanged.
//   - Numbers: integers in decimal; floating-point values as the shortest text that reads back to the
//     same double, without exponent when 1e-6 <= |x| < 1e21 (1e20 -> "100000000000000000000"), with
//     one otherwise ("1e+21", "1e-7", "1.5e-10"). NaN and infinities have no JSON form and are
//     written as null. Binary values are written as a standard base64 string.
//   - Records: either build an ordered_json (fields in declared order, omit-when-empty fields simply
//     not inserted) and Write it, or use ObjectWriter below, which writes straight into the text.
//
// Reading
//   - Parse never throws. Bytes that are not valid UTF-8 are read as U+FFFD (one per byte, as the
//     writer does), so a text written by anyone reads back.
//   - Arrays and objects nest at most kMaxDepth levels deep in what Parse accepts and what the
//     payload re-encoding takes: a deeper text is an error, never a stack overflow.
//   - FindKey matches a key exactly, else ignoring ASCII letter case. The ReadField family and
//     ObjectReader leave the target untouched when the key is absent or its value is null, and give an
//     Error when the value has the wrong type; unknown keys are ignored.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

// ---------------------------------------------------------------------------------------------------
// Writing

std::string Write(const Json& value);
std::string Write(const OrderedJson& value);

// One string literal with its quotes, escaped as above.
std::string Quote(std::string_view text);
void AppendQuoted(std::string& out, std::string_view text);

// A floating-point number as the wire writes it (see above). Non-finite values give "null".
std::string FormatDouble(double value);

// ---------------------------------------------------------------------------------------------------
// Times

// The zero time of the wire, "0001-01-01T00:00:00Z" (an unset time). A time_point cannot reach year
// 1, so the smallest time_point stands for it: it formats as the zero time, the zero time parses back
// to it, and it compares before every real time.
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline bool IsZeroTime(TimePoint t) { return t == kZeroTime; }

// The zone a time is written in.
class Zone {
 public:
  static Zone Local();                       // the process's local zone (TZ), offset at that instant
  static Zone UTC();                         // always "Z"
  static Zone Fixed(int offset_seconds);     // a fixed offset east of UTC, e.g. 8 * 3600
  int OffsetAt(TimePoint t) const;           // seconds east of UTC

 private:
  enum class Kind { kLocal, kFixed };
  Zone(Kind kind, int offset) : kind_(kind), offset_(offset) {}
  Kind kind_;
  int offset_;
};

// RFC 3339 with nanosecond precision, trailing zeros of the fraction removed and no fraction when it
// is zero; the offset as "+08:00", or "Z" when it is zero. kZeroTime gives "0001-01-01T00:00:00Z".
// Example: 2024-05-01T10:20:30.5+08:00.
std::string FormatTime(TimePoint t, const Zone& zone = Zone::Local());

// Reads RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (digits past the ninth
// are dropped), then "Z" or "+hh:mm"/"-hh:mm". "0001-01-01T00:00:00Z" gives kZeroTime; any other time
// outside the range of a time_point (years 1678 to 2261) is an error.
Result<TimePoint> ParseTime(std::string_view text);

// ---------------------------------------------------------------------------------------------------
// Record writer: fields in the order they are added.
//
//   ObjectWriter w;
//   w.Field("meridid", s.MeridID).Field("expiry", s.Expiry).FieldOmitEmpty("session_id", s.SessionID);
//   std::string text = std::move(w).Finish();   // {"meridid":"…","expiry":"…"}
//
// Empty for FieldOmitEmpty: an empty string or vector, 0, false, and for a JSON value null, "", [] or
// {}. Times are never empty (write kZeroTime or leave the field out yourself).
class ObjectWriter {
 public:
  ObjectWriter() : text_("{") {}

  ObjectWriter& Field(std::string_view key, std::string_view value);
  ObjectWriter& Field(std::string_view key, const char* value) { return Field(key, std::string_view(value)); }
  ObjectWriter& Field(std::string_view key, const std::string& value) { return Field(key, std::string_view(value)); }
  ObjectWriter& Field(std::string_view key, bool value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  ObjectWriter& Field(std::string_view key, T value) {
    if constexpr (std::is_signed_v<T>) return FieldInt(key, static_cast<std::int64_t>(value));
    else return FieldUint(key, static_cast<std::uint64_t>(value));
  }
  ObjectWriter& Field(std::string_view key, double value);
  ObjectWriter& Field(std::string_view key, const std::vector<std::string>& value);
  ObjectWriter& Field(std::string_view key, TimePoint value, const Zone& zone = Zone::Local());
  ObjectWriter& Field(std::string_view key, const Json& value);         // keys sorted
  ObjectWriter& Field(std::string_view key, const OrderedJson& value);  // keys as inserted
  // A value that is already wire JSON text (for example another record's Finish()).
  ObjectWriter& FieldRaw(std::string_view key, std::string_view json_text);

  ObjectWriter& FieldOmitEmpty(std::string_view key, std::string_view value);
  ObjectWriter& FieldOmitEmpty(std::string_view key, const char* value) {
    return FieldOmitEmpty(key, std::string_view(value));
  }
  ObjectWriter& FieldOmitEmpty(std::string_view key, const std::string& value) {
    return FieldOmitEmpty(key, std::string_view(value));
  }
  ObjectWriter& FieldOmitEmpty(std::string_view key, bool value) { return value ? Field(key, value) : *this; }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  ObjectWriter& FieldOmitEmpty(std::string_view key, T value) {
    return value != 0 ? Field(key, value) : *this;
  }
  ObjectWriter& FieldOmitEmpty(std::string_view key, double value) { return value != 0 ? Field(key, value) : *this; }
  ObjectWriter& FieldOmitEmpty(std::string_view key, const std::vector<std::string>& value) {
    return value.empty() ? *this : Field(key, value);
  }
  ObjectWriter& FieldOmitEmpty(std::string_view key, const Json& value);
  ObjectWriter& FieldOmitEmpty(std::string_view key, const OrderedJson& value);

  // The finished object text. The writer is spent afterwards.
  std::string Finish() &&;

 private:
  ObjectWriter& FieldInt(std::string_view key, std::int64_t value);
  ObjectWriter& FieldUint(std::string_view key, std::uint64_t value);
  void Key(std::string_view key);

  std::string text_;
  bool first_ = true;
};

// ---------------------------------------------------------------------------------------------------
// Reading

// The deepest nesting of arrays and objects accepted ("[[1]]" is 2 levels deep).
inline constexpr int kMaxDepth = 1000;

// Parses a JSON text; never throws. Invalid UTF-8 inside strings reads as U+FFFD. A text nested
// deeper than kMaxDepth is an error.
Result<Json> Parse(std::string_view text);

// Whether value holds arrays or objects nested deeper than limit levels (it looks no deeper than
// that, so it is safe on any value).
bool DeeperThan(const Json& value, int limit);

// The member of object named key: exact match first, else the first member (in sorted key order)
// equal to key ignoring ASCII letter case. nullptr when object is not an object or has no such member.
const Json* FindKey(const Json& object, std::string_view key);

// Typed field readers. Absent key or null value: target untouched, success. Wrong type: an Error
// naming the key, target untouched. Integers accept JSON numbers whose value is integral and in range
// (2, 2.0; not 2.5 or 2^31 for int32). Times read RFC 3339 text (ParseTime).
Status ReadField(const Json& object, std::string_view key, std::string& out);
Status ReadField(const Json& object, std::string_view key, bool& out);
Status ReadField(const Json& object, std::string_view key, std::int32_t& out);
Status ReadField(const Json& object, std::string_view key, std::int64_t& out);
Status ReadField(const Json& object, std::string_view key, double& out);
Status ReadField(const Json& object, std::string_view key, std::vector<std::string>& out);
Status ReadField(const Json& object, std::string_view key, TimePoint& out);
// Any value (a nested record, a map, data of any kind), copied as it is; as with every reader, an
// absent key or a null value leaves out untouched.
Status ReadField(const Json& object, std::string_view key, Json& out);

// Reads several fields of one object, going on after a wrong type and keeping the first error (a
// record decodes as far as it can). A null source reads nothing; a source that is not an object is an
// error and nothing is read.
//
//   ObjectReader r(value);
//   r.Read("meridid", s.MeridID).Read("expiry", s.Expiry);
//   if (auto st = r.Status(); !st) return st;
class ObjectReader {
 public:
  explicit ObjectReader(const Json& source);
  template <class T>
  ObjectReader& Read(std::string_view key, T& out) {
    if (ok_object_) Keep(ReadField(*source_, key, out));
    return *this;
  }
  base::Status Status() const;

 private:
  void Keep(base::Status st);
  const Json* source_;
  bool ok_object_ = false;
  base::Status first_;
};

// ---------------------------------------------------------------------------------------------------
// Payload re-encoding of server answers: the value with every number passed through a double
// (integers above 2^53 lose precision), written with keys sorted and numbers as FormatDouble writes
// them (1e21 -> "1e+21", 3 -> "3"). A value nested deeper than kMaxDepth is an error.
Json ThroughDouble(const Json& value);
Result<std::string> ReencodePayload(const Json& value);
Result<std::string> ReencodePayload(std::string_view json_text);

}  // namespace talvex::infrastructure::base::json
