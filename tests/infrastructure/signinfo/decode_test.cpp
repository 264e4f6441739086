/*
 * Tests the decoder for signed grants, a self-describing binary stream in which messages that
 * define types come before the one that carries the value. Streams come either from fixture files
 * or from the grant writer, which can also build deliberately broken ones. The tests cover reading
 * the known fields, skipping unknown ones, refusing damaged input with an error, and cutting a
 * subject's bytes out of the body with Range. A negative id in a message defines a type, and the
 * same id made positive announces a value of it.
 */
#include <cctype>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/base/file.h"
#include "infrastructure/signinfo/signinfo.h"
#include "devcloud/grant_writer.h"

namespace signinfo = talvex::infrastructure::signinfo;
namespace grant = talvex::tools::devcloud::grant;
using grant::Bytes;

namespace {

// A failed read is recorded as a test failure but still returns empty bytes, so the caller carries
// on. That record matters in the truncation test, whose loop would run zero times over an empty
// stream and check nothing.
Bytes Fixture(const std::string& name) {
  auto text = talvex::infrastructure::base::ReadFile(std::string(TALVEX_SOURCE_DIR) +
                                                     "/tests/infrastructure/signinfo/fixtures/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text ? Bytes(text->begin(), text->end()) : Bytes{};
}


}  // namespace

TEST(DecodeSignInfo, ReadsTheServersGrant) {
  const Bytes stream = Fixture("valid-h1.grant");
  auto info = signinfo::DecodeSignInfo(stream);
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_TRUE(info->header.has_value());
  ASSERT_EQ(info->header->subjects.items.size(), 2u);
  const auto* cert = info->header->subjects.Get("certificate");
  const auto* sig = info->header->subjects.Get("signature");
  // These stop the test on a missing subject, since both pointers are dereferenced next.
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(cert->offset, 0);
  EXPECT_EQ(cert->size, 823);
  EXPECT_EQ(sig->offset, 823);
  EXPECT_EQ(sig->size, 256);
  // 823 bytes of certificate plus 256 of signature: the signature starts where the certificate
  // ends, and the two fill the body completely.
  EXPECT_EQ(info->body.size(), 1079u);
  EXPECT_EQ(info->header->subjects.Get("other"), nullptr);

  // The test writer produces the server's bytes exactly: the hand-built streams below are in
  // the same dialect.
  EXPECT_EQ(grant::Grant({{"certificate", 0, 823}, {"signature", 823, 256}}, info->body), stream);
}

// The value message comes last in a stream, so no shorter prefix holds a complete value, even when
// the cut falls neatly between two messages.
TEST(DecodeSignInfo, EveryTruncationIsRefused) {
  for (const char* name : {"valid-h1.grant", "no-signature-subject.grant"}) {
    const Bytes stream = Fixture(name);
    // Starts with the empty stream and stops one byte short of the full one, which would decode.
    for (size_t len = 0; len < stream.size(); ++len) {
      Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(len));
      EXPECT_FALSE(signinfo::DecodeSignInfo(cut)) << name << " cut at " << len;
    }
  }
}

TEST(DecodeSignInfo, StopsAfterTheFirstValue) {
  Bytes stream = Fixture("valid-h1.grant");
  // These bytes would make no valid message, so decoding succeeds only if reading ends with the
  // value.
  stream.insert(stream.end(), {0xff, 0xff, 0x13, 0x37});
  EXPECT_TRUE(signinfo::DecodeSignInfo(stream));
}

