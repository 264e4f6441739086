/*
 * Maps keys to object names in one bucket and back again. On the way in a key is checked element
 * by element, joined to the prefix and given a ".version" suffix; on the way out the listing
 * iterator cuts prefix and suffix off. Latest and the removal of all versions compare keys that
 * come out of that listing, so a change to the naming must be made in both directions.
 * CloudStorage adds a deadline and forwards to the core it shares.
 */
#include "infrastructure/storage/storage.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud-blob/share/share.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/storage/init_env.h"
#include "infrastructure/utils/http_client.h"
#include "infrastructure/utils/http_exchange.h"

namespace talvex::infrastructure::storage {
namespace {

// An empty type attached as the error's detail. IsNotFound searches for this type, so the wording
// of the message can change without breaking the test.
struct NotFoundTag {};

// A slash-separated path cleaned as a file-system path join does: repeated separators collapse,
// "." and ".." elements are resolved, no trailing separator; "" stays "".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound includes the size so that the element after a final "/" is visited too; once end is
  // the size, pos becomes size + 1 and the loop stops.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view el = path.substr(pos, end - pos);
    pos = end + 1;
    if (el.empty() || el == ".") continue;
    // ".." takes away the element before it, so "a/b/../c" gives "a/c". With nothing to take away,
    // a relative path keeps it ("../x"), while a rooted path drops it, as nothing lies above "/".
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Reached by a relative path with no element left, such as "a/.."; List turns this "." back into
  // an empty prefix.
  if (out.empty()) return ".";
  return out;
}

// An empty side adds no separator; otherwise a key without a prefix would become the rooted
// "/key".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace

base::Error ErrNotFound() { return base::Error::WithDetail("key or version does not Found", NotFoundTag{}); }

bool IsNotFound(const base::Error& err) { return err.Find<NotFoundTag>() != nullptr; }

bool ValidObjectName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

base::Status Storage::checkKey(std::string_view key) const {
  // Every element of a key must be a plain name: no empty, "." or ".." element, so that a key can
  // neither reach another object through the path cleaning nor leave the user's prefix.
  size_t pos = 0;
  // Because the bound includes the size, an empty key and a trailing "/" both yield an empty
  // element and are refused: "a/" is checked as "a" and then "".
  while (pos <= key.size()) {
    size_t end = key.find('/', pos);
    if (end == std::string_view::npos) end = key.size();
    if (!ValidObjectName(key.substr(pos, end - pos))) {
      return base::Fail("invalid key " + base::json::Quote(key));
    }
    pos = end + 1;
  }
  return {};
}

// Prefix "p/7", key "a/b" and version "00000000000012" give "p/7/a/b.00000000000012";
// ListIterator::Next undoes exactly this form.
std::string Storage::ToPath(std::string_view key, std::string_view version) const {
  std::string path = Join(prefix_, key);
  if (!version.empty()) path += "." + std::string(version);
  return path;
}

base::Result<std::string> Storage::NewVersion(const Context& ctx) const {
  utils::ExchangeRequest req;
  req.method = "GET";
  req.url = config::GetString(kTalvexSyncServerAPI) + "/timeVersion";
  req.headers.emplace_back("Cookie", utils::CookieHeader({{"token", token_}}));
  auto resp = utils::StoreHttpClient().Exchange(ctx, req);
  if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("http do"));
  if (resp.status != 200) {
    return base::Fail(base::Error("HTTP status " + std::to_string(resp.status)).Wrap("time version"));
  }
  auto j = base::json::Parse(resp.body);
  std::string version;
  if (!j) return base::Fail(j.error().Wrap("decode result"));
  if (!j->is_object() && !j->is_null()) return base::Fail(base::Error("not a JSON object").Wrap("decode result"));
  if (auto st = base::json::ReadField(*j, "timeVersion", version); !st) return base::Fail(st.error().Wrap("decode result"));
  // Next recognises a version by this exact length within the last path element, so a version of
  // another length, or one with a "/", would not be split from its key again in a listing.
  if (version.size() != kVersionLength || version.find('/') != std::string::npos) {
    return base::Fail(base::Error("version " + base::json::Quote(version) + " is not " +
                                  std::to_string(kVersionLength) + " characters")
                          .Wrap("time version"));
  }
  return version;
}

// Returns the version written, or "" for an unversioned object. The version is fetched before the
// write, so a failure there leaves the bucket untouched.
base::Result<std::string> Storage::Set(const Context& ctx, const std::string& key, std::string_view content,
                                       const SetOptions& options) const {
  if (auto st = checkKey(key); !st) return tl::unexpected(st.error());
  std::string version;
  if (options.NewVersion) {
    auto v = NewVersion(ctx);
    if (!v) return base::Fail(v.error().Wrap("NewVersion"));
    version = *v;
  }
  const std::string spath = ToPath(key, version);
  cloud_blob::WriteOptions wo;
  wo.ContentMD5 = cloud_blob::MD5(content);
  if (auto st = Bucket->WriteAll(ctx, spath, content, wo); !st) {
    return base::Fail(st.error().Wrap("WriteAll spath:" + spath));
  }
  return version;
}

