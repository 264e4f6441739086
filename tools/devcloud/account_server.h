#pragma once
// The account server's sessions and the requests around them, on top of the accounts and tokens of
// accounts.h: session ids (what the desktop hands the daemon as "session_id"), sign-out, auto-login
// keys, nickname changes, and the cloud API's access-token exchange and storage emptying.
//
//   DevCloud cloud;
//   auto accounts = InstallAccounts(cloud);
//   auto server = InstallAccountServer(cloud, accounts);
//   std::string sid = server->OpenSession("10001");
//
// Routes:
//   GET    "/oauth2/logout"                 cookie kalvorine = session id -> envelope success, the session
//                                           ends. Unknown or ended session: code 10002.
//   GET    "/api/daemon/registerloginkey"   query username, header X-TalvexID-SessionID -> plain JSON
//                                           {"autoLoginKey": key}. Unknown session, or a user name that is
//                                           not the session's account's: HTTP 401 (no body read).
//   POST   "/api/daemon/userinfo"           header X-TalvexID-SessionID, body {"nickname"} -> envelope
//                                           success; the account's nickname changes. Unknown session:
//                                           HTTP 401; empty or missing nickname: 10000; a failure code set
//                                           with FailNicknames (10011 illegal, 10021 once a day) instead.
//   GET    "/api/v0/meridAccessToken"       query key, cookie token -> data {"access_token"}; key must be
//                                           md5 hex of (client secret + token): else 10002. Unknown,
//                                           revoked or expired token: HTTP 401.
//   DELETE "/api/v1/yun/empty"              header token -> envelope success; counted per account.
//                                           Invalid token: HTTP 401.
// Control routes (scripts, the demo):
//   POST "/devcloud/sessions"               body {"uid"} -> data {"session_id"}
//   POST "/devcloud/userinfo/fail"          body {"code"} -> from now on nickname changes fail with it
//                                           (0 = accept again)
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devcloud/accounts.h"
#include "devcloud/devcloud.h"

namespace talvex::tools::devcloud {

// The client secret devcloud shares with the daemon unless told otherwise (32 ASCII characters).
inline constexpr char kDefaultClientSecret[] = "devcloud-client-secret-000000000";

struct LoginKey {
  std::string key;
  std::string uid;
  std::string session_id;
};

class AccountServer {
 public:
  struct State;
  AccountServer(std::shared_ptr<State> state, std::shared_ptr<Accounts> accounts)
      : state_(std::move(state)), accounts_(std::move(accounts)) {}

  // A new account-server session for the account; "" when there is no such account.
  std::string OpenSession(const std::string& uid);
  // The account of an open session.
  std::optional<std::string> SessionUID(const std::string& session_id) const;
  bool SessionOpen(const std::string& session_id) const;

  void SetClientSecret(std::string secret);
  std::string ClientSecret() const;

  // Nickname changes fail with this account-server code from now on; 0 accepts them again.
  void FailNicknames(int code);

  // Auto-login keys handed out, oldest first.
  std::vector<LoginKey> LoginKeys() const;
  // Access tokens handed out, by cloud token.
  std::map<std::string, std::string> AccessTokens() const;
  // How often the account's cloud storage was emptied.
  int EmptiedCount(const std::string& uid) const;

  const std::shared_ptr<Accounts>& accounts() const { return accounts_; }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Accounts> accounts_;
};

// Registers the routes above on cloud, sharing the accounts and tokens of accounts.
std::shared_ptr<AccountServer> InstallAccountServer(DevCloud& cloud, std::shared_ptr<Accounts> accounts);

}  // namespace talvex::tools::devcloud
