#pragma once
// A small writer of grant streams (devcloud signs its grants with it; tests build malformed ones): the integer forms, messages, type definitions and
// structure values, so a test can build exactly the malformed or unusual stream it needs.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvex::tools::devcloud::grant {

using Bytes = std::vector<std::uint8_t>;

inline void PutUint(Bytes& out, std::uint64_t v) {
  std::uint8_t buf[9];
  size_t len = 0;
  if (v < 128) {
    buf[len++] = static_cast<std::uint8_t>(v);
  } else {
    int n = 0;
    for (std::uint64_t x = v; x != 0; x >>= 8) ++n;
    buf[len++] = static_cast<std::uint8_t>(256 - n);
    for (int i = n - 1; i >= 0; --i) buf[len++] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
  }
  out.insert(out.end(), buf, buf + len);
}

inline void PutInt(Bytes& out, std::int64_t v) {
  std::uint64_t u = v < 0 ? (~static_cast<std::uint64_t>(v) << 1) | 1 : static_cast<std::uint64_t>(v) << 1;
  PutUint(out, u);
}

inline void PutText(Bytes& out, std::string_view s) {
  PutUint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

inline void PutBytes(Bytes& out, const Bytes& b) {
  PutUint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A message: byte count, type id, payload.
inline Bytes Message(std::int64_t id, const Bytes& payload) {
  Bytes body;
  PutInt(body, id);
  Append(body, payload);
  Bytes out;
  PutUint(out, body.size());
  Append(out, body);
  return out;
}

struct Field {
  std::string name;
  std::int64_t type;
};

// Payload of a structure type definition.
inline Bytes StructType(std::string_view name, std::int64_t id, const std::vector<Field>& fields) {
  Bytes p;
  PutUint(p, 3);  // field 2: structure type
  PutUint(p, 1);  // common part
  if (!name.empty()) {
    PutUint(p, 1);
    PutText(p, name);
    PutUint(p, 1);
  } else {
    PutUint(p, 2);
  }
  PutInt(p, id);
  PutUint(p, 0);
  PutUint(p, 1);  // field list
  PutUint(p, fields.size());
  for (const auto& f : fields) {
    PutUint(p, 1);
    PutText(p, f.name);
    PutUint(p, 1);
    PutInt(p, f.type);
    PutUint(p, 0);
  }
  PutUint(p, 0);  // end of structure type
  PutUint(p, 0);  // end of description
  return p;
}

// Payload of a list type definition.
inline Bytes ListType(std::string_view name, std::int64_t id, std::int64_t elem) {
  Bytes p;
  PutUint(p, 2);  // field 1: list type
  PutUint(p, 1);
  PutUint(p, 1);
  PutText(p, name);
  PutUint(p, 1);
  PutInt(p, id);
  PutUint(p, 0);
  PutUint(p, 1);
  PutInt(p, elem);
  PutUint(p, 0);
  PutUint(p, 0);
  return p;
}

// Builds a structure value field by field (fields in increasing order).
class StructValue {
 public:
  StructValue& Uint(int field, std::uint64_t v) {
    Delta(field);
    PutUint(out_, v);
    return *this;
  }
  StructValue& Int(int field, std::int64_t v) {
    Delta(field);
    PutInt(out_, v);
    return *this;
  }
  StructValue& Text(int field, std::string_view v) {
    Delta(field);
    PutText(out_, v);
    return *this;
  }
  StructValue& ByteString(int field, const Bytes& v) {
    Delta(field);
    PutBytes(out_, v);
    return *this;
  }
  // A nested value written by the caller (structure value, list).
  StructValue& Raw(int field, const Bytes& v) {
    Delta(field);
    Append(out_, v);
    return *this;
  }
  Bytes Done() const {
    Bytes out = out_;
    out.push_back(0);
    return out;
  }

 private:
  void Delta(int field) {
    PutUint(out_, static_cast<std::uint64_t>(field - last_));
    last_ = field;
  }
  Bytes out_;
  int last_ = -1;
};

struct Subject {
  std::string name;
  std::int64_t offset;
  std::int64_t size;
};

inline Bytes SubjectList(const std::vector<Subject>& subjects) {
  Bytes out;
  PutUint(out, subjects.size());
  for (const auto& s : subjects) {
    StructValue v;
    if (!s.name.empty()) v.Text(0, s.name);
    if (s.offset != 0) v.Int(1, s.offset);
    if (s.size != 0) v.Int(2, s.size);
    Append(out, v.Done());
  }
  return out;
}

// The type definitions the vendor's server sends: SignInfo 65, Header 66, []*HeaderSubject 68,
// HeaderSubject 67.
inline Bytes StandardTypes() {
  Bytes out;
  Append(out, Message(-65, StructType("SignInfo", 65, {{"Header", 66}, {"Body", 5}})));
  Append(out, Message(-66, StructType("Header", 66, {{"Subjects", 68}})));
  Append(out, Message(-68, ListType("[]*main.HeaderSubject", 68, 67)));
  Append(out, Message(-67, StructType("", 67, {{"Name", 6}, {"Offset", 2}, {"Size", 2}})));
  return out;
}

// A whole grant in the server's layout.
inline Bytes Grant(const std::vector<Subject>& subjects, const Bytes& body) {
  Bytes out = StandardTypes();
  StructValue header;
  header.Raw(0, SubjectList(subjects));
  StructValue info;
  info.Raw(0, header.Done());
  if (!body.empty()) info.ByteString(1, body);
  Append(out, Message(65, info.Done()));
  return out;
}

}  // namespace talvex::tools::devcloud::grant
