/*
 * Keeps the table of applications admitted by executable path and fills it from the cloud or the
 * keyring. RefreshWhiteList downloads a JSON array, decodes it, replaces the process-wide table
 * and then stores that table; Attach turns to the stored copy when the refresh fails. Lookups hold
 * a shared lock and return copies, while Replace and MergeJSON build their maps first and take the
 * exclusive lock just to install them. CheckDbusSender resolves a D-Bus sender to its executable
 * and looks that up, so it finds nobody until the table has been filled.
 */
#include "service/kvcloud/whitelist.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infrastructure/base/json_wire.h"
#include "infrastructure/dbus_conn/export.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/log/log.h"
#include "service/core/api.h"
#include "service/kvcloud/client/http.h"
#include "service/kvcloud/daemon.h"

namespace talvex::service::kvcloud {
namespace {

namespace errno_ = infrastructure::errno_;
namespace json = infrastructure::base::json;

}  // namespace

// The reads are chained and the reader's status is asked for once at the end. Callers pass a fresh
// item and drop it on an error.
base::Status DecodeWhiteItem(const nlohmann::json& value, WhiteItem& out) {
  if (!value.is_object()) return base::Fail("allow-list entry is not a JSON object");
  json::ObjectReader r(value);
  r.Read("name", out.Name)
      .Read("appid", out.AppID)
      .Read("path", out.Path)
      .Read("lang_path", out.LangPath)
      .Read("msg_callback", out.MsgCallback)
      .Read("show_switcher", out.ShowSwitcher)
      .Read("icon_path", out.IconPath)
      .Read("check_shell", out.CheckShell);
  return r.Status();
}

// The ordered JSON type keeps the keys in the order of these assignments.
nlohmann::ordered_json EncodeWhiteItem(const WhiteItem& item) {
  nlohmann::ordered_json j;
  j["name"] = item.Name;
  j["appid"] = item.AppID;
  j["path"] = item.Path;
  j["lang_path"] = item.LangPath;
  j["msg_callback"] = item.MsgCallback;
  j["show_switcher"] = item.ShowSwitcher;
  if (!item.IconPath.empty()) j["icon_path"] = item.IconPath;
  if (!item.CheckShell.empty()) j["check_shell"] = item.CheckShell;
  return j;
}

// The two maps are keyed apart. If one appid comes with /x and then with /y, both paths stay in
// list_ and are admitted, while path_ leads the appid to /y, whose call-back is then used.
void WhiteList::Replace(const std::vector<WhiteItem>& items) {
  std::map<std::string, WhiteItem> list;
  std::map<std::string, std::string> path;
  for (const auto& item : items) {
    list[item.Path] = item;
    path[item.AppID] = item.Path;
  }
  // Both maps change under one lock; otherwise a reader could follow an appid from the new map
  // into the old list.
  std::unique_lock lock(mu_);
  list_ = std::move(list);
  path_ = std::move(path);
}

// Everything is decoded into local maps before the lock is taken, so an error at any entry leaves
// the current list untouched. Entries that the text does not mention stay.
base::Status WhiteList::MergeJSON(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("stored allow-list is not a JSON object");
  std::map<std::string, WhiteItem> list;
  std::map<std::string, std::string> path;
  // A missing or null "list" counts as empty, and so does "path" below; any other non-object is an
  // error.
  if (const auto* l = json::FindKey(*parsed, "list"); l != nullptr && !l->is_null()) {
    if (!l->is_object()) return base::Fail("stored allow-list: \"list\" is not an object");
    for (const auto& [k, v] : l->items()) {
      WhiteItem item;
      if (auto st = DecodeWhiteItem(v, item); !st) return st;
      // The entry is filed under the stored key, not under the "path" inside it.
      list[k] = item;
    }
  }
  if (const auto* p = json::FindKey(*parsed, "path"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return base::Fail("stored allow-list: \"path\" is not an object");
    for (const auto& [k, v] : p->items()) {
      if (!v.is_string()) return base::Fail("stored allow-list: a path is not a string");
      path[k] = v.get<std::string>();
    }
  }
  std::unique_lock lock(mu_);
  for (auto& [k, v] : list) list_[k] = std::move(v);
  for (auto& [k, v] : path) path_[k] = std::move(v);
  return {};
}

std::string WhiteList::ToJSON() const {
  // Started as objects so that an empty list is written as {} and not as null, the value of a
  // default-constructed JSON.
  nlohmann::ordered_json list = nlohmann::ordered_json::object();
  nlohmann::ordered_json path = nlohmann::ordered_json::object();
  {
    std::shared_lock lock(mu_);
    for (const auto& [k, v] : list_) list[k] = EncodeWhiteItem(v);
    for (const auto& [k, v] : path_) path[k] = v;
  }
  nlohmann::ordered_json out;
  out["list"] = std::move(list);
  out["path"] = std::move(path);
  return json::Write(out);
}

// Compares the whole path exactly and returns a copy, since Replace may destroy the entry once the
// lock is released.
std::optional<WhiteItem> WhiteList::FindPath(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = list_.find(path);
  if (it == list_.end()) return std::nullopt;
  return it->second;
}

// The entries come out sorted by path, the order of the map, not in the order the server sent
// them.
std::vector<WhiteItem> WhiteList::Items() const {
  std::shared_lock lock(mu_);
  std::vector<WhiteItem> out;
  for (const auto& [k, v] : list_) out.push_back(v);
  return out;
}

// Goes from appid to path to entry, then parses the entry's MsgCallback, which is itself JSON text
// held in a string. The text is copied under the lock and parsed after it is released.
base::Result<CallbackInfo> WhiteList::GetAppidCallBackInfo(const std::string& appid) const {
  std::string callback;
  {
    std::shared_lock lock(mu_);
    auto p = path_.find(appid);
    if (p == path_.end()) return base::Fail("the appuuid not in the white list");
    auto it = list_.find(p->second);
    // Checked apart from the first look-up because MergeJSON reads "list" and "path"
    // independently, so an appid may lead to a path that has no entry.
    if (it == list_.end()) return base::Fail("the appuuid not in the white list");
    callback = it->second.MsgCallback;
  }
  auto parsed = json::Parse(callback);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("msg_callback is not a JSON object");
  CallbackInfo info;
  bool ok = true;
  // A missing key, a value that is not a string and an empty string all clear ok. All three keys
  // are tried before the single check below, which reports the whole object.
  auto take = [&](const char* key, std::string& out) {
    const auto* v = json::FindKey(*parsed, key);
    if (v == nullptr || !v->is_string() || v->get<std::string>().empty()) {
      ok = false;
      return;
    }
    out = v->get<std::string>();
  };
  take("dbus_name", info.Name);
  take("dbus_path", info.Path);
  take("dbus_method", info.Method);
  if (!ok) return base::Fail(fmt::format("parse callback info:[{}] error", json::Write(*parsed)));
  return info;
}

// The list is created on the first call, and the language makes that creation safe between
// threads.
WhiteList& ProcessWhiteList() {
  static WhiteList list;
  return list;
}

base::Status RefreshWhiteList(session::SessionData* sess, const OsInfo* os) {
  auto fail = [](const base::Error& err) -> base::Status {
    TLOG_DEBUG("get whitelist from server error:[{}]", err.Text());
    return base::Fail(err);
  };
  if (sess == nullptr || os == nullptr) return fail(base::Error("input param nil"));
  // Token() does more than read: for an expired session it also posts MsgSessionClear, so a
  // refresh can set off the sign-out.
  auto token = sess->Token();
  if (!token) {
    TLOG_DEBUG("RefreshWhiteList fail sess.Token() err={}", token.error().Text());
    return fail(token.error());
  }
  client::StringMap headers{{"token", *token}};
  nlohmann::json query = {{"os_name", os->OsName}, {"os_edition", os->OsEdition}, {"os_version", os->OsVerion}};
  auto data = client::HTTPCall("GET", core::KVCloudServerAPI() + "/access/list", &headers, &query, nullptr);
  // ErrRecordNotExist passes here without an error log, but decode below turns it into a failure,
  // so a missing record does not empty the current list.
  if (!data && !errno_::IsCoded(data.error(), errno_::ErrRecordNotExist)) {
    TLOG_ERROR("get whitelist error:[{}] ", data.error().Text());
    return fail(data.error());
  }
  // One bad entry rejects the whole answer. An empty array is valid and yields an empty list,
  // which then replaces the current one.
  auto decode = [&]() -> base::Result<std::vector<WhiteItem>> {
    if (!data) return base::Fail(base::Error("no allow-list data"));
    auto parsed = json::Parse(*data);
    if (!parsed) return base::Fail(parsed.error());
    if (!parsed->is_array()) return base::Fail("allow-list is not a JSON array");
    std::vector<WhiteItem> items;
    for (const auto& v : *parsed) {
      WhiteItem item;
      if (auto st = DecodeWhiteItem(v, item); !st) return base::Fail(st.error());
      items.push_back(std::move(item));
    }
    return items;
  };
  auto items = decode();
  if (!items) {
    TLOG_ERROR("get whitelist unmarshal error:[{}] ", items.error().Text());
    return fail(items.error());
  }
  // The list in memory changes before the keyring is written. If storing fails, the error is
  // returned with the new list already in force.
  ProcessWhiteList().Replace(*items);
  if (auto st = infrastructure::keyring::Set(kWhiteListService, kWhiteListUser, ProcessWhiteList().ToJSON()); !st) {
    return fail(st.error());
  }
  return {};
}

// Succeeds when either source does. On a list that is still empty, the merge gives exactly the
// stored copy.
base::Status Attach(session::SessionData* sess, const OsInfo* os) {
  if (RefreshWhiteList(sess, os)) return {};
  auto stored = infrastructure::keyring::Get(kWhiteListService, kWhiteListUser);
  if (!stored) return base::Fail(stored.error());
  return ProcessWhiteList().MergeJSON(*stored);
}

base::Result<WhiteItem> CheckDbusSender(const std::string& sender, const infrastructure::dbus_conn::Conn& conn,
                                        session::SessionData* sess) {
  if (!conn || sess == nullptr) return base::Fail(errno_::ErrParamInvalid);
  // The token's value is not used here. The call makes a usable session a condition, checked
  // before the sender is looked up.
  auto token = sess->Token();
  if (!token) return base::Fail(token.error());
  auto exe = infrastructure::dbus_conn::GetDbusSender(sender, conn);
  if (!exe) {
    TLOG_ERROR("GetDbusSender error: {}", exe.error().Text());
    return base::Fail(exe.error());
  }
  if (auto item = ProcessWhiteList().FindPath(*exe)) return *item;
  TLOG_ERROR("CheckSender path:[{}] is invalid.", json::Quote(*exe));
  return base::Fail(errno_::ErrAccessForbidden);
}

}  // namespace talvex::service::kvcloud
