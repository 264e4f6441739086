/*
 * Serves the account-server side of the dev cloud from memory: sessions, auto-login keys, nickname
 * changes, access tokens and emptying counts. InstallAccountServer creates one State and shares it
 * between the route handlers and the returned handle, so a value set through the handle applies to
 * the next request, and what requests do can be read back from the handle. One mutex guards the
 * whole State. Accounts has a lock of its own, and calls into it are made while the State mutex is
 * not held, so the two locks are never nested.
 */
#include "devcloud/account_server.h"

#include <openssl/evp.h>

#include <mutex>

#include <nlohmann/json.hpp>

namespace talvex::tools::devcloud {
namespace {

// HasHeader decides, not the header's value: the cookie is read only when the request has no token
// header.
std::string RequestToken(const Request& req) {
  return req.HasHeader("token") ? req.Header("token") : req.Cookie("token");
}

}  // namespace

struct AccountServer::State {
  mutable std::mutex mu;
  std::map<std::string, std::string> sessions;  // open session id -> uid
  std::string secret = kDefaultClientSecret;
  // 0 lets nickname changes through; another value becomes the reply code of otherwise acceptable
  // requests.
  int nickname_failure = 0;
  std::vector<LoginKey> login_keys;
  std::map<std::string, std::string> access_tokens;  // cloud token -> access token
  std::map<std::string, int> emptied;                // uid -> count

  // The caller must hold mu. The mutex is not recursive and handlers call this with the lock
  // already taken, so locking here would deadlock.
  std::optional<std::string> SessionLocked(const std::string& sid) const {
    auto it = sessions.find(sid);
    if (sid.empty() || it == sessions.end()) return std::nullopt;
    return it->second;
  }
};

std::string AccountServer::OpenSession(const std::string& uid) {
  // Checked before locking, which keeps Accounts' lock outside this one. The empty result is what
  // the sessions route turns into code 10000.
  if (!accounts_->FindAccount(uid)) return "";
  std::lock_guard lock(state_->mu);
  std::string sid = "sid-" + RandomHex(16);
  state_->sessions[sid] = uid;
  return sid;
}

std::optional<std::string> AccountServer::SessionUID(const std::string& session_id) const {
  std::lock_guard lock(state_->mu);
  return state_->SessionLocked(session_id);
}

bool AccountServer::SessionOpen(const std::string& session_id) const { return SessionUID(session_id).has_value(); }

void AccountServer::SetClientSecret(std::string secret) {
  std::lock_guard lock(state_->mu);
  state_->secret = std::move(secret);
}

std::string AccountServer::ClientSecret() const {
  std::lock_guard lock(state_->mu);
  return state_->secret;
}

void AccountServer::FailNicknames(int code) {
  std::lock_guard lock(state_->mu);
  state_->nickname_failure = code;
}

std::vector<LoginKey> AccountServer::LoginKeys() const {
  std::lock_guard lock(state_->mu);
  return state_->login_keys;
}

std::map<std::string, std::string> AccountServer::AccessTokens() const {
  std::lock_guard lock(state_->mu);
  return state_->access_tokens;
}

int AccountServer::EmptiedCount(const std::string& uid) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->emptied.find(uid);
  return it == state_->emptied.end() ? 0 : it->second;
}

