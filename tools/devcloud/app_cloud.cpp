/*
 * Imitates the cloud API's per-user services from memory: a message queue, access lists, object
 * storage with metadata, and space usage. Storing a file takes three steps in order: the acl route
 * returns a signed URL, a PUT to that URL stores the content, and a PUT to the meta route records
 * it. Usage is then summed over the recorded entries. Handlers find the user from the token before
 * locking the State, so its mutex and the one in Accounts are never held together.
 */
#include "devcloud/app_cloud.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace talvex::tools::devcloud {
namespace {

using Json = nlohmann::json;

constexpr int kNotExist = 2004;
// 1073741824 bytes (1 GiB), reported for users without a SetSpace value.
constexpr int64_t kDefaultSpace = int64_t{1} << 30;

// Content-MD5 carries the raw digest in base64, not hex: 16 bytes become 24 characters.
// EVP_EncodeBlock also writes a terminating NUL, which its returned length leaves out.
std::string Base64Md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  unsigned char out[64] = {};
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Malformed text and valid JSON that is not an object both give nullopt, so callers may look up
// keys without checking further.
std::optional<Json> ParseBody(const std::string& body) {
  auto j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The accounts, base_url and secret are set during installation and then only read, so handlers
// use them without the lock. The maps need mu.
struct AppCloud::State {
  std::shared_ptr<Accounts> accounts;
  std::string base_url;
  std::string secret = RandomHex(16);
  mutable std::mutex mu;
  // The order is kept beside the message because the client's seqid is compared with it, whereas a
  // caller may put any msgid in the message itself.
  struct Queued {
    int64_t order;
    Json message;
  };
  std::map<std::string, std::vector<Queued>> messages;  // by uid
  // The highest order used so far for the user; PostMessage takes the next one.
  std::map<std::string, int64_t> next_id;                // by uid
  // The entry under the empty edition serves as the fallback for editions without a list.
  std::map<std::string, std::string> allow_lists;        // by edition
  std::map<std::string, int64_t> space;                  // by uid
  std::map<std::string, int64_t> other_usage;            // by uid
  std::map<std::string, std::string> objects;            // by object name
  // Only the object's name is held, so size and checksum come from the content as it is when asked
  // for.
  struct Meta {
    std::string id;
    std::string object;
  };
  std::map<std::string, Meta> metas;  // by uid "\n" bin_path "\n" key

  // The uid comes first so that the usage route can pick out a user's entries by prefix.
  static std::string MetaKey(const std::string& uid, const std::string& bin, const std::string& key) {
    return uid + "\n" + bin + "\n" + key;
  }
  // Covers only the object name, so the acl route hands out the same URL for put and get.
  std::string Sign(const std::string& object) const { return Md5Hex(secret + object); }

  // The account of the request's token, or "".
  std::string UidOf(const Request& req) const {
    // An empty token header falls through to the cookie here.
    std::string token = req.Header("token");
    if (token.empty()) token = req.Cookie("token");
    if (token.empty() || !accounts->TokenValid(token)) return "";
    auto info = accounts->FindToken(token);
    return info ? info->uid : "";
  }
};

// Hashing gives a name of lowercase hex digits, which the object route's pattern requires. Callers
// cut off the "/devcloud/oss/" prefix to get the key used in objects, so the prefix must stay the
// same in all of these places.
std::string AppCloud::ObjectPath(const std::string& uid, const std::string& bin_path, const std::string& key) {
  return "/devcloud/oss/" + Md5Hex(uid + "\n" + bin_path + "\n" + key);
}

std::string AppCloud::PostMessage(const std::string& uid, const Json& message) {
  Json m = message;
  auto account = state_->accounts->FindAccount(uid);
  // Filled in only when the message has no to_uid and the account exists; a message for an unknown
  // uid is queued without it.
  if (!m.contains("to_uid") && account) m["to_uid"] = account->openid;
  std::lock_guard lock(state_->mu);
  const int64_t id = ++state_->next_id[uid];
  if (!m.contains("msgid")) m["msgid"] = std::to_string(id);
  if (!m.contains("version")) m["version"] = "1.0";
  state_->messages[uid].push_back({id, m});
  // A caller's msgid need not be a string: the number 7 is returned as "7".
  return m["msgid"].is_string() ? m["msgid"].get<std::string>() : m["msgid"].dump();
}

void AppCloud::PostRawMessage(const std::string& uid, int64_t order, const Json& message) {
  std::lock_guard lock(state_->mu);
  // Moves the counter up but never down, so later PostMessage calls stay above this order. With
  // the counter at 3, order 10 makes the next message 11, while order 2 leaves the next at 4.
  if (state_->next_id[uid] < order) state_->next_id[uid] = order;
  state_->messages[uid].push_back({order, message});
}

void AppCloud::SetAllowList(const std::string& edition, const std::string& list_json) {
  std::lock_guard lock(state_->mu);
  state_->allow_lists[edition] = list_json;
}

void AppCloud::SetSpace(const std::string& uid, int64_t total_size) {
  std::lock_guard lock(state_->mu);
  state_->space[uid] = total_size;
}

void AppCloud::SetOtherUsage(const std::string& uid, int64_t bytes) {
  std::lock_guard lock(state_->mu);
  state_->other_usage[uid] = bytes;
}

std::optional<std::string> AppCloud::StoredObject(const std::string& uid, const std::string& bin_path,
                                                  const std::string& key) const {
  const std::string name = ObjectPath(uid, bin_path, key).substr(std::string("/devcloud/oss/").size());
  std::lock_guard lock(state_->mu);
  auto it = state_->objects.find(name);
  if (it == state_->objects.end()) return std::nullopt;
  return it->second;
}

bool AppCloud::HasMeta(const std::string& uid, const std::string& bin_path, const std::string& key) const {
  std::lock_guard lock(state_->mu);
  return state_->metas.count(State::MetaKey(uid, bin_path, key)) > 0;
}

std::shared_ptr<AppCloud> InstallAppCloud(DevCloud& cloud, std::shared_ptr<Accounts> accounts) {
  auto s = std::make_shared<AppCloud::State>();
  s->accounts = std::move(accounts);
  // Read once, so signed URLs keep the address known at installation.
  s->base_url = cloud.BaseURL();
  auto unauthorized = [] { return Reply::Status(401, R"({"result":false,"code":401,"msg":"invalid token"})"); };

  cloud.Route("GET", DevCloud::Exact("/api/v0/msg/client"), [s, unauthorized](const Request& req) {
    const std::string uid = s->UidOf(req);
    if (uid.empty()) return unauthorized();
    int64_t after = 0;
    try {
      // Missing, non-numeric or overflowing text makes stoll throw, which becomes code 10000
      // below.
      after = std::stoll(req.Query("seqid"));
    } catch (...) {
      return Reply::Failure(10000, "bad seqid");
    }
    Json out = Json::array();
    {
      std::lock_guard lock(s->mu);
      // Sorts a copy because raw messages may be posted out of order. The stable sort keeps
      // messages of equal order in the order they were posted.
      std::vector<AppCloud::State::Queued> queued = s->messages[uid];
      std::stable_sort(queued.begin(), queued.end(), [](auto& a, auto& b) { return a.order < b.order; });
      for (const auto& q : queued) {
        // Strictly greater: with orders 1, 2 and 3, seqid 2 returns only the third. Nothing is
        // removed from the queue, so asking again with the same seqid repeats the answer.
        if (q.order > after) out.push_back(q.message);
      }
    }
    // Having nothing new is reported as a failure code, not as an empty array.
    if (out.empty()) return Reply::Failure(kNotExist, "record not exist");
    return Reply::Success(Dump(out));
  });

  cloud.Route("GET", DevCloud::Exact("/api/v0/access/list"), [s, unauthorized](const Request& req) {
    if (s->UidOf(req).empty()) return unauthorized();
    std::lock_guard lock(s->mu);
    auto it = s->allow_lists.find(req.Query("os_edition"));
    // Tries the requested edition, then the empty one, and settles for an empty list when neither
    // is set.
    if (it == s->allow_lists.end()) it = s->allow_lists.find("");
    if (it == s->allow_lists.end()) return Reply::Success("[]");
    return Reply::Success(it->second);
  });

  cloud.Route("GET", DevCloud::Exact("/api/v0/app/acl"), [s, unauthorized](const Request& req) {
    const std::string uid = s->UidOf(req);
    if (uid.empty()) return unauthorized();
    const std::string method = req.Query("method");
    if (method != "put" && method != "get") return Reply::Failure(10000, "bad method");
    if (req.Query("bin_path").empty() || req.Query("key").empty()) return Reply::Failure(10000, "missing key");
    const std::string path = AppCloud::ObjectPath(uid, req.Query("bin_path"), req.Query("key"));
    const std::string object = path.substr(std::string("/devcloud/oss/").size());
    Json data = {{"uss", 4}, {"acl", {{"sign_url", s->base_url + path + "?Signature=" + s->Sign(object)}}}};
    return Reply::Success(Dump(data));
  });

  cloud.Route("", "/devcloud/oss/([0-9a-f]+)", [s](const Request& req) {
    const std::string object = req.captures.at(0);
    // The signature takes the place of a token here: the handler identifies no user.
    if (req.Query("Signature") != s->Sign(object)) return Reply::Status(403, "signature does not match");
    std::lock_guard lock(s->mu);
    if (req.method == "PUT") {
      // Checked before storing, so a failed upload leaves the earlier content in place.
      if (req.Header("Content-MD5") != Base64Md5(req.body)) return Reply::Status(400, "Content-MD5 does not match");
      s->objects[object] = req.body;
      return Reply::Status(200);
    }
    if (req.method == "GET") {
      auto it = s->objects.find(object);
      if (it == s->objects.end()) return Reply::Status(404, "no such object");
      Reply r;
      r.body = it->second;
      r.content_type = "application/octet-stream";
      r.headers.push_back({"Content-MD5", Base64Md5(it->second)});
      return r;
    }
    return Reply::Status(405);
  });

  // The caller must hold s->mu. Checksum and size are computed from the current content, so a new
  // upload shows in the record without another PUT to the meta route.
  auto meta_record = [s](const std::string& uid, const std::string& bin, const std::string& key) -> std::optional<Json> {
    auto it = s->metas.find(AppCloud::State::MetaKey(uid, bin, key));
    if (it == s->metas.end()) return std::nullopt;
    auto obj = s->objects.find(it->second.object);
    const std::string data = obj == s->objects.end() ? std::string() : obj->second;
    return Json{{"id", it->second.id},   {"appid", Md5Hex(bin).substr(0, 8)},
                {"key", key},            {"md5", Md5Hex(data)},
                {"size", data.size()},   {"uss", 4}};
  };

  cloud.Route("", DevCloud::Exact("/api/v0/app/meta"), [s, unauthorized, meta_record](const Request& req) {
    const std::string uid = s->UidOf(req);
    if (uid.empty()) return unauthorized();
    std::string bin = req.Query("bin_path"), key = req.Query("key");
    // GET names the entry in the query, the other methods in the JSON body. Fields missing from
    // the body become empty strings.
    if (req.method != "GET") {
      auto body = ParseBody(req.body);
      if (!body) return Reply::Failure(10000, "body is not a JSON object");
      bin = Str(*body, "bin_path");
      key = Str(*body, "key");
    }
    // Held to the end of the handler, because meta_record reads the maps without locking.
    std::lock_guard lock(s->mu);
    const std::string mkey = AppCloud::State::MetaKey(uid, bin, key);
    const std::string object = AppCloud::ObjectPath(uid, bin, key).substr(std::string("/devcloud/oss/").size());
    if (req.method == "GET") {
      auto rec = meta_record(uid, bin, key);
      if (!rec) return Reply::Failure(kNotExist, "record not exist");
      return Reply::Success(Dump(*rec));
    }
    if (req.method == "PUT") {
      // The content must have been uploaded first; a record for an unknown object is refused.
      if (s->objects.count(object) == 0) return Reply::Failure(kNotExist, "record not exist");
      auto& meta = s->metas[mkey];
      // The id is made on the first PUT and kept on later ones for the same entry.
      if (meta.id.empty()) meta.id = RandomHex(8);
      meta.object = object;
      // The entry was written above under the same lock, so the optional has a value.
      return Reply::Success(Dump(*meta_record(uid, bin, key)));
    }
    if (req.method == "DELETE") {
      // Removes only the record. The content stays in objects, where StoredObject still finds it,
      // but no longer counts towards usage.
      if (s->metas.erase(mkey) == 0) return Reply::Failure(kNotExist, "record not exist");
      return Reply::Success(Dump(Json(key)));
    }
    return Reply::Status(405);
  });

  cloud.Route("GET", DevCloud::Exact("/api/v0/user/space/usage"), [s, unauthorized](const Request& req) {
    const std::string uid = s->UidOf(req);
    if (uid.empty()) return unauthorized();
    std::lock_guard lock(s->mu);
    std::map<std::string, int64_t> by_app;
    // The newline ends the uid, so the prefix for user "1" does not match entries of user "10".
    const std::string prefix = uid + "\n";
    for (const auto& [k, meta] : s->metas) {
      if (k.compare(0, prefix.size(), prefix) != 0) continue;
      // Takes the text between the two newlines. For "42\n/usr/bin/a\nsave" the prefix is 3 long
      // and the next newline is at 13, which leaves the 10 characters "/usr/bin/a".
      const std::string bin = k.substr(prefix.size(), k.find('\n', prefix.size()) - prefix.size());
      auto obj = s->objects.find(meta.object);
      // Adds up all keys of one program: entries of 100 and 50 bytes are listed as 150.
      by_app[bin] += obj == s->objects.end() ? 0 : static_cast<int64_t>(obj->second.size());
    }
    Json list = Json::array();
    for (const auto& [bin, size] : by_app) list.push_back({{"bin_path", bin}, {"size", size}});
    // Listed as soon as a value was set, even 0, under a fixed path of its own.
    if (auto o = s->other_usage.find(uid); o != s->other_usage.end()) {
      list.push_back({{"bin_path", "/usr/bin/other"}, {"size", o->second}});
    }
    auto total = s->space.find(uid);
    Json data = {{"userid", uid}, {"total_size", total == s->space.end() ? kDefaultSpace : total->second},
                 {"use_list", list}};
    return Reply::Success(Dump(data));
  });

  auto handle = std::make_shared<AppCloud>(s);
  cloud.Route("POST", DevCloud::Exact("/devcloud/messages"), [handle](const Request& req) {
    auto body = ParseBody(req.body);
    if (!body || !body->contains("message") || !(*body)["message"].is_object()) {
      return Reply::Failure(10000, "body must be {\"uid\",\"message\":{}}");
    }
    const std::string id = handle->PostMessage(Str(*body, "uid"), (*body)["message"]);
    return Reply::Success(Dump(Json{{"msgid", id}}));
  });
  cloud.Route("POST", DevCloud::Exact("/devcloud/accesslist"), [handle](const Request& req) {
    auto body = ParseBody(req.body);
    if (!body || !body->contains("list") || !(*body)["list"].is_array()) {
      return Reply::Failure(10000, "body must be {\"edition\",\"list\":[]}");
    }
    // The list is stored as text, and the access list route sends it back unchanged.
    handle->SetAllowList(Str(*body, "edition"), Dump((*body)["list"]));
    return Reply::Success();
  });
  cloud.Route("POST", DevCloud::Exact("/devcloud/space"), [handle](const Request& req) {
    auto body = ParseBody(req.body);
    // A missing total_size reads as null through operator[], which fails the integer check like a
    // value of the wrong type.
    if (!body || !(*body)["total_size"].is_number_integer()) return Reply::Failure(10000, "bad body");
    handle->SetSpace(Str(*body, "uid"), (*body)["total_size"].get<int64_t>());
    return Reply::Success();
  });
  return handle;
}

}  // namespace talvex::tools::devcloud
