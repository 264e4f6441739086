// Decoder for the grant stream.
//
// Wire format, as the vendor's server writes it:
//   unsigned integer  below 128: one byte; otherwise one byte 256-n, then n big-endian bytes (n <= 8)
//   signed integer    an unsigned u; bit 0 set: -(u >> 1) - 1, clear: u >> 1
//   message           unsigned byte count of the rest, signed type id, payload
//                     id -t: the payload defines type t; id t > 0: one value of type t (the last message)
//   structure value   (unsigned field-number delta, value)..., delta 0 ends it
//   text, bytes       unsigned length, bytes
//   list              unsigned count, elements
// Type definitions are themselves structure values (see ReadTypeDefinition).
//
// Every read is bounds-checked; every count or length is checked against the bytes left before
// anything is allocated for it; nesting is limited so a hostile stream cannot exhaust the stack.
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "infrastructure/signinfo/signinfo.h"

namespace talvex::infrastructure::signinfo {
namespace {

using base::Error;
using base::Result;

// Predefined type ids of the wire format.
constexpr std::int64_t kBoolId = 1;
constexpr std::int64_t kIntId = 2;
constexpr std::int64_t kUintId = 3;
constexpr std::int64_t kFloatId = 4;
constexpr std::int64_t kBytesId = 5;
constexpr std::int64_t kStringId = 6;
constexpr std::int64_t kComplexId = 7;
constexpr std::int64_t kFirstUserId = 65;

constexpr int kMaxDepth = 32;

// Internal failure; turned into an Error at the edge of DecodeSignInfo.
struct DecodeFailure {
  std::string text;
};

[[noreturn]] void Refuse(std::string text) { throw DecodeFailure{std::move(text)}; }

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  size_t Remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }

  std::uint8_t Byte() {
    if (AtEnd()) Refuse("grant: unexpected end of data");
    return data_[pos_++];
  }

