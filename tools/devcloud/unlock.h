#pragma once
// The open API's device unlock: POST "/unlock/v1" (below any base path) with header "Access-Token"
// and the machine's hardware record (JSON, its "id" = the hardware ID) answers 200 with a
// developer-mode grant for that hardware ID: the grant stream the system helper decodes, its body holding a certificate
// issued by devcloud's own test CA and the RSA PKCS#1 v1.5 signature (SHA-256) over the hardware
// ID written twice. An access token that is neither handed out by the account server nor allowed
// here: 403 "denied"; a body without a string "id": 400.
//
// The CA and the signing key are made on first use (RSA 2048). Install the CA's certificate as a
// trusted vendor certificate ("…/ca-certificates/talvex/certs/<name>.crt") of the helper:
//   GET "/devcloud/unlock/ca"    -> the CA certificate, PEM
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devcloud/account_server.h"
#include "devcloud/devcloud.h"

namespace talvex::tools::devcloud {

class Unlock {
 public:
  explicit Unlock(std::shared_ptr<AccountServer> server);  // server may be null
  ~Unlock();
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;

  static std::shared_ptr<Unlock> Install(DevCloud& cloud, std::shared_ptr<AccountServer> server);

  // The test CA's certificate (PEM).
  std::string CACertificatePem();
  // A grant for the hardware ID.
  std::vector<uint8_t> Grant(const std::string& hardware_id);
  // Accepts this access token as well as the account server's.
  void AllowToken(const std::string& token);
  // The hardware IDs granted so far.
  std::vector<std::string> Granted() const;

 private:
  struct Keys;
  Keys& keys();  // made on first use, under mu_
  Reply Handle(const Request& req);

  std::shared_ptr<AccountServer> server_;
  mutable std::mutex mu_;
  std::unique_ptr<Keys> keys_;
  std::set<std::string> allowed_;
  std::vector<std::string> granted_;
};

}  // namespace talvex::tools::devcloud
