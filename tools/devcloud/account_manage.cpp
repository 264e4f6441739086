/*
 * Answers a signed-in desktop's requests about its account: password checks and changes, devices,
 * phone or e-mail changes, and bindings of local users. Install creates one shared object and
 * routes every path to it; Add wraps each account handler so that it runs only after the session
 * header has been resolved to a uid. Passwords, codes, devices and bindings live in memory under
 * mu_, while the profile itself is read and written through server_->accounts(). Changing a
 * contact takes three requests in order: Checkpwd hands out a password token, SendCode creates a
 * code for the new contact, and UpdatePhoneEmail consumes both.
 */
#include "devcloud/account_manage.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "devcloud/accounts.h"

namespace talvex::tools::devcloud {
namespace {

Reply BadParams() { return Reply::Failure(10001, "params format error"); }

// The string members of a JSON body; nullopt when the body is not an object or one is missing or
// not a string.
std::optional<std::map<std::string, std::string>> Strings(const Request& req, const std::vector<std::string>& names) {
  // The false turns parse exceptions off: malformed text gives a discarded value, which is not an
  // object and so falls out at the next check.
  const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& name : names) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    out[name] = it->get<std::string>();
  }
  return out;
}

// Leaves out the owner's uid; the other fields go out under the struct's own member names.
nlohmann::json DeviceJson(const Device& d) {
  return {{"deviceCode", d.deviceCode}, {"deviceModel", d.deviceModel}, {"deviceType", d.deviceType},
          {"hostName", d.hostName},     {"id", d.id},                   {"osVersion", d.osVersion},
          {"meridid", d.meridid}};
}

}  // namespace

AccountManage::AccountManage(std::shared_ptr<AccountServer> server, std::shared_ptr<const ServerKey> key)
    : server_(std::move(server)), key_(std::move(key)) {}

// The stored lambda holds self, so the object lives as long as its routes do. A handler is never
// entered without a known session, and it takes the account from the uid passed in, not from the
// request body.
void AccountManage::Add(DevCloud& cloud, const std::string& method, const std::string& pattern,
                        Reply (AccountManage::*fn)(const Request&, const std::string&),
                        const std::shared_ptr<AccountManage>& self) {
  cloud.Route(method, pattern, [self, fn](const Request& req) {
    auto uid = self->server_->SessionUID(req.Header("X-TalvexID-SessionID"));
    if (!uid) return Reply::Status(401, "unknown session");
    return ((*self).*fn)(req, *uid);
  });
}

