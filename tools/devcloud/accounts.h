#pragma once
// The cloud API's accounts and sessions: accounts, single-use sign-in codes, tokens with expiry,
// renewal and revocation.
//
//   DevCloud cloud;
//   auto accounts = InstallAccounts(cloud);
//   Account alice;
//   alice.uid = "42";
//   alice.username = "alice";
//   accounts->AddAccount(alice);
//   std::string code = accounts->MintCode("42", "state-1");
//   ... the code under test posts {"code","state"} to "/api/v0/login" ...
//
// Routes (cloud API, envelope answers):
//   POST "/api/v0/login"    header X-Machine-ID, body {"code","state"} -> the session record's keys
//                           (meridid, openid, uid, token, username, nickname, region, profile_image,
//                           machine_id, email, phone, wechat_nickname, expiry, file_size_max,
//                           refresh_cycle). Missing machine id or body fields: code 10000; unknown,
//                           used or expired code, or a state that differs from the minted one: 10006.
//   GET  "/api/v0/refresh"  header (or cookie) token, header X-Session-id -> {token, expiry,
//                           file_size_max, refresh_cycle, info{UID, UserName, NickName,
//                           ProfileImage, Region, Email, Phone, WechatName, TimeOut}}; a new token is
//                           issued, the old one stays valid until its own expiry. Unknown, revoked or
//                           expired token: HTTP 401.
//   GET  "/api/v0/logout"   header (or cookie) token: revokes it. Unknown token: HTTP 401.
// Control routes (for scripts and the demo):
//   POST "/devcloud/accounts"       body: an account's JSON keys (below) -> adds or replaces it
//   POST "/devcloud/accounts/code"  body {"uid","state"} -> data {"code"}
//
// The routes share the state with the returned handle, so the handle may be dropped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devcloud/devcloud.h"

namespace talvex::tools::devcloud {

// Shared by the account routes: bytes random bytes as lowercase hex (tokens, codes, session ids),
// and compact JSON text of a reply's data (invalid UTF-8 replaced).
std::string RandomHex(size_t bytes);
std::string Dump(const nlohmann::json& j);
// Digests of text as lowercase hex (request keys, content checks, signatures).
std::string Md5Hex(std::string_view text);
std::string Sha256Hex(std::string_view text);

// JSON keys as in the session record: uid, meridid, openid, username, nickname, region,
// profile_image, email, phone, wechat_nickname.
struct Account {
  std::string uid;
  std::string meridid;  // "m-<uid>" when empty
  std::string openid;   // "o-<uid>" when empty
  std::string username;
  std::string nickname;
  std::string region = "CN";
  std::string profile_image;
  std::string email;
  std::string phone;
  std::string wechat_nickname;
};

struct TokenInfo {
  std::string uid;
  std::string machine_id;
  std::chrono::system_clock::time_point expiry;
  bool revoked = false;
};

class Accounts {
 public:
  struct State;
  explicit Accounts(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Adds or replaces the account with this uid (meridid/openid filled in when empty).
  void AddAccount(Account account);
  std::optional<Account> FindAccount(const std::string& uid) const;
  // Changes an existing account's fields (e.g. a new nickname seen on the next refresh).
  bool UpdateAccount(const Account& account);

  // A single-use sign-in code for the account; state "" accepts any state. Empty when there is no
  // such account.
  std::string MintCode(const std::string& uid, const std::string& state = "");

  // Lifetime of issued tokens (default 2 hours; negative gives tokens already expired).
  void SetTokenLifetime(std::chrono::seconds lifetime);
  // Values handed out with sessions (defaults 104857600 and 86400).
  void SetFileSizeMax(int64_t bytes);
  void SetRefreshCycle(int64_t seconds);

  // The token's state, if it was ever issued.
  std::optional<TokenInfo> FindToken(const std::string& token) const;
  // True when the token was issued, is not revoked and has not expired.
  bool TokenValid(const std::string& token) const;
  void Revoke(const std::string& token);
  // Issues a token for the account directly (as a sign-in would).
  std::string IssueToken(const std::string& uid, const std::string& machine_id = "");
  // Every token issued so far, oldest first.
  std::vector<std::string> Tokens() const;

 private:
  std::shared_ptr<State> state_;
};

// Registers the routes above on cloud, with one demo account (uid "10001", user name "demo").
std::shared_ptr<Accounts> InstallAccounts(DevCloud& cloud);

}  // namespace talvex::tools::devcloud
