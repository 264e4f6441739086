/*
 * Keeps accounts, sign-in codes and tokens in memory and answers the cloud API's login, refresh
 * and logout requests from them. A code minted for an account is exchanged once at login for a
 * token, which refresh and logout then look up. The handlers and the Accounts handle share one
 * State behind a single mutex. Helpers whose names end in Locked expect the caller to hold that
 * mutex, while the public Accounts methods take it themselves and so must not be called with it
 * held.
 */
#include "devcloud/accounts.h"

#include <time.h>

#include <map>
#include <random>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace talvex::tools::devcloud {
namespace {

// Gives an empty string when the digest fails. Otherwise each byte becomes two digits, high half
// first, so 0x3f is written as "3f".
std::string HexDigest(const EVP_MD* md, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, md, nullptr) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string Md5Hex(std::string_view text) { return HexDigest(EVP_md5(), text); }
std::string Sha256Hex(std::string_view text) { return HexDigest(EVP_sha256(), text); }

// Each byte takes the low 8 bits of one 64-bit draw and gives two digits, so 16 bytes make 32
// characters. The generator is per thread, so concurrent callers need no lock.
std::string RandomHex(size_t bytes) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rng() & 0xff);
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

// The replace handler matters because strings from requests can end up in replies: the default
// strict handler throws on invalid UTF-8.
std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

namespace {

// Drops fractions of a second; the epoch comes out as "1970-01-01T00:00:00Z". gmtime_r fills a
// local struct, so concurrent calls share no buffer.
std::string FormatUTC(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A missing key and a value that is not a string both read as empty, so callers need only one
// check.
std::string StringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The token of a request: the "token" header, else the "token" cookie.
std::string RequestToken(const Request& req) {
  return req.HasHeader("token") ? req.Header("token") : req.Cookie("token");
}

}  // namespace

struct Accounts::State {
  mutable std::mutex mu;
  std::map<std::string, Account> accounts;  // by uid
  struct Code {
    std::string uid;
    std::string state;
  };
  std::map<std::string, Code> codes;
  // Entries stay after revocation and expiry, which lets FindToken still report on them.
  std::map<std::string, TokenInfo> tokens;
  // Needed besides the map, which sorts by token text and so loses the order of issue.
  std::vector<std::string> token_order;
  std::chrono::seconds lifetime{2 * 3600};
  int64_t file_size_max = 104857600;
  int64_t refresh_cycle = 86400;

  // The caller must hold mu. The expiry is fixed here, so a later SetTokenLifetime affects only
  // tokens issued after it. With the default 7200 seconds, a token issued at 12:00:00 expires at
  // 14:00:00.
  std::string IssueLocked(const std::string& uid, const std::string& machine_id) {
    std::string token = "tok-" + RandomHex(16);
    tokens[token] = TokenInfo{uid, machine_id, std::chrono::system_clock::now() + lifetime, false};
    token_order.push_back(token);
    return token;
  }