std::shared_ptr<AccountManage> AccountManage::Install(DevCloud& cloud, std::shared_ptr<AccountServer> server,
                                                      std::shared_ptr<const ServerKey> key) {
  auto self = std::make_shared<AccountManage>(std::move(server), std::move(key));
  const auto exact = [](const std::string& p) { return DevCloud::Exact(p); };
  self->Add(cloud, "POST", exact("/api/daemon/checkpwd"), &AccountManage::Checkpwd, self);
  self->Add(cloud, "GET", exact("/api/daemon/devicelist"), &AccountManage::DeviceList, self);
  self->Add(cloud, "POST", exact("/api/daemon/removedevice"), &AccountManage::RemoveDevice, self);
  self->Add(cloud, "POST", exact("/api/daemon/resetpassword"), &AccountManage::ResetPassword, self);
  self->Add(cloud, "POST", exact("/api/daemon/sendcode"), &AccountManage::SendCode, self);
  self->Add(cloud, "POST", exact("/api/daemon/updatephoneemail"), &AccountManage::UpdatePhoneEmail, self);
  // The doubled slash is part of the path. The group is appended outside exact(), so that it works
  // as a pattern and delivers the platform name as captures[0].
  self->Add(cloud, "POST", exact("/api//daemon/unbindplatform/") + "(.*)", &AccountManage::UnbindPlatform, self);
  self->Add(cloud, "GET", exact("/api/daemon/meteinfo"), &AccountManage::MeteInfo, self);
  self->Add(cloud, "POST", exact("/api/daemon/setpassword"), &AccountManage::SetPassword, self);
  self->Add(cloud, "POST", exact("/api/localbind/user/bindcheckuser"), &AccountManage::BindCheckUser, self);
  self->Add(cloud, "POST", exact("/api/localbind/user/bind"), &AccountManage::BindUser, self);
  self->Add(cloud, "POST", exact("/api/localbind/user/unbind"), &AccountManage::UnbindUser, self);
  // Goes to cloud.Route directly and not through Add, so it needs no session; the owner is named
  // in the body instead.
  cloud.Route("POST", exact("/devcloud/devices"), [self](const Request& req) {
    const nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("uid") || !j["uid"].is_string()) return Reply::Status(400, "want {\"uid\",…}");
    Device d;
    d.uid = j["uid"].get<std::string>();
    // Without an id the device gets a random one, and the answer returns it so that the caller can
    // name the device to RemoveDevice later.
    d.id = j.value("id", RandomHex(8));
    d.deviceCode = j.value("deviceCode", std::string());
    d.deviceModel = j.value("deviceModel", std::string());
    d.deviceType = j.value("deviceType", 0);
    d.hostName = j.value("hostName", std::string());
    d.osVersion = j.value("osVersion", std::string());
    d.meridid = j.value("meridid", std::string());
    self->AddDevice(d);
    return Reply::Success(nlohmann::json({{"id", d.id}}).dump());
  });
  return self;
}

// Lets a caller send a field encrypted or as it is: text that does not decrypt with the server key
// is taken literally.
std::string AccountManage::Plain(const std::string& field) const {
  if (auto plain = key_->DecryptBase64(field)) return *plain;
  return field;
}

// The caller must hold mu_, which is not recursive, so locking here would deadlock. An account
// without an entry has the default password; nothing is stored for it until a change.
std::string AccountManage::PasswordOf(const std::string& uid) const {
  auto it = passwords_.find(uid);
  return it == passwords_.end() ? kDefaultPassword : it->second;
}

Reply AccountManage::Checkpwd(const Request& req, const std::string& uid) {
  auto f = Strings(req, {"password"});
  if (!f) return BadParams();
  std::lock_guard lock(mu_);
  if (Plain((*f)["password"]) != PasswordOf(uid)) {
    // operator[] starts a new count at 0, so the first wrong password reports times 1.
    // ResetPassword adds to the same count. The number is only reported; no request is turned away
    // because of it.
    return Reply::Failure(10016, "password error", nlohmann::json({{"times", ++failures_[uid]}}).dump());
  }
  failures_.erase(uid);
  std::string token = RandomHex(16);
  // Ties the token to this account; UpdatePhoneEmail rejects it for any other. An earlier token
  // stays valid when a new one is issued.
  password_tokens_[token] = uid;
  return Reply::Success(nlohmann::json({{"password_token", token}}).dump());
}

Reply AccountManage::DeviceList(const Request& req, const std::string& uid) {
  int index = 1;
  int size = 10;
  try {
    if (req.HasQuery("page_index")) index = std::stoi(req.Query("page_index"));
    if (req.HasQuery("page_size")) size = std::stoi(req.Query("page_size"));
  } catch (const std::exception&) {
    return BadParams();
  }
  // Has to come before the offset is computed: index 0 would turn into a huge unsigned number in
  // the cast below.
  if (index < 1 || size < 1) return BadParams();
  // Devices locks mu_ itself and returns a copy, so this handler must not hold the lock when
  // calling it.
  std::vector<Device> mine = Devices(uid);
  nlohmann::json list = nlohmann::json::array();
  // Page 2 with size 10 of 13 devices starts at i = 10 and lists three. A page past the end gives
  // an empty list and still succeeds, with total counting all of the account's devices.
  for (size_t i = static_cast<size_t>(index - 1) * size; i < mine.size() && list.size() < static_cast<size_t>(size);
       ++i) {
    list.push_back(DeviceJson(mine[i]));
  }
  nlohmann::json data = {{"list", list},
                         {"page", {{"page_index", index}, {"page_size", size}, {"total", mine.size()}}}};
  return Reply::Success(data.dump());
}

