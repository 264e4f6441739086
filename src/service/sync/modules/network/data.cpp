/*
 * Converts the network record to and from JSON and merges connection lists entry by entry,
 * matching on type and file name. Decode replaces the list only after every entry has been read,
 * and Encode writes the shape that Decode reads. Comparing and merging go through ListOf, where an
 * absent list counts as empty, while the JSON keeps null and [] apart. Merge and
 * AddMissingConnections change this record, the cloud side, and only read the records passed in.
 */
#include "service/sync/modules/network/data.h"

#include <cstdio>

#include "infrastructure/base/json_wire.h"
#include "lib/rsa/rsa.h"
#include "service/sync/modules/fields/fields.h"

namespace talvex::service::sync::modules::network {

namespace {

namespace base = infrastructure::base;

const ConnectionList kEmpty;

// Gives a reference, not a copy, so the record must outlive its use; an absent list yields the
// static kEmpty.
const ConnectionList& ListOf(const Data& d) { return d.Connections ? *d.Connections : kEmpty; }

base::Status ReadConnection(const fields::Json& v, Connection& c) {
  // A null entry leaves c with empty fields and the caller still appends it: [null] decodes to one
  // connection with an empty type and file name.
  if (v.is_null()) return {};
  fields::Reader r(v);
  r.Read("type", c.Type).Read("filename", c.Filename);
  if (auto st = r.Status(); !st) return st;
  const fields::Json* contents = base::json::FindKey(v, "contents");
  if (contents == nullptr) return {};
  if (contents->is_null()) {
    c.Contents.reset();
    return {};
  }
  if (!contents->is_string()) {
    return base::Fail("field \"contents\": cannot decode " + std::string(contents->type_name()) + " into bytes");
  }
  auto bytes = lib::rsa::Base64Decode(contents->get_ref<const std::string&>());
  if (!bytes) return base::Fail(bytes.error().Wrap("field \"contents\""));
  c.Contents = std::move(*bytes);
  return {};
}

base::Status ReadConnections(const fields::Json& record, std::optional<ConnectionList>& out) {
  const fields::Json* v = base::json::FindKey(record, "connections");
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_array()) {
    return base::Fail("field \"connections\": cannot decode " + std::string(v->type_name()) + " into a list");
  }
  // Filled aside, so that a bad third entry out of five leaves out as it was.
  ConnectionList list;
  for (const auto& e : *v) {
    Connection c;
    if (auto st = ReadConnection(e, c); !st) return base::Fail(st.error().Wrap("connections"));
    list.items.push_back(std::move(c));
  }
  out = std::move(list);
  return {};
}

std::string ConnectionText(const Connection& c) {
  base::json::ObjectWriter w;
  w.Field("type", c.Type).Field("filename", c.Filename);
  if (c.Contents) {
    w.Field("contents", lib::rsa::Base64Encode(*c.Contents));
  } else {
    // Written as null rather than "", so that Decode restores absent contents and not an empty
    // file.
    w.FieldRaw("contents", "null");
  }
  return std::move(w).Finish();
}

}  // namespace

const Connection* ConnectionList::Get(std::string_view type, std::string_view filename) const {
  for (const auto& c : items) {
    if (c.Type == type && c.Filename == filename) return &c;
  }
  return nullptr;
}

// The pointer leads into items, so adding or removing connections may invalidate it.
Connection* ConnectionList::Get(std::string_view type, std::string_view filename) {
  for (auto& c : items) {
    if (c.Type == type && c.Filename == filename) return &c;
  }
  return nullptr;
}

ConnectionList ConnectionList::Delete(std::string_view type, std::string_view filename) const {
  ConnectionList out;
  for (const auto& c : items) {
    if (!(c.Type == type && c.Filename == filename)) out.items.push_back(c);
  }
  return out;
}

bool ConnectionList::Equal(const ConnectionList& other) const {
  if (items.size() != other.items.size()) return false;
  // Order does not matter. With equal lengths and unique identities this one-way search is enough:
  // cached {a, b} against local {a, c} fails at b.
  for (const auto& k : other.items) {
    const Connection* l = Get(k.Type, k.Filename);
    if (l == nullptr || l->Bytes() != k.Bytes()) {
      std::fprintf(stderr, "[Network] not equal: %s %s\n", k.Type.c_str(), k.Filename.c_str());
      return false;
    }
  }
  return true;
}

base::Status Data::Decode(std::string_view json) {
  auto value = fields::ParseRecord(Name(), json);
  if (!value) return tl::unexpected(value.error());
  fields::Reader r(*value);
  r.Read("version", Version);
  if (auto st = r.Status(); !st) return st;
  if (value->is_null()) return {};
  return ReadConnections(*value, Connections);
}

std::string Data::Encode() const {
  std::string list = "null";
  if (Connections) {
    list = "[";
    for (size_t i = 0; i < Connections->items.size(); ++i) {
      if (i > 0) list += ',';
      list += ConnectionText(Connections->items[i]);
    }
    list += ']';
  }
  base::json::ObjectWriter w;
  w.Field("version", Version).FieldRaw("connections", list);
  return std::move(w).Finish();
}

bool Data::Equal(const ifc::DataIFC& cache) const {
  const auto* k = fields::As<Data>(cache);
  return k != nullptr && ListOf(*this).Equal(ListOf(*k));
}

ConnectionList& Data::List() {
  if (!Connections) Connections.emplace();
  return *Connections;
}

// Works out this machine's changes as local against cache and replays them here. With cache {a=1,
// b=1}, local {a=2, c=1} and cloud {a=1, b=1, d=1}, a is overwritten with 2, c is appended and b
// is removed, which leaves {a=2, d=1, c=1}. The cache must not be this same record, because the
// removal loop replaces the list while walking the cached one.
void Data::Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) {
  const auto* l = fields::As<Data>(local);
  const auto* k = fields::As<Data>(cache);
  if (l == nullptr || k == nullptr) return;
  const ConnectionList& lc = ListOf(*l);
  const ConnectionList& kc = ListOf(*k);
  for (const auto& c : lc.items) {
    const Connection* before = kc.Get(c.Type, c.Filename);
    if (before != nullptr && before->SameAs(c)) continue;  // unchanged on this machine
    // List() creates a missing list, so it is called only once there is a change to store;
    // otherwise an absent list stays absent.
    if (Connection* mine = List().Get(c.Type, c.Filename)) {
      mine->Contents = c.Contents;
    } else {
      List().items.push_back(c);
    }
  }
  for (const auto& gone : kc.items) {
    if (lc.Get(gone.Type, gone.Filename) != nullptr) continue;
    if (Connections) *Connections = Connections->Delete(gone.Type, gone.Filename);
  }
}

// Only adds: a connection already in the cloud list keeps its cloud contents even when the local
// ones differ. The result tells whether this record changed.
bool Data::AddMissingConnections(const ifc::DataIFC& local) {
  const auto* l = fields::As<Data>(local);
  if (l == nullptr) return false;
  const ConnectionList& lc = ListOf(*l);
  if (ListOf(*this).items.empty()) {
    // A cloud record without connections takes this machine's whole list.
    if (lc.items.empty()) return false;
    Connections = lc;
    return true;
  }
  bool added = false;
  // Connections has a value from here on, since an absent list counts as empty and has returned
  // above.
  for (const auto& c : lc.items) {
    if (Connections->Get(c.Type, c.Filename) != nullptr) continue;
    Connections->items.push_back(c);
    added = true;
  }
  return added;
}

}  // namespace talvex::service::sync::modules::network
