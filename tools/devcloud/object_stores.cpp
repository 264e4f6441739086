// The emulated UCloud and UpYun object stores: stateful buckets, their listing and error formats,
// and a signature check against what the signing service issued.
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "devcloud/accounts.h"
#include "devcloud/sync_storage_state.h"

namespace talvex::tools::devcloud {
namespace {

using Json = nlohmann::json;
using State = SyncStorage::State;

// Sent as the list iterator when no entries are left; otherwise that header holds the decimal
// index of the next entry.
constexpr const char* kUpyunListEnd = "g2gCZAAEbmV4dGQAA2VvZg";

// The whole text must be a number that fits an int: "12" gives 12, while "", "12x" and an
// overflowing value give the fallback. Negative numbers are accepted, so callers that need a range
// check it themselves.
int ToInt(const std::string& s, int fallback) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : fallback;
}

// Recomputes the signature from the request and the shared secret and compares it with the
// Authorization header. The Date header is part of the signed input, so a request without one is
// refused at once.
bool SignatureOK(const State& s, const Request& req, const std::string& path, const std::string& content_type,
                 const std::string& md5, const std::string& list_prefix) {
  return !req.Header("Date").empty() &&
         req.Header("Authorization") ==
             StoreSignature(s.secret, req.method, path, content_type, md5, list_prefix, req.Header("Date"));
}

// ---- UCloud ------------------------------------------------------------------------------------

Reply UCloudError(int status, int code, const std::string& msg) {
  return Reply::Json(Dump(Json{{"RetCode", code}, {"ErrMsg", msg}}), status);
}

Reply UCloud(State& s, const std::string& bucket, const Request& req) {
  // Drops the leading slash, so "/a/b.txt" is stored and signed as "a/b.txt". Upyun signs the full
  // path instead.
  const std::string key = req.path.empty() ? "" : req.path.substr(1);
  const bool list = key.empty() && req.method == "GET" && req.HasQuery("list");
  const std::string ctype = req.method == "POST" ? req.Header("Content-Type") : "";
  const std::string md5 = req.method == "POST" ? req.Header("Content-MD5") : "";
  // The prefix enters the signature only for a listing, and the content type and MD5 only for a
  // POST; for other requests they count as empty even when the headers are sent.
  if (!SignatureOK(s, req, key, ctype, md5, list ? req.Query("prefix") : "")) {
    return UCloudError(401, -148643, "signature verification failed");
  }
  // Held until the reply is built, because the references and iterators below point into the
  // shared maps.
  std::lock_guard lock(s.mu);
  // Indexing creates the bucket on first use, so there is no error for an unknown bucket.
  auto& objects = s.ucloud[bucket];
  if (list) {
    const std::string prefix = req.Query("prefix");
    const std::string marker = req.Query("marker");
    int limit = ToInt(req.Query("limit"), 20);
    if (limit <= 0) limit = 20;
    Json set = Json::array();
    std::string next;
    // The marker is the last name already delivered and upper_bound starts just after it. With a,
    // b, c and limit 2, the first page is a, b with NextMarker "b", and the second starts at c.
    for (auto it = objects.upper_bound(marker); it != objects.end(); ++it) {
      if (it->first.rfind(prefix, 0) != 0) continue;
      // Tested only once another matching object has turned up, so a page that ends exactly at the
      // last match leaves NextMarker empty.
      if (static_cast<int>(set.size()) == limit) {
        next = set.back()["FileName"];
        break;
      }
      set.push_back({{"FileName", it->first},
                     {"Size", it->second.data.size()},
                     {"ModifyTime", std::chrono::system_clock::to_time_t(it->second.modified)}});
    }
    return Reply::Json(Dump(Json{{"DataSet", set}, {"NextMarker", next}}));
  }
  if (key.empty()) return UCloudError(400, -1, "no key");
  if (req.method == "POST") {
    // The hash is optional; when sent, it must match the body before anything is stored. An
    // existing object under the key is then replaced.
    if (!md5.empty() && md5 != Md5Hex(req.body)) return UCloudError(400, -148660, "content md5 mismatch");
    objects[key] = StoredObject{req.body, ctype, std::chrono::system_clock::now(), {}};
    return Reply::Json("{}");
  }
  // Any method other than POST needs an existing object, so deleting a missing one gives 404.
  auto it = objects.find(key);
  if (it == objects.end()) return UCloudError(404, -148654, "file not exist");
  if (req.method == "DELETE") {
    objects.erase(it);
    return Reply::Status(204);
  }
  Reply r;
  r.content_type = it->second.content_type;
  r.headers.emplace_back("Last-Modified", HTTPDate(it->second.modified));
  r.body = it->second.data;
  const std::string range = req.Header("Range");
  if (req.method == "GET" && range.rfind("bytes=", 0) == 0) {
    std::string spec = range.substr(6);
    size_t dash = spec.find('-');
    size_t from = static_cast<size_t>(ToInt(spec.substr(0, dash), 0));
    // An open end such as "bytes=7-" runs to the last byte. For a 10-byte object it gives 7 to 9,
    // and "bytes=2-5" gives the 4 bytes from offset 2.
    size_t to = dash + 1 < spec.size() ? static_cast<size_t>(ToInt(spec.substr(dash + 1), 0)) : r.body.size() - 1;
    // An empty body is kept apart because size() - 1 would wrap round to a huge number in the
    // clamping below.
    if (r.body.empty()) {
      r.body.clear();
    } else {
      from = std::min(from, r.body.size());
      to = std::min(to, r.body.size() - 1);
      r.body = from <= to ? r.body.substr(from, to - from + 1) : "";
    }
    r.status = 206;
  }
  return r;
}

// ---- UpYun -------------------------------------------------------------------------------------

Reply UpyunError(int status, const std::string& code) {
  Reply r = Reply::Json(Dump(Json{{"code", ToInt(code, 0)}, {"msg", code}}), status);
  r.headers.emplace_back("X-Error-Code", code);
  return r;
}

Reply Upyun(State& s, const Request& req) {
  // "/bucket/key"
  size_t slash = req.path.find('/', 1);
  // The search starts at 1 to pass the leading slash. "/b/a/x.txt" gives bucket "b" and key
  // "a/x.txt"; "/b/" gives an empty key, the bucket's root; "/b" has no second slash and is
  // refused.
  if (req.path.size() < 2 || slash == std::string::npos) return UpyunError(404, "40400002");
  const std::string bucket = req.path.substr(1, slash - 1);
  const std::string key = req.path.substr(slash + 1);
  const std::string md5 = req.method == "PUT" ? req.Header("Content-MD5") : "";
  if (!SignatureOK(s, req, req.path, "", md5, "")) return UpyunError(401, "40100005");
  std::lock_guard lock(s.mu);
  auto& objects = s.upyun[bucket];
  const bool dir = key.empty() || key.back() == '/';
  if (dir && req.method == "GET") {
    // The entries directly below the directory: files, then sub-directories by their first name.
    std::vector<std::string> lines;
    std::set<std::string> subdirs;
    // The root counts as existing even when the bucket is empty; any other directory exists only
    // while some key starts with its name.
    bool exists = key.empty();
    for (const auto& [k, o] : objects) {
      if (k.rfind(key, 0) != 0) continue;
      exists = true;
      std::string rest = k.substr(key.size());
      size_t sub = rest.find('/');
      if (sub != std::string::npos) {
        // The insert succeeds only for the first key below a sub-directory, so each is listed
        // once. Listing "a/" with a/x, a/y/1 and a/y/2 gives one N line for x and one F line for
        // y.
        if (subdirs.insert(rest.substr(0, sub)).second) lines.push_back(rest.substr(0, sub) + "\tF\t0\t0");
        continue;
      }
      lines.push_back(rest + "\tN\t" + std::to_string(o.data.size()) + "\t" +
                      std::to_string(std::chrono::system_clock::to_time_t(o.modified)));
    }
    if (!exists) return UpyunError(404, "40400001");
    const int from = ToInt(req.Header("X-List-Iter"), 0);
    const int limit = std::max(1, ToInt(req.Header("X-List-Limit"), 100));
    Reply r;
    r.content_type = "text/plain";
    int i = from;
    for (; i < static_cast<int>(lines.size()) && i < from + limit; ++i) r.body += lines[static_cast<size_t>(i)] + "\n";
    r.headers.emplace_back("x-upyun-list-iter", i < static_cast<int>(lines.size()) ? std::to_string(i) : kUpyunListEnd);
    return r;
  }
  if (req.method == "PUT") {
    if (!md5.empty() && md5 != Md5Hex(req.body)) return UpyunError(400, "40000006");
    StoredObject o{req.body, req.Header("Content-Type"), std::chrono::system_clock::now(), {}};
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      // Header names are case-insensitive, so they are lowered before the match. The cast is
      // needed because tolower is undefined for negative char values.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The prefix is 13 characters long; the rest becomes the metadata name, and the prefix is
      // put back when the object is read.
      if (lower.rfind("x-upyun-meta-", 0) == 0) o.meta[lower.substr(13)] = v;
    }
    objects[key] = std::move(o);
    return Reply::Json("");
  }
  auto it = objects.find(key);
  if (it == objects.end()) return UpyunError(404, "40400001");
  if (req.method == "DELETE") {
    objects.erase(it);
    return Reply::Json("");
  }
  Reply r;
  r.content_type = it->second.content_type.empty() ? "application/octet-stream" : it->second.content_type;
  r.headers.emplace_back("Last-Modified", HTTPDate(it->second.modified));
  r.headers.emplace_back("x-upyun-file-size", std::to_string(it->second.data.size()));
  for (const auto& [k, v] : it->second.meta) r.headers.emplace_back("x-upyun-meta-" + k, v);
  r.body = it->second.data;
  return r;
}

}  // namespace

// Both routes share one state, which their lambdas keep alive. UCloud takes its bucket from the
// host name, Upyun from the path.
void InstallObjectStores(DevCloud& cloud, std::shared_ptr<State> state) {
  cloud.RouteHost(".ucloud.localhost", [state](const Request& req) {
    std::string host = req.Header("Host");
    // Cutting at the suffix drops a port as well: "photos.ucloud.localhost:8080" gives "photos".
    return UCloud(*state, host.substr(0, host.find(".ucloud.localhost")), req);
  });
  cloud.RouteHost("upyun.localhost", [state](const Request& req) { return Upyun(*state, req); });
}

}  // namespace talvex::tools::devcloud