Reply AccountManage::RemoveDevice(const Request& req, const std::string& uid) {
  auto f = Strings(req, {"id"});
  if (!f) return BadParams();
  std::lock_guard lock(mu_);
  // Matches the owner as well as the id, so another account's device is answered like one that
  // does not exist.
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const Device& d) { return d.uid == uid && d.id == (*f)["id"]; });
  if (it == devices_.end()) return Reply::Failure(2004, "record not exist");
  devices_.erase(it);
  return Reply::Success();
}

Reply AccountManage::ResetPassword(const Request& req, const std::string& uid) {
  auto f = Strings(req, {"old_password", "password"});
  if (!f || (*f)["password"].empty()) return BadParams();
  std::lock_guard lock(mu_);
  if (Plain((*f)["old_password"]) != PasswordOf(uid)) {
    return Reply::Failure(10016, "password error", nlohmann::json({{"times", ++failures_[uid]}}).dump());
  }
  passwords_[uid] = Plain((*f)["password"]);
  return Reply::Success();
}

// The cool-down belongs to the phone number or address, not to the account asking, so the uid goes
// unused.
Reply AccountManage::SendCode(const Request& req, const std::string&) {
  auto f = Strings(req, {"phone_or_email"});
  if (!f || (*f)["phone_or_email"].empty()) return BadParams();
  // codes_ is keyed by the decrypted form, so an encrypted and a plain request for the same
  // contact share one entry.
  const std::string target = Plain((*f)["phone_or_email"]);
  std::lock_guard lock(mu_);
  // The steady clock keeps the cool-down unaffected by changes to the system time.
  const auto now = std::chrono::steady_clock::now();
  if (auto it = codes_.find(target); it != codes_.end() && now - it->second.at < cooldown_) {
    return Reply::Failure(10007, "send captcha too fast");
  }
  // The remainder is at most 899999, so the sum stays within 100000 to 999999 and always has six
  // digits. The hex value fff, for example, is 4095 and gives 104095.
  std::string code = std::to_string(100000 + std::stoul(RandomHex(3), nullptr, 16) % 900000);
  // Overwrites the previous entry, so only the latest code for a contact is accepted.
  codes_[target] = SentCodeEntry{code, now};
  return Reply::Success(nlohmann::json({{"cd", cooldown_.count()}}).dump());
}

// Checks the token first, then the code, then whether the contact belongs to someone else. A
// refusal at any of these leaves the token and the code in place, so the caller can try again with
// them. mu_ is not held during the calls to the account store.
Reply AccountManage::UpdatePhoneEmail(const Request& req, const std::string& uid) {
  // bind_key must be present as a string, but its value plays no part in the result.
  auto f = Strings(req, {"phone_or_email", "code", "password_token", "bind_key"});
  if (!f || (*f)["phone_or_email"].empty()) return BadParams();
  const std::string target = Plain((*f)["phone_or_email"]);
  // The @ alone decides whether the email or the phone field of the account is replaced.
  const bool is_email = target.find('@') != std::string::npos;
  {
    std::lock_guard lock(mu_);
    auto tok = password_tokens_.find((*f)["password_token"]);
    if (tok == password_tokens_.end() || tok->second != uid) return Reply::Failure(10002, "param invalid");
    auto code = codes_.find(target);
    if (code == codes_.end() || code->second.code != Plain((*f)["code"])) {
      return Reply::Failure(10006, "code check error");
    }
  }
  const nlohmann::json data = {{"phone_or_email", target}};
  {
    std::lock_guard lock(mu_);
    auto owner = contacts_.find(target);
    // A contact already held by the same account passes, so confirming one's own number again is
    // not an error.
    if (owner != contacts_.end() && owner->second != uid) {
      return Reply::Failure(10022, "phone or email exist", data.dump());
    }
    contacts_[target] = uid;
  }
  auto account = server_->accounts()->FindAccount(uid);
  if (!account) return Reply::Status(401, "unknown account");
  (is_email ? account->email : account->phone) = target;
  server_->accounts()->UpdateAccount(*account);
  {
    std::lock_guard lock(mu_);
    // Spent only once the account has been updated: a second change needs a new code and a new
    // token.
    codes_.erase(target);
    password_tokens_.erase((*f)["password_token"]);
  }
  return Reply::Success(data.dump());
}