  // The caller must hold mu. The comparison is strict, so a token is no longer valid at the exact
  // instant of its expiry.
  bool ValidLocked(const std::string& token) const {
    auto it = tokens.find(token);
    return it != tokens.end() && !it->second.revoked && std::chrono::system_clock::now() < it->second.expiry;
  }
};

namespace {

// Run on both adding and updating, so a stored account never has an empty meridid or openid. For
// uid "42" the defaults are "m-42" and "o-42".
Account Completed(Account a) {
  if (a.meridid.empty()) a.meridid = "m-" + a.uid;
  if (a.openid.empty()) a.openid = "o-" + a.uid;
  return a;
}

Account AccountFromJson(const nlohmann::json& j) {
  Account a;
  a.uid = StringField(j, "uid");
  a.meridid = StringField(j, "meridid");
  a.openid = StringField(j, "openid");
  a.username = StringField(j, "username");
  a.nickname = StringField(j, "nickname");
  // Assigned only when the key is present, so that leaving it out keeps the struct's default
  // region.
  if (j.contains("region")) a.region = StringField(j, "region");
  a.profile_image = StringField(j, "profile_image");
  a.email = StringField(j, "email");
  a.phone = StringField(j, "phone");
  a.wechat_nickname = StringField(j, "wechat_nickname");
  return a;
}

// The whole text must be a number: "42" gives 42, while "42a" stops after two of three characters
// and gives 0. Empty or overflowing text makes stoll throw, which also gives 0.
int64_t NumericUID(const std::string& uid) {
  try {
    size_t used = 0;
    long long v = std::stoll(uid, &used);
    return used == uid.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

void Accounts::AddAccount(Account account) {
  std::lock_guard lock(state_->mu);
  Account a = Completed(std::move(account));
  state_->accounts[a.uid] = a;
}

std::optional<Account> Accounts::FindAccount(const std::string& uid) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->accounts.find(uid);
  if (it == state_->accounts.end()) return std::nullopt;
  return it->second;
}

// Replaces the whole record rather than merging fields, so callers should start from the copy
// FindAccount returns. An unknown uid returns false and adds nothing.
bool Accounts::UpdateAccount(const Account& account) {
  std::lock_guard lock(state_->mu);
  auto it = state_->accounts.find(account.uid);
  if (it == state_->accounts.end()) return false;
  it->second = Completed(account);
  return true;
}

std::string Accounts::MintCode(const std::string& uid, const std::string& state) {
  std::lock_guard lock(state_->mu);
  // The empty result doubles as the error signal that the code route answers with 10000.
  if (state_->accounts.count(uid) == 0) return "";
  std::string code = "code-" + RandomHex(8);
  state_->codes[code] = State::Code{uid, state};
  return code;
}

void Accounts::SetTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(state_->mu);
  state_->lifetime = lifetime;
}

void Accounts::SetFileSizeMax(int64_t bytes) {
  std::lock_guard lock(state_->mu);
  state_->file_size_max = bytes;
}

void Accounts::SetRefreshCycle(int64_t seconds) {
  std::lock_guard lock(state_->mu);
  state_->refresh_cycle = seconds;
}

std::optional<TokenInfo> Accounts::FindToken(const std::string& token) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->tokens.find(token);
  if (it == state_->tokens.end()) return std::nullopt;
  return it->second;
}

bool Accounts::TokenValid(const std::string& token) const {
  std::lock_guard lock(state_->mu);
  return state_->ValidLocked(token);
}

void Accounts::Revoke(const std::string& token) {
  std::lock_guard lock(state_->mu);
  auto it = state_->tokens.find(token);
  if (it != state_->tokens.end()) it->second.revoked = true;
}

// The uid is not looked up here; refresh answers 401 for a token whose account does not exist.
std::string Accounts::IssueToken(const std::string& uid, const std::string& machine_id) {
  std::lock_guard lock(state_->mu);
  return state_->IssueLocked(uid, machine_id);
}

std::vector<std::string> Accounts::Tokens() const {
  std::lock_guard lock(state_->mu);
  return state_->token_order;
}

std::shared_ptr<Accounts> InstallAccounts(DevCloud& cloud) {
  auto state = std::make_shared<Accounts::State>();
  auto handle = std::make_shared<Accounts>(state);
  Account demo;
  demo.uid = "10001";
  demo.username = "demo";
  demo.nickname = "Demo User";
  handle->AddAccount(demo);

  cloud.Route("POST", DevCloud::Exact("/api/v0/login"), [state](const Request& req) {
    const std::string machine_id = req.Header("X-Machine-ID");
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    // The checks run left to right: body["code"] is read only once the body is known to be an
    // object with that key.
    if (machine_id.empty() || !body.is_object() || !body.contains("code") || !body["code"].is_string()) {
      return Reply::Failure(10000, "param invalid");
    }
    const std::string code = body["code"].get<std::string>();
    const std::string given_state = StringField(body, "state");
    std::lock_guard lock(state->mu);
    auto it = state->codes.find(code);
    // A wrong state returns before the erase, so the code survives it. A code minted with
    // "state-1" and posted with "state-2" gets 10006, and can still be used with "state-1".
    if (it == state->codes.end() || (!it->second.state.empty() && it->second.state != given_state)) {
      return Reply::Failure(10006, "code check error");
    }
    // Copied out first, because the erase invalidates the iterator.
    const std::string uid = it->second.uid;
    state->codes.erase(it);  // single use, also when the account is gone
    auto acc = state->accounts.find(uid);
    if (acc == state->accounts.end()) return Reply::Failure(10006, "code check error");
    const Account& a = acc->second;
    const std::string token = state->IssueLocked(uid, machine_id);
    nlohmann::json data = {
        {"meridid", a.meridid},
        {"openid", a.openid},
        {"uid", a.uid},
        {"token", token},
        {"username", a.username},
        {"nickname", a.nickname},
        {"region", a.region},
        {"profile_image", a.profile_image},
        {"machine_id", machine_id},
        {"email", a.email},
        {"phone", a.phone},
        {"wechat_nickname", a.wechat_nickname},
        {"expiry", FormatUTC(state->tokens[token].expiry)},
        {"file_size_max", state->file_size_max},
        {"refresh_cycle", state->refresh_cycle},
    };
    return Reply::Success(Dump(data));
  });

  cloud.Route("GET", DevCloud::Exact("/api/v0/refresh"), [state](const Request& req) {
    const std::string token = RequestToken(req);
    std::lock_guard lock(state->mu);
    if (!state->ValidLocked(token)) return Reply::Status(401, "unauthorized");
    // ValidLocked has just found this token under the same lock, so operator[] reads an existing
    // entry and adds none.
    const TokenInfo old = state->tokens[token];
    auto acc = state->accounts.find(old.uid);
    if (acc == state->accounts.end()) return Reply::Status(401, "unauthorized");
    const Account& a = acc->second;
    // The new token keeps the machine id given at login, so refresh needs no machine header.
    const std::string fresh = state->IssueLocked(old.uid, old.machine_id);
    // UID is sent as a number, 0 when the uid is not numeric. TimeOut is the current lifetime
    // setting in seconds, 7200 by default, not the time this token has left.
    nlohmann::json data = {
        {"token", fresh},
        {"expiry", FormatUTC(state->tokens[fresh].expiry)},
        {"file_size_max", state->file_size_max},
        {"refresh_cycle", state->refresh_cycle},
        {"info",
         {{"UID", NumericUID(a.uid)},
          {"UserName", a.username},
          {"NickName", a.nickname},
          {"ProfileImage", a.profile_image},
          {"Region", a.region},
          {"Email", a.email},
          {"Phone", a.phone},
          {"WechatName", a.wechat_nickname},
          {"TimeOut", state->lifetime.count()}}},
    };
    return Reply::Success(Dump(data));
  });

  cloud.Route("GET", DevCloud::Exact("/api/v0/logout"), [state](const Request& req) {
    const std::string token = RequestToken(req);
    std::lock_guard lock(state->mu);
    auto it = state->tokens.find(token);
    // Expiry is not looked at, so an expired token can still be signed out once; a second sign-out
    // gets 401.
    if (it == state->tokens.end() || it->second.revoked) return Reply::Status(401, "unauthorized");
    it->second.revoked = true;
    return Reply::Success();
  });

  cloud.Route("POST", DevCloud::Exact("/devcloud/accounts"), [handle](const Request& req) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    // The uid is the map key, so it is required, and as a string: a numeric uid reads as empty and
    // is refused.
    if (!body.is_object() || StringField(body, "uid").empty()) return Reply::Status(400, "want {\"uid\",…}");
    handle->AddAccount(AccountFromJson(body));
    return Reply::Success();
  });

  cloud.Route("POST", DevCloud::Exact("/devcloud/accounts/code"), [handle](const Request& req) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return Reply::Status(400, "want {\"uid\",\"state\"}");
    // A body without "state" mints a code with an empty state, which login accepts with any state.
    std::string code = handle->MintCode(StringField(body, "uid"), StringField(body, "state"));
    if (code.empty()) return Reply::Failure(10000, "no such account");
    return Reply::Success(Dump(nlohmann::json{{"code", code}}));
  });

  return handle;
}

}  // namespace talvex::tools::devcloud