  std::uint64_t Uint() {
    std::uint8_t first = Byte();
    if (first < 0x80) return first;
    unsigned n = 256u - first;  // count of the following bytes
    if (n > 8) Refuse("grant: unsigned integer out of range");
    if (n > Remaining()) Refuse("grant: unexpected end of data");
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) value = (value << 8) | data_[pos_++];
    return value;
  }

  std::int64_t Int() {
    std::uint64_t u = Uint();
    std::uint64_t magnitude = u >> 1;
    return static_cast<std::int64_t>((u & 1) ? ~magnitude : magnitude);
  }

  // A count or length that must fit in what is left (every element takes at least one byte).
  size_t Count(const char* what) {
    std::uint64_t n = Uint();
    if (n > Remaining()) Refuse(fmt::format("grant: {} length {} exceeds the data left", what, n));
    return static_cast<size_t>(n);
  }

  ByteView Take(size_t n) {
    if (n > Remaining()) Refuse("grant: unexpected end of data");
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  std::string Text() {
    ByteView b = Take(Count("text"));
    return std::string(b.begin(), b.end());
  }

  Bytes ByteString() {
    ByteView b = Take(Count("byte string"));
    return Bytes(b.begin(), b.end());
  }

  void SkipByteString() { Take(Count("byte string")); }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// Reads a structure value of a type with nfields fields; calls on_field(index) for each field sent.
template <class OnField>
void ReadStruct(Reader& r, size_t nfields, OnField on_field) {
  std::int64_t field = -1;
  for (;;) {
    std::uint64_t delta = r.Uint();
    if (delta == 0) return;
    if (delta > nfields || static_cast<std::uint64_t>(field + 1) + (delta - 1) >= nfields) {
      Refuse("grant: field number out of range");
    }
    field += static_cast<std::int64_t>(delta);
    on_field(static_cast<size_t>(field));
  }
}

std::int32_t TypeId(std::int64_t id) {
  if (id <= 0 || id > std::numeric_limits<std::int32_t>::max()) Refuse("grant: invalid type id");
  return static_cast<std::int32_t>(id);
}

struct FieldDef {
  std::string name;
  std::int32_t type = 0;
};

struct TypeDef {
  enum class Kind { List, Struct } kind = Kind::Struct;
  std::int32_t elem = 0;         // List
  std::vector<FieldDef> fields;  // Struct
};

class Decoder {
 public:
  SignInfo Decode(ByteView stream) {
    Reader r(stream);
    for (;;) {
      if (r.AtEnd()) Refuse(types_.empty() ? "grant: empty stream" : "grant: no value in stream");
      size_t length = r.Count("message");
      if (length == 0) Refuse("grant: empty message");
      Reader msg(r.Take(length));
      std::int64_t id = msg.Int();
      if (id < 0) {
        if (id == std::numeric_limits<std::int64_t>::min()) Refuse("grant: invalid type id");
        ReadTypeDefinition(msg, TypeId(-id));
        if (!msg.AtEnd()) Refuse("grant: extra data after type definition");
        continue;
      }
      SignInfo info = ReadSignInfo(msg, TypeId(id));
      if (!msg.AtEnd()) Refuse("grant: extra data after value");
      return info;  // anything after the first value is not part of the grant
    }
  }

 private:
  // Type description: field 1 list type {0 common {0 name, 1 id}, 1 element id};
  // field 2 structure type {0 common, 1 fields [{0 name, 1 type id}]}. Other kinds are refused.
  void ReadTypeDefinition(Reader& r, std::int32_t id) {
    if (id < kFirstUserId) Refuse(fmt::format("grant: type id {} is reserved", id));
    if (types_.count(id) != 0) Refuse(fmt::format("grant: duplicate type {}", id));
    std::optional<TypeDef> def;
    ReadStruct(r, 7, [&](size_t kind_field) {
      if (def) Refuse("grant: type description of several kinds");
      TypeDef t;
      if (kind_field == 1) {
        t.kind = TypeDef::Kind::List;
        ReadStruct(r, 2, [&](size_t f) {
          if (f == 0) {
            SkipCommonType(r);
          } else {
            t.elem = TypeId(r.Int());
          }
        });
        if (t.elem == 0) Refuse("grant: list type without element type");
      } else if (kind_field == 2) {
        t.kind = TypeDef::Kind::Struct;
        ReadStruct(r, 2, [&](size_t f) {
          if (f == 0) {
            SkipCommonType(r);
            return;
          }
          size_t count = r.Count("field list");
          for (size_t i = 0; i < count; ++i) {
            FieldDef& field = t.fields.emplace_back();  // grows only with what was really read
            ReadStruct(r, 2, [&](size_t ff) {
              if (ff == 0) {
                field.name = r.Text();
              } else {
                field.type = TypeId(r.Int());
              }
            });
            if (field.type == 0) Refuse("grant: field without type");
          }
        });
      } else {
        Refuse("grant: unsupported kind of type");
      }
      def = std::move(t);
    });
    if (!def) Refuse("grant: empty type description");
    types_.emplace(id, std::move(*def));
  }

  void SkipCommonType(Reader& r) {
    ReadStruct(r, 2, [&](size_t f) {
      if (f == 0) {
        r.SkipByteString();
      } else {
        (void)r.Int();
      }
    });
  }

  const TypeDef& Lookup(std::int32_t id, TypeDef::Kind kind, const std::string& what) {
    auto it = types_.find(id);
    if (it == types_.end()) {
      if (id < kFirstUserId) Refuse(fmt::format("grant: type mismatch for {}", what));
      Refuse(fmt::format("grant: undefined type {}", id));
    }
    if (it->second.kind != kind) Refuse(fmt::format("grant: type mismatch for {}", what));
    return it->second;
  }

  static void Expect(std::int32_t type, std::int64_t want, const std::string& what) {
    if (type != want) Refuse(fmt::format("grant: type mismatch for {}", what));
  }

  SignInfo ReadSignInfo(Reader& r, std::int32_t id) {
    const TypeDef& t = Lookup(id, TypeDef::Kind::Struct, "the grant");
    SignInfo info;
    ReadStruct(r, t.fields.size(), [&](size_t f) {
      const FieldDef& field = t.fields[f];
      if (field.name == "Header") {
        info.header = ReadHeader(r, field.type);
      } else if (field.name == "Body") {
        Expect(field.type, kBytesId, "Body");
        info.body = r.ByteString();
      } else {
        Skip(r, field.type, 1);
      }
    });
    return info;
  }

  Header ReadHeader(Reader& r, std::int32_t id) {
    const TypeDef& t = Lookup(id, TypeDef::Kind::Struct, "Header");
    Header header;
    ReadStruct(r, t.fields.size(), [&](size_t f) {
      const FieldDef& field = t.fields[f];
      if (field.name != "Subjects") {
        Skip(r, field.type, 2);
        return;
      }
      const TypeDef& list = Lookup(field.type, TypeDef::Kind::List, "Subjects");
      const TypeDef& elem = Lookup(list.elem, TypeDef::Kind::Struct, "Subjects");
      size_t count = r.Count("list");
      header.subjects.items.clear();
      for (size_t i = 0; i < count; ++i) ReadSubject(r, elem, header.subjects.items.emplace_back());
    });
    return header;
  }

  void ReadSubject(Reader& r, const TypeDef& t, HeaderSubject& subject) {
    ReadStruct(r, t.fields.size(), [&](size_t f) {
      const FieldDef& field = t.fields[f];
      if (field.name == "Name") {
        Expect(field.type, kStringId, "Name");
        subject.name = r.Text();
      } else if (field.name == "Offset") {
        Expect(field.type, kIntId, "Offset");
        subject.offset = r.Int();
      } else if (field.name == "Size") {
        Expect(field.type, kIntId, "Size");
        subject.size = r.Int();
      } else {
        Skip(r, field.type, 3);
      }
    });
  }

  // Skips one value of an unknown field.
  void Skip(Reader& r, std::int32_t id, int depth) {
    if (depth > kMaxDepth) Refuse("grant: values nested too deeply");
    switch (id) {
      case kBoolId:
      case kIntId:
      case kUintId:
      case kFloatId:
        (void)r.Uint();
        return;
      case kComplexId:
        (void)r.Uint();
        (void)r.Uint();
        return;
      case kBytesId:
      case kStringId:
        r.SkipByteString();
        return;
      default:
        break;
    }
    auto it = types_.find(id);
    if (it == types_.end()) Refuse(fmt::format("grant: cannot skip a value of type {}", id));
    const TypeDef& t = it->second;
    if (t.kind == TypeDef::Kind::List) {
      size_t count = r.Count("list");
      for (size_t i = 0; i < count; ++i) Skip(r, t.elem, depth + 1);
      return;
    }
    ReadStruct(r, t.fields.size(), [&](size_t f) { Skip(r, t.fields[f].type, depth + 1); });
  }

  std::map<std::int32_t, TypeDef> types_;
};

}  // namespace

const HeaderSubject* HeaderSubjectList::Get(std::string_view name) const {
  for (const auto& s : items) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

base::Result<ByteView> SignInfo::Range(const HeaderSubject& subject) const {
  const auto len = static_cast<std::uint64_t>(body.size());
  if (subject.offset < 0 || subject.size < 0 || static_cast<std::uint64_t>(subject.offset) > len ||
      static_cast<std::uint64_t>(subject.size) > len - static_cast<std::uint64_t>(subject.offset)) {
    return base::Fail(fmt::format("invalid grant: subject \"{}\" lies outside the body", subject.name));
  }
  return ByteView(body).subspan(static_cast<size_t>(subject.offset), static_cast<size_t>(subject.size));
}

base::Result<SignInfo> DecodeSignInfo(ByteView stream) {
  try {
    Decoder decoder;
    return decoder.Decode(stream);
  } catch (const DecodeFailure& f) {
    return base::Fail(f.text);
  } catch (const std::bad_alloc&) {
    return base::Fail("grant: out of memory");
  }
}

}  // namespace talvex::infrastructure::signinfo