Reply AccountManage::UnbindPlatform(const Request& req, const std::string& uid) {
  // captures[0] is whatever followed the last slash of the route; only this exact spelling is
  // accepted.
  if (req.captures.empty() || req.captures[0] != "wechat") return BadParams();
  auto account = server_->accounts()->FindAccount(uid);
  if (!account) return Reply::Status(401, "unknown account");
  account->wechat_nickname.clear();
  server_->accounts()->UpdateAccount(*account);
  return Reply::Success();
}

Reply AccountManage::MeteInfo(const Request&, const std::string& uid) {
  auto a = server_->accounts()->FindAccount(uid);
  if (!a) return Reply::Status(401, "unknown account");
  bool password_empty;
  {
    std::lock_guard lock(mu_);
    // An account that never changed its password has the default one and so reports false.
    password_empty = PasswordOf(uid).empty();
  }
  // Up to four characters stay as they are; longer text keeps the first three and the last two, so
  // abcdefgh becomes abc****gh.
  const auto hide = [](const std::string& s) { return s.size() <= 4 ? s : s.substr(0, 3) + "****" + s.substr(s.size() - 2); };
  nlohmann::json data = {{"region", a->region},        {"username", a->username},
                         {"nickname", a->nickname},    {"phoneNumber", a->phone},
                         {"email", a->email},          {"profileImage", a->profile_image},
                         {"passwordEmpty", password_empty}, {"encryptPhoneNumber", hide(a->phone)},
                         {"encryptEmail", hide(a->email)}};
  return Reply::Success(data.dump());
}

// Unlike ResetPassword, compares nothing with the present password and does not touch the count of
// wrong ones.
Reply AccountManage::SetPassword(const Request& req, const std::string& uid) {
  auto f = Strings(req, {"password"});
  if (!f || (*f)["password"].empty()) return BadParams();
  std::lock_guard lock(mu_);
  passwords_[uid] = Plain((*f)["password"]);
  return Reply::Success();
}

Reply AccountManage::BindCheckUser(const Request& req, const std::string& uid) {
  auto f = Strings(req, {"QVSID", "UUID"});
  if (!f) return BadParams();
  // Decrypts directly and not through Plain: here a field that does not decrypt is an error and is
  // not taken as sent.
  auto qvsid = key_->DecryptBase64((*f)["QVSID"]);
  auto uuid = key_->DecryptBase64((*f)["UUID"]);
  if (!qvsid || !uuid) return BadParams();
  std::lock_guard lock(mu_);
  // Recorded before the search, so Checks also shows the checks that found no binding.
  checks_.emplace_back(*qvsid, *uuid);
  for (const auto& b : bindings_) {
    if (b.qvsid == *qvsid && b.uuid == *uuid) {
      // flag says that the local user is bound at all, is_bind_meridid that it is bound to this
      // account. A user bound to another account gives true and false.
      return Reply::Success(
          nlohmann::json({{"UBID", b.ubid}, {"flag", true}, {"is_bind_meridid", b.uid == uid}}).dump());
    }
  }
  return Reply::Success(nlohmann::json({{"UBID", ""}, {"flag", false}, {"is_bind_meridid", false}}).dump());
}

