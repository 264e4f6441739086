#pragma once
// The account server's account-management and local-user binding requests of a signed-in desktop
// (header X-TalvexID-SessionID = an open account-server session; unknown session: HTTP 401).
// Passwords arrive as the caller gives them: a field that decrypts with the server key is taken
// decrypted, any other as sent. Envelope answers; missing or wrongly typed fields give 10001.
//
//   POST "/api/daemon/checkpwd"           {"password"}       -> {"password_token"}; wrong: 10016 {"times":n}
//   GET  "/api/daemon/devicelist"         query page_index (from 1), page_size -> {"list":[…],"page":{…}}
//   POST "/api/daemon/removedevice"       {"id"}             -> success; unknown id: 2004
//   POST "/api/daemon/resetpassword"      {"old_password","password"} -> success; wrong old: 10016
//   POST "/api/daemon/sendcode"           {"phone_or_email"} -> {"cd": cool-down}; again within it: 10007
//   POST "/api/daemon/updatephoneemail"   {"phone_or_email","code","password_token","bind_key"}
//                                         -> {"phone_or_email"}; wrong code 10006, unknown password token
//                                         10002, used by another account 10022 {"phone_or_email"}
//   POST "/api//daemon/unbindplatform/P"  P "wechat" -> success (the chat nickname is cleared); else 10001
//   GET  "/api/daemon/meteinfo"           -> the profile record
//   POST "/api/daemon/setpassword"        {"password"}       -> success
//   POST "/api/localbind/user/bindcheckuser" {"QVSID","UUID"} encrypted -> {"UBID","flag","is_bind_meridid"}
//   POST "/api/localbind/user/bind"       {"QVSID","UUID"} encrypted, "Name" plain -> {"UBID"}
//   POST "/api/localbind/user/unbind"     {"UBID"} encrypted -> success; unknown binding: 2004
// Control routes: POST "/devcloud/devices" {"uid","id","hostName",…} adds a device.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devcloud/account_server.h"
#include "devcloud/devcloud.h"
#include "devcloud/server_key.h"

namespace talvex::tools::devcloud {

struct Device {
  std::string uid;  // owner
  std::string deviceCode, deviceModel, hostName, id, osVersion, meridid;
  int deviceType = 0;
};

// One local-user binding.
struct UserBinding {
  std::string uid, qvsid, uuid, name, ubid;
};

class AccountManage {
 public:
  AccountManage(std::shared_ptr<AccountServer> server, std::shared_ptr<const ServerKey> key);
  static std::shared_ptr<AccountManage> Install(DevCloud& cloud, std::shared_ptr<AccountServer> server,
                                                std::shared_ptr<const ServerKey> key);

  // Every account's password is this until changed.
  static constexpr char kDefaultPassword[] = "devcloud-password";

  void AddDevice(Device device);
  // A phone number or address in use by the account uid (a change of another account to it fails).
  void TakeContact(const std::string& contact, const std::string& uid);
  std::vector<Device> Devices(const std::string& uid) const;
  std::optional<std::string> Password(const std::string& uid) const;
  // The last code sent to a phone number or address.
  std::optional<std::string> SentCode(const std::string& phone_or_email) const;
  void SetCooldown(std::chrono::seconds cooldown);
  std::vector<UserBinding> Bindings() const;
  // The decrypted QVSID and UUID of every binding check, oldest first.
  std::vector<std::pair<std::string, std::string>> Checks() const;

 private:
  Reply Checkpwd(const Request& req, const std::string& uid);
  Reply DeviceList(const Request& req, const std::string& uid);
  Reply RemoveDevice(const Request& req, const std::string& uid);
  Reply ResetPassword(const Request& req, const std::string& uid);
  Reply SendCode(const Request& req, const std::string& uid);
  Reply UpdatePhoneEmail(const Request& req, const std::string& uid);
  Reply UnbindPlatform(const Request& req, const std::string& uid);
  Reply MeteInfo(const Request& req, const std::string& uid);
  Reply SetPassword(const Request& req, const std::string& uid);
  Reply BindCheckUser(const Request& req, const std::string& uid);
  Reply BindUser(const Request& req, const std::string& uid);
  Reply UnbindUser(const Request& req, const std::string& uid);

  // A route that needs the session's account.
  void Add(DevCloud& cloud, const std::string& method, const std::string& pattern,
           Reply (AccountManage::*fn)(const Request&, const std::string&), const std::shared_ptr<AccountManage>& self);
  std::string PasswordOf(const std::string& uid) const;  // under mu_
  std::string Plain(const std::string& field) const;     // decrypted when it decrypts

  std::shared_ptr<AccountServer> server_;
  std::shared_ptr<const ServerKey> key_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> passwords_;        // uid -> password
  std::map<std::string, int> failures_;                 // uid -> wrong passwords so far
  std::map<std::string, std::string> password_tokens_;  // token -> uid
  std::vector<Device> devices_;
  struct SentCodeEntry {
    std::string code;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, SentCodeEntry> codes_;  // phone or e-mail -> last code
  std::chrono::seconds cooldown_{60};
  std::map<std::string, std::string> contacts_;  // phone or e-mail -> uid
  std::vector<UserBinding> bindings_;
  std::vector<std::pair<std::string, std::string>> checks_;
};

}  // namespace talvex::tools::devcloud