TEST(DecodeSignInfo, SkipsUnknownFieldsOfEveryShape) {
  // SignInfo with extra fields before and after the known ones: a number, a text, a nested
  // structure holding a list of structures.
  Bytes stream;
  // Header and Body sit at positions 1 and 4 here, and the type is called "Grant" and not
  // "SignInfo". The decoder therefore has to find fields by the names in the stream, not by fixed
  // positions or by the type's name.
  grant::Append(stream, grant::Message(-65, grant::StructType("Grant", 65,
                                                              {{"Version", 2},
                                                               {"Header", 66},
                                                               {"Note", 6},
                                                               {"Extra", 70},
                                                               {"Body", 5},
                                                               {"Flag", 1}})));
  grant::Append(stream, grant::Message(-66, grant::StructType("Hdr", 66, {{"Kind", 6}, {"Subjects", 68}})));
  grant::Append(stream, grant::Message(-68, grant::ListType("list", 68, 67)));
  // The known fields come in the order Size, Name, Offset with an unknown Comment between them, so
  // the order inside a subject must not matter either.
  grant::Append(stream, grant::Message(-67, grant::StructType("", 67,
                                                              {{"Size", 2}, {"Comment", 5}, {"Name", 6},
                                                               {"Offset", 2}})));
  grant::Append(stream, grant::Message(-70, grant::StructType("Extra", 70, {{"Items", 71}, {"N", 3}})));
  grant::Append(stream, grant::Message(-71, grant::ListType("items", 71, 67)));

  // A list is its count followed by its elements. The second element sets no field and consists of
  // its end mark alone, which the skipping code must step over correctly.
  Bytes items;
  grant::PutUint(items, 2);
  grant::Append(items, grant::StructValue().Int(0, 5).Text(2, "x").Done());
  grant::Append(items, grant::StructValue().Done());
  Bytes subjects;
  grant::PutUint(subjects, 1);
  // Field numbers follow type 67 above: 0 is Size with 3, 2 is Name, and 3 is Offset with 1.
  grant::Append(subjects, grant::StructValue().Int(0, 3).ByteString(1, {1, 2}).Text(2, "signature").Int(3, 1).Done());
  // Field numbers follow type 65 above. If an unknown field were skipped by one byte too many or
  // too few, the Header or Body after it would be misread.
  Bytes value = grant::StructValue()
                    .Int(0, -7)
                    .Raw(1, grant::StructValue().Text(0, "k").Raw(1, subjects).Done())
                    .Text(2, "note")
                    .Raw(3, grant::StructValue().Raw(0, items).Uint(1, 99).Done())
                    .ByteString(4, {9, 8, 7, 6})
                    .Uint(5, 1)
                    .Done();
  grant::Append(stream, grant::Message(65, value));

  auto info = signinfo::DecodeSignInfo(stream);
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_TRUE(info->header);
  const auto* sig = info->header->subjects.Get("signature");
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(sig->offset, 1);
  EXPECT_EQ(sig->size, 3);
  EXPECT_EQ(info->body, (Bytes{9, 8, 7, 6}));
  auto range = info->Range(*sig);
  ASSERT_TRUE(range);
  // Offset 1 and size 3 in the body 9, 8, 7, 6 select the last three bytes.
  EXPECT_EQ(Bytes(range->begin(), range->end()), (Bytes{8, 7, 6}));
}

// A value that sets no fields is well formed. The missing Header must show up as an empty
// optional, so that callers can tell it apart from a header without subjects.
TEST(DecodeSignInfo, AbsentHeaderAndEmptyBodyAreZeroValues) {
  Bytes stream = grant::StandardTypes();
  grant::Append(stream, grant::Message(65, grant::StructValue().Done()));
  auto info = signinfo::DecodeSignInfo(stream);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_FALSE(info->header.has_value());
  EXPECT_TRUE(info->body.empty());
}

// Malformed streams, each refused with an error (never a crash, never a huge allocation).
struct Malformed {
  // Also supplies the test's name at the bottom, so texts must still differ once their punctuation
  // has become underscores.
  const char* what;
  Bytes stream;
};

// GoogleTest finds this by argument lookup, so it must stay in the same namespace as Malformed. It
// prints the description in place of the raw bytes.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.what; }

class DecodeMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(DecodeMalformed, IsRefused) {
  const auto& c = GetParam();
  auto info = signinfo::DecodeSignInfo(c.stream);
  // Has to be an ASSERT, because the next line reads the error, which is there only when decoding
  // failed.
  ASSERT_FALSE(info) << c.what;
  EXPECT_FALSE(info.error().Text().empty());
}

