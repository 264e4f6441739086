/*
 * Plays the account server's registration and binding calls from in-memory tables. Each route
 * handler first passes its request to DecryptFields, which decrypts the named fields and logs what
 * it got, and only then judges the values and answers. Identities enter through Register,
 * AddIdentity or Bind and are looked up by CheckIdentity and BindCheck; codes made by SendCaptcha
 * are compared in Valid and can be read through SentCode. One mutex guards the tables, the log and
 * the cool-down. DecryptFields takes it too, so a handler must call DecryptFields before locking,
 * or it would deadlock.
 */
#include "devcloud/localbind.h"

#include <random>

#include <nlohmann/json.hpp>

namespace talvex::tools::devcloud {

namespace {

Reply BadParams() { return Reply::Failure(10001, "params format error"); }
Reply UnknownIdentity() { return Reply::Failure(10002, "param invalid"); }

std::string RandomHex(size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < digits; ++i) out.push_back(kHex[rd() % 16]);
  return out;
}

// The code stays text so that leading zeros survive: "004217" is a valid six-digit result.
std::string RandomDigits(size_t digits) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < digits; ++i) out.push_back(static_cast<char>('0' + rd() % 10));
  return out;
}

// The registration text: v4 UUID (16 bytes), '@', seconds (4 bytes), '@', 64 lowercase hex digits.
bool ValidRegistrationText(const std::string& p) {
  // 16 UUID bytes + 1 + 4 time bytes + 1 + 64 digits = 86, which puts the separators at offsets 16
  // and 21 and the digits at 22 to 85. Checking the size first keeps every index below in range.
  // The four time bytes may hold any value.
  if (p.size() != 86) return false;
  const auto byte = [&p](size_t i) { return static_cast<unsigned char>(p[i]); };
  // The UUID is raw bytes, not text: the high half of byte 6 is the version and the top two bits
  // of byte 8 are the variant. For example 0x4f passes the first test (0x4f >> 4 = 4) and 0xab the
  // second (0xab & 0xc0 = 0x80).
  if ((byte(6) >> 4) != 4) return false;
  if ((byte(8) & 0xc0) != 0x80) return false;
  if (p[16] != '@' || p[21] != '@') return false;
  for (size_t i = 22; i < 86; ++i) {
    const char c = p[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Callers pass a braced name/value pair, which nlohmann::json turns into an object, so {{"cd",
// 60}} comes out as {"cd":60}.
std::string Data(const nlohmann::json& data) { return data.dump(); }

}  // namespace

LocalBind::LocalBind(std::shared_ptr<const ServerKey> key) : key_(std::move(key)) {}

std::shared_ptr<LocalBind> LocalBind::Install(DevCloud& cloud, std::shared_ptr<const ServerKey> key) {
  auto self = std::make_shared<LocalBind>(std::move(key));
  cloud.Route("POST", DevCloud::Exact("/api/localbind/qvsid"), [self](const Request& r) { return self->Register(r); });
  cloud.Route("GET", DevCloud::Exact("/api/localbind/qvsid"),
              [self](const Request& r) { return self->CheckIdentity(r); });
  cloud.Route("POST", DevCloud::Exact("/api/localbind/user/bindcheck"),
              [self](const Request& r) { return self->BindCheck(r); });
  cloud.Route("POST", DevCloud::Exact("/api/localbind/send/captcha"),
              [self](const Request& r) { return self->SendCaptcha(r); });
  cloud.Route("POST", DevCloud::Exact("/api/localbind/valid"), [self](const Request& r) { return self->Valid(r); });
  return self;
}

// A failed field does not stop the loop, so out and the log still receive the other fields that
// decrypted. On false, out may therefore be partly filled.
bool LocalBind::DecryptFields(const Request& req, const std::vector<std::string>& names, bool from_query,
                              std::map<std::string, std::string>& out) {
  nlohmann::json body;
  // With exceptions turned off, a body that is not JSON gives a discarded value; it is no object,
  // so every field then counts as missing.
  if (!from_query) body = nlohmann::json::parse(req.body, nullptr, false);
  bool ok = true;
  for (const std::string& name : names) {
    std::optional<std::string> cipher;
    if (from_query) {
      if (req.HasQuery(name)) cipher = req.Query(name);
    } else if (body.is_object() && body.contains(name) && body[name].is_string()) {
      cipher = body[name].get<std::string>();
    }
    std::optional<std::string> plain = cipher ? key_->DecryptBase64(*cipher) : std::nullopt;
    if (plain) {
      out[name] = *plain;
    } else {
      ok = false;
    }
  }
  // The lock covers only the log entry, after the RSA work is done. The entry is written before
  // the handler checks the values.
  std::lock_guard lock(mu_);
  received_.push_back(Received{req.method, req.path, out});
  return ok;
}

Reply LocalBind::Register(const Request& req) {
  std::map<std::string, std::string> fields;
  const bool decrypted = DecryptFields(req, {"MachineID"}, false, fields);
  // Parsed a second time because Name and SerialNumber arrive unencrypted, so DecryptFields
  // neither returns nor logs them.
  const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  // The order matters: contains must come before each body[...] because indexing a const JSON
  // object with an absent key is undefined.
  if (!decrypted || !ValidRegistrationText(fields["MachineID"]) || !body.is_object() || !body.contains("Name") ||
      !body["Name"].is_string() || !body.contains("SerialNumber") || !body["SerialNumber"].is_string()) {
    return BadParams();
  }
  // The values follow the member order of Registration. Each accepted call draws a new identity,
  // even for a MachineID seen before.
  Registration reg{fields["MachineID"], body["Name"].get<std::string>(), body["SerialNumber"].get<std::string>(),
                   "qvs-" + RandomHex(32)};
  std::lock_guard lock(mu_);
  identities_.insert(reg.qvsid);
  registrations_.push_back(reg);
  return Reply::Success(Data({{"QVSID", reg.qvsid}}));
}

Reply LocalBind::CheckIdentity(const Request& req) {
  std::map<std::string, std::string> fields;
  if (!DecryptFields(req, {"QVSID"}, true, fields)) return BadParams();
  std::lock_guard lock(mu_);
  // An unknown identity is a normal answer here, with Flag false, while BindCheck answers it with
  // code 10002.
  return Reply::Success(Data({{"Flag", identities_.count(fields["QVSID"]) > 0}}));
}

Reply LocalBind::BindCheck(const Request& req) {
  std::map<std::string, std::string> fields;
  if (!DecryptFields(req, {"QVSID", "UUID"}, false, fields)) return BadParams();
  std::lock_guard lock(mu_);
  if (identities_.count(fields["QVSID"]) == 0) return UnknownIdentity();
  auto it = bindings_.find({fields["QVSID"], fields["UUID"]});
  // A known identity without a binding for this UUID still succeeds, with an empty UBID.
  return Reply::Success(Data({{"UBID", it == bindings_.end() ? std::string() : it->second}}));
}

Reply LocalBind::SendCaptcha(const Request& req) {
  std::map<std::string, std::string> fields;
  if (!DecryptFields(req, {"Account", "UBID"}, false, fields)) return BadParams();
  // An empty text can be encrypted and decrypts without error, so emptiness needs its own check.
  if (fields["Account"].empty() || fields["UBID"].empty()) return BadParams();
  std::lock_guard lock(mu_);
  // A new code replaces the earlier one for the same account and UBID, so just the latest one
  // matches in Valid.
  codes_[{fields["Account"], fields["UBID"]}] = RandomDigits(6);
  return Reply::Success(Data({{"cd", cooldown_}}));
}

Reply LocalBind::Valid(const Request& req) {
  std::map<std::string, std::string> fields;
  if (!DecryptFields(req, {"Account", "Code", "UBID"}, false, fields)) return BadParams();
  std::lock_guard lock(mu_);
  auto it = codes_.find({fields["Account"], fields["UBID"]});
  // A wrong code, an empty one or a pair that never got a code all give a success envelope with
  // flag false; the failure envelope is kept for fields that are missing or do not decrypt.
  const bool match = it != codes_.end() && !fields["Code"].empty() && it->second == fields["Code"];
  return Reply::Success(Data({{"flag", match}}));
}

// Returns a copy made under the lock, so the caller can walk it while requests keep adding
// entries.
std::vector<LocalBind::Registration> LocalBind::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::vector<LocalBind::Received> LocalBind::ReceivedFields() const {
  std::lock_guard lock(mu_);
  return received_;
}

void LocalBind::AddIdentity(const std::string& qvsid) {
  std::lock_guard lock(mu_);
  identities_.insert(qvsid);
}

void LocalBind::Bind(const std::string& qvsid, const std::string& uuid, const std::string& ubid) {
  std::lock_guard lock(mu_);
  // BindCheck tests the identity before it looks for a binding, so a binding without this insert
  // would be answered as an unknown identity.
  identities_.insert(qvsid);
  bindings_[{qvsid, uuid}] = ubid;
}

void LocalBind::SetCooldown(int seconds) {
  std::lock_guard lock(mu_);
  cooldown_ = seconds;
}

std::optional<std::string> LocalBind::SentCode(const std::string& account, const std::string& ubid) const {
  std::lock_guard lock(mu_);
  auto it = codes_.find({account, ubid});
  if (it == codes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace talvex::tools::devcloud