// The result carries the resolved version, so a caller asking for "latest" learns which one it
// got. That case lists first and reads second; an object deleted between the two steps ends in the
// read's not-found branch.
base::Result<GetResult> Storage::Get(const Context& ctx, const std::string& key, const GetOptions& options) const {
  if (auto st = checkKey(key); !st) return tl::unexpected(st.error());
  std::string version = options.Version;
  if (version == "latest") {
    auto v = Latest(ctx, key);
    if (!v) return base::Fail(v.error().Wrap("Latest"));
    version = *v;
  }
  auto data = Bucket->ReadAll(ctx, ToPath(key, version));
  if (!data) {
    // The bucket's own missing-object error is replaced by the shared one, so callers need only
    // IsNotFound whichever step failed to find the object.
    if (cloud_blob::share::IsNotExist(data.error())) return base::Fail(ErrNotFound());
    return base::Fail(data.error().Wrap("ReadAll"));
  }
  return GetResult{version, std::move(*data)};
}

base::Result<std::string> Storage::Latest(const Context& ctx, const std::string& key) const {
  if (auto st = checkKey(key); !st) return tl::unexpected(st.error());
  auto it = List(ctx, {key});
  std::vector<std::string> versions;
  while (true) {
    auto next = it.Next();
    if (!next) return base::Fail(next.error().Wrap("Next"));
    if (!*next) break;
    // The listing goes by the start of the name, so a search for "app" may also bring "app2" or
    // "app/x"; only the exact key counts.
    if ((*next)->Key == key) versions.push_back((*next)->Version);
  }
  if (versions.empty()) return base::Fail(ErrNotFound());
  // Versions have one length, so comparing them as text orders them as long as the server hands
  // out ascending values. An unversioned object takes part as "", which sorts lowest: it wins only
  // when it is alone, and Get then reads the bare name.
  return *std::max_element(versions.begin(), versions.end());
}

// With a version, one object is deleted directly and the bucket's answer is returned as it is.
// Without one, the unversioned object goes as well, and the first failed delete stops the loop
// with the remaining objects still in place.
base::Status Storage::Remove(const Context& ctx, const std::string& key, const DeleteOptions& options) const {
  if (auto st = checkKey(key); !st) return st;
  if (!options.Version.empty()) return Bucket->Delete(ctx, ToPath(key, options.Version));
  // Collect first, then delete: deleting while paging would move the listing under our feet.
  std::vector<std::string> names;
  auto it = List(ctx, {key});
  while (true) {
    auto next = it.Next();
    if (!next) return base::Fail(next.error().Wrap("Next"));
    if (!*next) break;
    if ((*next)->Key == key) names.push_back(ToPath(key, (*next)->Version));
  }
  if (names.empty()) return base::Fail("Not Found");
  for (const auto& name : names) {
    if (auto st = Bucket->Delete(ctx, name); !st) return base::Fail(st.error().Wrap("Delete"));
  }
  return {};
}

ListIterator Storage::List(const Context& ctx, const ListOptions& options) const {
  std::string listing = ToPath(options.Prefix, "");
  // The whole prefix: only this user's objects ("p/7/…"), not those of "p/70/…".
  if (options.Prefix.empty() && !listing.empty()) listing += "/";
  // Stored names begin with the cleaned prefix, because ToPath cleans it while joining. The
  // iterator must strip that same form, not the raw prefix_.
  std::string stored_prefix = CleanPath(prefix_);
  if (stored_prefix == ".") stored_prefix.clear();
  return ListIterator(stored_prefix, Bucket->List(ctx, listing));
}

base::Result<std::optional<ListObject>> ListIterator::Next() {
  auto next = it_.Next();
  if (!next) return base::Fail(next.error().Wrap("Next"));
  if (!*next) return std::optional<ListObject>();
  std::string name = (*next)->Key;
  // One character more than the prefix is cut, for the separator: with prefix "p/7", "p/7/a"
  // becomes "a".
  if (!prefix_.empty() && name.rfind(prefix_, 0) == 0) {
    name.erase(0, std::min(name.size(), prefix_.size() + 1));
  }
  ListObject obj;
  obj.Size = (*next)->Size;
  size_t dot = std::string::npos;
  // Looks backwards for the last dot and gives up at a "/", so that a dot in an earlier path
  // element is not taken for the start of a version.
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') {
      dot = i;
      break;
    }
  }
  // Only the length decides: "a.conf" stays a key without a version, while "a.conf.00000000000012"
  // splits into "a.conf" and the 14 characters after the last dot.
  if (dot != std::string::npos && name.size() - dot == kVersionLength + 1) {
    obj.Key = name.substr(0, dot);
    obj.Version = name.substr(dot + 1);
  } else {
    obj.Key = name;
  }
  return std::optional<ListObject>(std::move(obj));
}

// The one deadline covers the whole operation, so for "latest" the listing and the read share it.
base::Result<GetResult> CloudStorage::Get(const std::string& key, const GetOptions& options) const {
  return core_->Get(Context::WithTimeout(kDeadline), key, options);
}

base::Result<std::string> CloudStorage::Set(const std::string& key, std::string_view content,
                                            const SetOptions& options) const {
  return core_->Set(Context::WithTimeout(kDeadline), key, content, options);
}

base::Result<GetResult> CloudStorage::GetLatest(const std::string& key) const { return Get(key, {"latest"}); }

}  // namespace talvex::infrastructure::storage