Reply AccountManage::BindUser(const Request& req, const std::string& uid) {
  auto f = Strings(req, {"QVSID", "UUID", "Name"});
  if (!f) return BadParams();
  auto qvsid = key_->DecryptBase64((*f)["QVSID"]);
  auto uuid = key_->DecryptBase64((*f)["UUID"]);
  // Empty identifiers are refused here, so no stored binding has one, while BindCheckUser merely
  // finds no match for them.
  if (!qvsid || !uuid || qvsid->empty() || uuid->empty()) return BadParams();
  std::lock_guard lock(mu_);
  // The QVSID and UUID pair identifies a binding, so there is at most one for each pair. Binding
  // again moves it to the calling account and takes the new name but keeps the UBID, so a UBID
  // handed out earlier still names it.
  for (auto& b : bindings_) {
    if (b.qvsid == *qvsid && b.uuid == *uuid) {
      b.uid = uid;
      b.name = (*f)["Name"];
      return Reply::Success(nlohmann::json({{"UBID", b.ubid}}).dump());
    }
  }
  bindings_.push_back(UserBinding{uid, *qvsid, *uuid, (*f)["Name"], "ubid-" + RandomHex(8)});
  return Reply::Success(nlohmann::json({{"UBID", bindings_.back().ubid}}).dump());
}

Reply AccountManage::UnbindUser(const Request& req, const std::string& uid) {
  auto f = Strings(req, {"UBID"});
  if (!f) return BadParams();
  auto ubid = key_->DecryptBase64((*f)["UBID"]);
  if (!ubid) return BadParams();
  std::lock_guard lock(mu_);
  // Only the account that holds the binding can remove it; for others the UBID is answered as
  // unknown.
  auto it = std::find_if(bindings_.begin(), bindings_.end(),
                         [&](const UserBinding& b) { return b.ubid == *ubid && b.uid == uid; });
  if (it == bindings_.end()) return Reply::Failure(2004, "record not exist");
  bindings_.erase(it);
  return Reply::Success();
}

// Replaces any earlier owner without a check, which lets a test set up the 10022 conflict for
// another account.
void AccountManage::TakeContact(const std::string& contact, const std::string& uid) {
  std::lock_guard lock(mu_);
  contacts_[contact] = uid;
}

void AccountManage::AddDevice(Device device) {
  std::lock_guard lock(mu_);
  devices_.push_back(std::move(device));
}

std::vector<Device> AccountManage::Devices(const std::string& uid) const {
  std::lock_guard lock(mu_);
  std::vector<Device> out;
  for (const auto& d : devices_) {
    if (d.uid == uid) out.push_back(d);
  }
  return out;
}

// Always holds a value: an unknown uid gives the default password.
std::optional<std::string> AccountManage::Password(const std::string& uid) const {
  std::lock_guard lock(mu_);
  return PasswordOf(uid);
}

// Expects the contact in plain form, the key SendCode stores under. Empty once UpdatePhoneEmail
// has used up the code.
std::optional<std::string> AccountManage::SentCode(const std::string& phone_or_email) const {
  std::lock_guard lock(mu_);
  auto it = codes_.find(phone_or_email);
  if (it == codes_.end()) return std::nullopt;
  return it->second.code;
}

// Applies to codes already sent too, because SendCode compares their age with the current value.
// Zero allows an immediate resend, since no age is below it.
void AccountManage::SetCooldown(std::chrono::seconds cooldown) {
  std::lock_guard lock(mu_);
  cooldown_ = cooldown;
}

// Returns a copy, so the caller can go through it while requests keep changing the original.
std::vector<UserBinding> AccountManage::Bindings() const {
  std::lock_guard lock(mu_);
  return bindings_;
}

std::vector<std::pair<std::string, std::string>> AccountManage::Checks() const {
  std::lock_guard lock(mu_);
  return checks_;
}

}  // namespace talvex::tools::devcloud
