#pragma once
// The cloud API's application services: per-account server messages, the allow-list per system
// edition, grants (pre-signed addresses of devcloud's own object store), file metadata and the
// account's space usage.
//
//   auto accounts = InstallAccounts(cloud);
//   auto apps = InstallAppCloud(cloud, accounts);
//   apps->SetAllowList("Professional", R"([{"name":"notes","appid":"a1","path":"/usr/bin/notes",…}])");
//   apps->PostMessage("10001", {{"content_type", 2}, {"content", {...}}});   // msgid, to_uid filled in
//
// Routes (cloud API under "/api/v0", envelope answers; header or cookie "token", HTTP 401 for an
// unknown, revoked or expired token):
//   GET    "/msg/client"         query seqid -> data: the account's messages with a larger id, in
//                                id order; none -> {"result":false,"code":2004}
//   GET    "/access/list"        query os_name, os_edition, os_version -> data: the edition's list
//                                (the list set for "" when the edition has none of its own)
//   GET    "/app/acl"            query bin_path, key, method ("put"/"get"), md5 -> data {"uss":4,
//                                "acl":{"sign_url"}}: an address of "/devcloud/oss/<object>"
//   GET    "/app/meta"           query key, bin_path -> data: the metadata record; 2004 when none
//   PUT    "/app/meta"           body {"bin_path","key"} -> data: the record written (the object
//                                must have been stored); 2004 when it was not
//   DELETE "/app/meta"           body {"bin_path","key"} -> data: the key (a string); 2004 when none
//   GET    "/user/space/usage"   -> data {"userid","total_size","use_list":[{"bin_path","size"}]}
// Object store (pre-signed addresses only):
//   PUT    "/devcloud/oss/<object>?Signature=…"  body; "Content-MD5" (Base64 of the MD5) must match, else
//                                400; a wrong signature 403
//   GET    "/devcloud/oss/<object>?Signature=…"  the bytes with "Content-MD5", 404 when missing
// Control routes (for scripts and the demo):
//   POST "/devcloud/messages"    body {"uid", "message": {...}} -> data {"msgid"}
//   POST "/devcloud/accesslist"  body {"edition", "list": [...]} -> success
//   POST "/devcloud/space"       body {"uid", "total_size"} -> success
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devcloud/accounts.h"
#include "devcloud/devcloud.h"

namespace talvex::tools::devcloud {

class AppCloud {
 public:
  struct State;
  explicit AppCloud(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Queues a message for the account. "to_uid" defaults to the account's openid and "msgid" to the
  // next id (a decimal string); given values are kept as they are. Returns the message's id text.
  std::string PostMessage(const std::string& uid, const nlohmann::json& message);
  // Queues a message exactly as given (any JSON, for hostile-server tests), with this id for
  // ordering.
  void PostRawMessage(const std::string& uid, int64_t order, const nlohmann::json& message);

  // The allow-list answered for an edition ("" = for every edition without its own), JSON array text.
  void SetAllowList(const std::string& edition, const std::string& list_json);
  // The account's total space (default 1 GiB) and extra usage entries of other applications.
  void SetSpace(const std::string& uid, int64_t total_size);
  void SetOtherUsage(const std::string& uid, int64_t bytes);

  // The stored bytes of an application's file, if any.
  std::optional<std::string> StoredObject(const std::string& uid, const std::string& bin_path,
                                          const std::string& key) const;
  // The object path ("/devcloud/oss/<object>") of an application's file.
  static std::string ObjectPath(const std::string& uid, const std::string& bin_path, const std::string& key);
  bool HasMeta(const std::string& uid, const std::string& bin_path, const std::string& key) const;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<AppCloud> InstallAppCloud(DevCloud& cloud, std::shared_ptr<Accounts> accounts);

}  // namespace talvex::tools::devcloud