namespace {

// Puts one value of type 65 behind its type definitions. Passing other definitions lets a case
// send a field under a type the decoder does not expect.
Bytes WithValue(const Bytes& value, Bytes types = grant::StandardTypes()) {
  grant::Append(types, grant::Message(65, value));
  return types;
}

// A message whose byte count is given by the caller, not computed.
Bytes RawMessage(std::uint64_t claimed, const Bytes& rest) {
  Bytes out;
  grant::PutUint(out, claimed);
  grant::Append(out, rest);
  return out;
}

// A count with no elements behind it. Code that reserved memory from the count before comparing it
// with the bytes left would ask for a vast amount.
Bytes HugeCount(std::uint64_t count) {
  Bytes b;
  grant::PutUint(b, count);
  return b;
}

Bytes Recursive(int depth) {
  // Type 65 has an unknown field "Next" of its own type: a deeply nested value of it.
  Bytes types = grant::Message(-65, grant::StructType("SignInfo", 65, {{"Next", 65}, {"Body", 5}}));
  Bytes value;
  for (int i = 0; i < depth; ++i) value.push_back(1);  // delta to field 0, a nested value begins
  // One end mark more than there are nested values, because the outermost value needs one too: a
  // depth of 2 gives 1, 1, 0, 0, 0.
  for (int i = 0; i <= depth; ++i) value.push_back(0);
  grant::Append(types, grant::Message(65, value));
  return types;
}

// Each entry pairs a description with a stream that must be refused. They run from message framing
// through type definitions to field contents, and the larger counts and depths check that limits
// are applied before memory or stack is used.
std::vector<Malformed> MalformedCases() {
  using grant::Message;
  using grant::StructType;
  using grant::StructValue;
  std::vector<Malformed> cases;
  cases.push_back({"empty stream", {}});
  cases.push_back({"types only", grant::StandardTypes()});
  cases.push_back({"message longer than the data", RawMessage(1000, {0x02, 0x00})});
  // Adding this length to a read position would wrap around, so it has to be compared with the
  // number of bytes left.
  cases.push_back({"message length of 2^64-1", RawMessage(std::numeric_limits<std::uint64_t>::max(), {0x02})});
  cases.push_back({"zero-length message", {0x00}});
  // Numbers too large for one byte start with a negated byte count: 0xfe announces two bytes and
  // 0xf8 eight. 0xf7 announces nine, more than a 64-bit number can hold.
  cases.push_back({"integer with nine bytes", {0xf7, 1, 2, 3, 4, 5, 6, 7, 8, 9}});
  // 0xfc announces four bytes and only one follows.
  cases.push_back({"integer cut short", {0xfc, 0x01}});
  cases.push_back({"value of an undefined type", Message(66, StructValue().Done())});
  cases.push_back({"value of a predefined type", Message(6, {0x00, 0x01, 'a'})});
  // The standard definitions already contain type 66, so the stream defines it a second time.
  cases.push_back({"duplicate type definition",
                   [] {
                     Bytes s = grant::StandardTypes();
                     grant::Append(s, Message(-66, StructType("again", 66, {{"Subjects", 68}})));
                     grant::Append(s, Message(65, StructValue().Done()));
                     return s;
                   }()});
  cases.push_back({"reserved type id defined", Message(-6, StructType("x", 6, {{"A", 2}}))});
  cases.push_back({"type description of an array",
                   [] {
                     // The first byte selects the kind of type described: 1 an array, 3 a
                     // structure, 4 a map. An array is refused although the description itself
                     // ends properly.
                     Bytes p{0x01, 0x00};
                     return Message(-65, p);
                   }()});
  cases.push_back({"type description of a map", Message(-65, Bytes{0x04, 0x00})});
  cases.push_back({"empty type description", Message(-65, Bytes{0x00})});
  // Field numbers are sent as steps starting from -1, so a first step of 3 means field 2, but the
  // standard type has only fields 0 and 1.
  cases.push_back({"field number out of range", WithValue(Bytes{0x03, 0x00})});
  // The length bytes 0xfe 0x10 0x00 mean 4096, and only three bytes of content follow.
  cases.push_back({"body longer than the message", WithValue(Bytes{0x02, 0xfe, 0x10, 0x00, 1, 2, 3, 0x00})});
  // 2^63 is one more than the largest signed 64-bit number, so it would turn negative if converted
  // before the check.
  cases.push_back({"body length 2^63", WithValue(Bytes{0x02, 0xf8, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x00})});
  cases.push_back({"subject count beyond the data",
                   WithValue(StructValue().Raw(0, StructValue().Raw(0, HugeCount(1u << 30)).Done()).Done())});
  cases.push_back({"subject count 2^64-1",
                   WithValue(StructValue()
                                 .Raw(0, StructValue().Raw(0, HugeCount(std::numeric_limits<std::uint64_t>::max())).Done())
                                 .Done())});
  cases.push_back({"field list count beyond the data",
                   [] {
                     // Written by hand because the writer computes its counts: a structure
                     // description with id 65, whose field list claims 2^20 entries and then
                     // stops.
                     Bytes p{0x03, 0x01, 0x02};
                     grant::PutInt(p, 65);
                     p.push_back(0x00);
                     p.push_back(0x01);
                     grant::PutUint(p, 1u << 20);
                     return Message(-65, p);
                   }()});
  // An unknown field may be of other types and is skipped, but a known name with the wrong type is
  // an error. The next three cases check the same rule for Header, Subjects and Offset.
  cases.push_back({"Body sent as text",
                   WithValue(StructValue().Text(0, "x").Done(),
                             Message(-65, StructType("SignInfo", 65, {{"Body", 6}})))});
  cases.push_back({"Header sent as bytes",
                   WithValue(StructValue().ByteString(0, {1}).Done(),
                             Message(-65, StructType("SignInfo", 65, {{"Header", 5}})))});
  cases.push_back({"Subjects of a structure type",
                   [] {
                     // Subjects is declared with id 66, the header's own type, where a list is
                     // required.
                     Bytes s = Message(-65, StructType("SignInfo", 65, {{"Header", 66}}));
                     grant::Append(s, Message(-66, StructType("Header", 66, {{"Subjects", 66}})));
                     const Bytes header = StructValue().Raw(0, StructValue().Done()).Done();
                     grant::Append(s, Message(65, StructValue().Raw(0, header).Done()));
                     return s;
                   }()});
  cases.push_back({"Offset sent as text",
                   [] {
                     Bytes s = Message(-65, StructType("SignInfo", 65, {{"Header", 66}}));
                     grant::Append(s, Message(-66, StructType("Header", 66, {{"Subjects", 68}})));
                     grant::Append(s, Message(-68, grant::ListType("l", 68, 67)));
                     grant::Append(s, Message(-67, StructType("", 67, {{"Offset", 6}})));
                     Bytes list{0x01};
                     grant::Append(list, StructValue().Text(0, "1").Done());
                     grant::Append(s, Message(65, StructValue().Raw(0, StructValue().Raw(0, list).Done()).Done()));
                     return s;
                   }()});
  // Without a definition of type 90 there is no telling where the field ends, so it cannot be
  // skipped and the stream must be refused.
  cases.push_back({"unknown field of an undefined type",
                   WithValue(StructValue().Raw(0, {0x00}).Done(),
                             Message(-65, StructType("SignInfo", 65, {{"Other", 90}})))});
  cases.push_back({"unknown field of an interface type",
                   WithValue(StructValue().Raw(0, {0x00}).Done(),
                             Message(-65, StructType("SignInfo", 65, {{"Other", 8}})))});
  // Every level would cost a stack frame in a recursive decoder, so depth has to be limited.
  // NestingWithinTheLimitIsSkipped checks the other side with 10 levels.
  cases.push_back({"values nested without end", Recursive(100000)});
  // The first zero ends the value; the second lies inside the message's stated length but belongs
  // to nothing.
  cases.push_back({"extra bytes inside the value message", WithValue(Bytes{0x00, 0x00})});
  cases.push_back({"extra bytes inside a type message",
                   [] {
                     Bytes p = StructType("SignInfo", 65, {{"Body", 5}});
                     p.push_back(0x00);
                     return Message(-65, p);
                   }()});
  // Nine bytes of message: the mark for eight bytes, then eight of 0xff, which decode to -2^63.
  // Its positive counterpart does not fit in int64, so negating the id to find the type number
  // would overflow.
  cases.push_back({"type id of int64 minimum", {0x09, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}});
  return cases;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Streams, DecodeMalformed, ::testing::ValuesIn(MalformedCases()),
                         [](const ::testing::TestParamInfo<Malformed>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p != '\0'; ++p) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "body length 2^63" becomes body_length_2_63.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(DecodeSignInfo, NestingWithinTheLimitIsSkipped) {
  // A few levels of an unknown recursive field are fine; the limit only stops hostile depths.
  auto info = signinfo::DecodeSignInfo(Recursive(10));
  EXPECT_TRUE(info) << info.error().Text();
}

// The body has 10 bytes, so an offset of 10 with size 0 is a valid empty range at the end, while
// offset 11 is refused even for size 0. In the rows that use the int64 maximum, offset plus size
// would overflow; the check must compare the size with the bytes remaining after the offset.
TEST(SignInfoRange, RefusesRangesOutsideTheBody) {
  signinfo::SignInfo info;
  info.body = Bytes(10, 0xaa);
  struct Case {
    std::int64_t offset, size;
    bool ok;
  } cases[] = {
      {0, 10, true},
      {10, 0, true},
      {3, 7, true},
      {3, 8, false},
      {11, 0, false},
      {-1, 2, false},
      {2, -1, false},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), false},
      {1, std::numeric_limits<std::int64_t>::max(), false},
      {std::numeric_limits<std::int64_t>::min(), 5, false},
  };
  for (const auto& c : cases) {
    // The name plays no part in the result; only the offset and the size vary between rows.
    auto range = info.Range({"signature", c.offset, c.size});
    EXPECT_EQ(range.has_value(), c.ok) << c.offset << "+" << c.size;
    if (range) {
      EXPECT_EQ(range->size(), static_cast<size_t>(c.size));
    }
  }
}