std::shared_ptr<AccountServer> InstallAccountServer(DevCloud& cloud, std::shared_ptr<Accounts> accounts) {
  auto state = std::make_shared<AccountServer::State>();
  auto handle = std::make_shared<AccountServer>(state, accounts);

  cloud.Route("GET", DevCloud::Exact("/oauth2/logout"), [state](const Request& req) {
    std::lock_guard lock(state->mu);
    const std::string sid = req.Cookie("kalvorine");
    if (!state->SessionLocked(sid)) return Reply::Failure(10002, "session invalid");
    state->sessions.erase(sid);
    return Reply::Success();
  });

  cloud.Route("GET", DevCloud::Exact("/api/daemon/registerloginkey"), [state, accounts](const Request& req) {
    const std::string sid = req.Header("X-TalvexID-SessionID");
    std::optional<std::string> uid;
    {
      // The lock covers only the session lookup and is released before FindAccount takes the lock
      // of Accounts.
      std::lock_guard lock(state->mu);
      uid = state->SessionLocked(sid);
    }
    auto account = uid ? accounts->FindAccount(*uid) : std::nullopt;
    // An account can only be present when uid is, so *uid may be dereferenced further down.
    if (!account || account->username != req.Query("username")) {
      return Reply::Json(R"({"error":"invalid session"})", 401);
    }
    std::lock_guard lock(state->mu);
    // Each call adds a new key, 12 random bytes as 24 hex digits after the prefix; earlier keys of
    // the session stay in the list.
    LoginKey key{"alk-" + RandomHex(12), *uid, sid};
    state->login_keys.push_back(key);
    return Reply::Json(Dump(nlohmann::json{{"autoLoginKey", key.key}}));
  });

  cloud.Route("POST", DevCloud::Exact("/api/daemon/userinfo"), [state, accounts](const Request& req) {
    std::optional<std::string> uid;
    int failure = 0;
    {
      // Session and forced failure are read under one lock, so both belong to the same moment.
      std::lock_guard lock(state->mu);
      uid = state->SessionLocked(req.Header("X-TalvexID-SessionID"));
      failure = state->nickname_failure;
    }
    if (!uid) return Reply::Status(401, "unauthorized");
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and ends in code 10000 below.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    auto it = body.is_object() ? body.find("nickname") : body.end();
    if (!body.is_object() || it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
      return Reply::Failure(10000, "param invalid");
    }
    // The forced failure comes after the session and body checks, so an empty nickname still gets
    // 10000 while a failure is set.
    if (failure == 10011) return Reply::Failure(10011, "nickname illegal");
    if (failure == 10021) return Reply::Failure(10021, "nickname can be changed once a day");
    if (failure != 0) return Reply::Failure(failure, "nickname refused");
    auto account = accounts->FindAccount(*uid);
    if (!account) return Reply::Status(401, "unauthorized");
    // FindAccount returned a copy, so the new name takes effect only through UpdateAccount.
    account->nickname = it->get<std::string>();
    accounts->UpdateAccount(*account);
    return Reply::Success();
  });

  cloud.Route("GET", DevCloud::Exact("/api/v0/meridAccessToken"), [state, accounts](const Request& req) {
    const std::string token = RequestToken(req);
    if (!accounts->TokenValid(token)) return Reply::Status(401, "unauthorized");
    std::lock_guard lock(state->mu);
    if (req.Query("key") != Md5Hex(state->secret + token)) return Reply::Failure(10002, "key check error");
    // The first exchange creates an empty entry and fills it; later exchanges of the same cloud
    // token return the same access token.
    std::string& access = state->access_tokens[token];
    if (access.empty()) access = "at-" + RandomHex(16);
    return Reply::Success(Dump(nlohmann::json{{"access_token", access}}));
  });

  cloud.Route("DELETE", DevCloud::Exact("/api/v1/yun/empty"), [state, accounts](const Request& req) {
    auto info = accounts->FindToken(RequestToken(req));
    // FindToken also returns revoked and expired tokens, so it supplies the uid while TokenValid
    // decides on access.
    if (!info || !accounts->TokenValid(RequestToken(req))) return Reply::Status(401, "unauthorized");
    std::lock_guard lock(state->mu);
    ++state->emptied[info->uid];
    return Reply::Success();
  });

  cloud.Route("POST", DevCloud::Exact("/devcloud/sessions"), [handle](const Request& req) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    auto it = body.is_object() ? body.find("uid") : body.end();
    if (!body.is_object() || it == body.end() || !it->is_string()) return Reply::Status(400, "want {\"uid\"}");
    std::string sid = handle->OpenSession(it->get<std::string>());
    if (sid.empty()) return Reply::Failure(10000, "no such account");
    return Reply::Success(Dump(nlohmann::json{{"session_id", sid}}));
  });

  cloud.Route("POST", DevCloud::Exact("/devcloud/userinfo/fail"), [handle](const Request& req) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    auto it = body.is_object() ? body.find("code") : body.end();
    if (!body.is_object() || it == body.end() || !it->is_number_integer()) return Reply::Status(400, "want {\"code\"}");
    handle->FailNicknames(it->get<int>());
    return Reply::Success();
  });

  return handle;
}

}  // namespace talvex::tools::devcloud
