#pragma once
// The account server's device registration and local-binding endpoints, which the system helper
// calls. Every field they receive is RSA-encrypted (PKCS#1 v1.5, standard base64) with the key of
// ServerKey; they decrypt and check it, and answer in the account-server envelope. Input that is
// missing, not a string, not decryptable or malformed gets {"result":false,"code":10001,
// "msg":"params format error"}; an identity the server never issued, code 10002.
//
//   POST "/api/localbind/qvsid"          {"MachineID","Name","SerialNumber"} -> {"QVSID": new identity}
//        MachineID must decrypt to the 86-byte registration text (v4 UUID, '@', 4-byte time, '@',
//        64 lowercase hex digits)
//   GET  "/api/localbind/qvsid"          query QVSID                          -> {"Flag": issued?}
//   POST "/api/localbind/user/bindcheck" {"QVSID","UUID"}                     -> {"UBID": binding or ""}
//   POST "/api/localbind/send/captcha"   {"Account","UBID"}                   -> {"cd": cool-down}
//   POST "/api/localbind/valid"          {"Account","Code","UBID"}            -> {"flag": code matches}
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devcloud/devcloud.h"
#include "devcloud/server_key.h"

namespace talvex::tools::devcloud {

class LocalBind {
 public:
  explicit LocalBind(std::shared_ptr<const ServerKey> key);

  // Registers the five routes; they keep this object alive.
  static std::shared_ptr<LocalBind> Install(DevCloud& cloud, std::shared_ptr<const ServerKey> key);

  // One accepted registration.
  struct Registration {
    std::string plaintext;  // the decrypted MachineID (86 bytes)
    std::string name;
    std::string serial;
    std::string qvsid;      // the identity issued
  };
  std::vector<Registration> Registrations() const;

  // The decrypted fields of every request that reached these routes (accepted or not), oldest
  // first; a field that did not decrypt is absent.
  struct Received {
    std::string method;
    std::string path;
    std::map<std::string, std::string> fields;
  };
  std::vector<Received> ReceivedFields() const;

  // Test set-up: an identity the server knows; a binding of a local user (UUID) to ubid; the
  // cool-down answered when a code is sent (default 60).
  void AddIdentity(const std::string& qvsid);
  void Bind(const std::string& qvsid, const std::string& uuid, const std::string& ubid);
  void SetCooldown(int seconds);
  // The last code "sent" to account for ubid.
  std::optional<std::string> SentCode(const std::string& account, const std::string& ubid) const;

 private:
  Reply Register(const Request& req);
  Reply CheckIdentity(const Request& req);
  Reply BindCheck(const Request& req);
  Reply SendCaptcha(const Request& req);
  Reply Valid(const Request& req);
  // Decrypts the named string members of a JSON body (or of the query when from_query) and logs
  // them; false when one is missing or does not decrypt.
  bool DecryptFields(const Request& req, const std::vector<std::string>& names, bool from_query,
                     std::map<std::string, std::string>& out);

  std::shared_ptr<const ServerKey> key_;
  mutable std::mutex mu_;
  std::vector<Registration> registrations_;
  std::vector<Received> received_;
  std::set<std::string> identities_;
  std::map<std::pair<std::string, std::string>, std::string> bindings_;  // (qvsid, uuid) -> ubid
  std::map<std::pair<std::string, std::string>, std::string> codes_;     // (account, ubid) -> code
  int cooldown_ = 60;
};

}  // namespace talvex::tools::devcloud
