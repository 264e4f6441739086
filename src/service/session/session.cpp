/*
 * Keeps the sign-in record under one process-wide reader-writer lock and converts it between
 * memory, JSON text, D-Bus maps and the keyring. Load fills it from the current keyring entry,
 * with an older entry as fallback; Save writes it back; Clear and ClearHeld delete the stored
 * entries and empty it. The methods ending in Locked and conversions such as ToJSON, FromJSON and
 * Dump take no lock, so a record that other threads can reach needs SessionLock() held around
 * them. InitShared sets up the single shared record, which UserInfo asks whether someone is signed
 * in.
 */
#include "service/session/session.h"

#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infrastructure/keyring/keyring.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"

namespace talvex::service::session {

namespace json = infrastructure::base::json;
namespace dc = infrastructure::dbus_conn;
namespace keyring = infrastructure::keyring;
using infrastructure::log::MaskValue;

// One lock serves every SessionData object, copies included. It is not recursive: code that holds
// it must call the Locked variants, as ClearHeld calls clearLocked and not Clear.
std::shared_mutex& SessionLock() {
  static std::shared_mutex lock;
  return lock;
}

// ---- forms ----------------------------------------------------------------------------------

std::string SessionData::ToJSON() const {
  // Writes the real values, where Dump masks them, because FromJSON must be able to restore the
  // session from this text. The keys here and there have to stay the same.
  json::ObjectWriter w;
  w.Field("meridid", MeridID)
      .Field("openid", OpenID)
      .Field("uid", UID)
      .Field("token", KVCloudToken)
      .Field("username", Username)
      .Field("nickname", Nickname)
      .Field("region", Region)
      .Field("profile_image", ProfileImage)
      .Field("machine_id", MachineID)
      .Field("email", Email)
      .Field("phone", Phone)
      .Field("wechat_nickname", WechatNickname)
      .Field("expiry", Expiry)
      .Field("file_size_max", FileSzMax)
      .FieldOmitEmpty("refresh_cycle", RefreshCycle)
      .FieldOmitEmpty("session_id", SessionID)
      .FieldOmitEmpty("hardware_id", HardwareID)
      .Field("refresh_session_time", RefreshSessionTime)
      .Field("kv_cloud_login", KVCloudLogin)
      .FieldOmitEmpty("SessionID", SID);
  return std::move(w).Finish();
}

base::Status SessionData::FromJSON(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  // Reads straight into this record and not into a copy. DoAuthorized therefore decodes inside
  // Update, which works on a copy, while Load reads a second text over the first.
  json::ObjectReader r(*parsed);
  r.Read("meridid", MeridID)
      .Read("openid", OpenID)
      .Read("uid", UID)
      .Read("token", KVCloudToken)
      .Read("username", Username)
      .Read("nickname", Nickname)
      .Read("region", Region)
      .Read("profile_image", ProfileImage)
      .Read("machine_id", MachineID)
      .Read("email", Email)
      .Read("phone", Phone)
      .Read("wechat_nickname", WechatNickname)
      .Read("expiry", Expiry)
      .Read("file_size_max", FileSzMax)
      .Read("refresh_cycle", RefreshCycle)
      .Read("session_id", SessionID)
      .Read("hardware_id", HardwareID)
      .Read("refresh_session_time", RefreshSessionTime)
      .Read("kv_cloud_login", KVCloudLogin)
      .Read("SessionID", SID);
  return r.Status();
}

// Leaves out the token and the session, machine and hardware ids, so a receiver of this map does
// not get them.
dc::VariantMap SessionData::FieldMap() const {
  return {
      {"meridid", dc::MakeString(MeridID)},
      {"openid", dc::MakeString(OpenID)},
      {"uid", dc::MakeString(UID)},
      {"username", dc::MakeString(Username)},
      {"nickname", dc::MakeString(Nickname)},
      {"region", dc::MakeString(Region)},
      {"profile_image", dc::MakeString(ProfileImage)},
      {"email", dc::MakeString(Email)},
      {"phone", dc::MakeString(Phone)},
      {"wechat_nickname", dc::MakeString(WechatNickname)},
  };
}

int64_t SessionData::UserID() const {
  // Decimal with an optional sign, nothing else around it.
  std::string_view text = UID;
  // from_chars accepts a minus sign but no plus, so the plus is removed first. A lone "+" is kept
  // and then fails to parse.
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // "+42" gives 42. "42x" stops before the end, and a number too large for 64 bits sets ec, so
  // both give 0, as an empty UID does. A result of 0 therefore cannot be told from a real id of 0.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return id;
}

session::UserInfo SessionData::UserInfo() const {
  session::UserInfo info;
  info.UserID = UserID();
  info.Username = Username;
  info.Nickname = Nickname;
  info.ProfileImage = ProfileImage;
  info.Region = Region;
  info.HardwareID = HardwareID;
  info.Phone = Phone;
  info.Email = Email;
  info.WechatNickname = WechatNickname;
  // The shared record and its snapshots answer from their own MeridID, a snapshot with the state
  // at the time of the copy. Any other record takes the sign-in state from the shared one,
  // whatever its own MeridID says.
  const SessionData* shared = Shared();
  if (shared == nullptr || shared == this || of_shared_) {
    info.IsLoggedIn = !MeridID.empty();
  } else {
    info.IsLoggedIn = shared->Read([](const SessionData& s) { return !s.MeridID.empty(); });
  }
  return info;
}

dc::VariantMap SessionData::TalvexIDData() const {
  auto map = ToMap(UserInfo());
  // The key is removed after the conversion so that this map does not carry the access token;
  // erasing an absent key does nothing.
  map.erase("AccessToken");
  return map;
}

void SessionData::Empty() {
  // The clock and the of_shared_ mark belong to the object and not to the session, so they are
  // saved before the assignment below overwrites everything.
  auto clock = clock_;
  const bool of_shared = of_shared_;
  *this = SessionData();
  clock_ = std::move(clock);
  of_shared_ = of_shared;
}

// Takes over all of the other record, its clock included, except of_shared_, which tells what the
// target is and must not change with its contents.
void SessionData::assignFields(SessionData&& other) {
  const bool of_shared = of_shared_;
  *this = std::move(other);
  of_shared_ = of_shared;
}

// ---- locked access --------------------------------------------------------------------------

SessionData SessionData::Snapshot() const {
  std::shared_lock lock(SessionLock());
  SessionData copy = *this;
  // The mark lets UserInfo treat the copy as the shared record although its address differs. A
  // copy of a marked copy stays marked.
  copy.of_shared_ = of_shared_ || this == Shared();
  return copy;
}

// Compares the session data alone; clock_ and of_shared_ do not count. A new field must be added
// here too, or a change to it goes unnoticed. std::tie binds references, so no strings are copied.
bool SessionData::SameFields(const SessionData& o) const {
  auto tie = [](const SessionData& s) {
    return std::tie(s.MeridID, s.OpenID, s.UID, s.KVCloudToken, s.Username, s.Nickname, s.Region, s.ProfileImage,
                    s.MachineID, s.Email, s.Phone, s.WechatNickname, s.Expiry, s.FileSzMax, s.RefreshCycle,
                    s.SessionID, s.HardwareID, s.RefreshSessionTime, s.KVCloudLogin, s.SID);
  };
  return tie(*this) == tie(o);
}

// Has two layouts: with_type gives &session.SessionData{MeridID:"a", OpenID:"b"...}, without it
// &{MeridID:a OpenID:b...}, before masking.
std::string SessionData::Dump(bool with_type) const {
  std::string out = with_type ? "&session.SessionData{" : "&{";
  const char* sep = with_type ? ", " : " ";
  bool first = true;
  auto add = [&](std::string_view name, const std::string& value) {
    if (!first) out += sep;
    first = false;
    out += name;
    out += ':';
    out += value;
  };
  auto str = [&](std::string_view name, const std::string& value) {
    // The field name is passed along with the value, and masking comes before quoting, so the
    // quoted text is already the masked one.
    std::string shown = MaskValue(name, value);
    add(name, with_type ? json::Quote(shown) : shown);
  };
  auto time = [&](std::string_view name, TimePoint t) { add(name, json::FormatTime(t)); };
  str("MeridID", MeridID);
  str("OpenID", OpenID);
  str("UID", UID);
  str("KVCloudToken", KVCloudToken);
  str("Username", Username);
  str("Nickname", Nickname);
  str("Region", Region);
  str("ProfileImage", ProfileImage);
  str("MachineID", MachineID);
  str("Email", Email);
  str("Phone", Phone);
  str("WechatNickname", WechatNickname);
  time("Expiry", Expiry);
  add("FileSzMax", fmt::format("{}", FileSzMax));
  add("RefreshCycle", fmt::format("{}", RefreshCycle));
  str("SessionID", SessionID);
  str("HardwareID", HardwareID);
  time("RefreshSessionTime", RefreshSessionTime);
  add("KVCloudLogin", KVCloudLogin ? "true" : "false");
  str("SID", SID);
  out += '}';
  return out;
}

// ---- persistence ----------------------------------------------------------------------------

base::Status SessionData::Load() {
  // Load fills the record, so it holds the lock for writing: readers never see a half-loaded one.
  std::unique_lock lock(SessionLock());
  std::string text;
  // A failed read is only logged. The text then stays empty and goes to FromJSON like any other.
  if (auto got = keyring::Get(kSessionService, kSessionUser)) {
    text = std::move(*got);
  } else {
    TLOG_DEBUG("keyring.Get fail _sessionKey={},_user={},err={}", kSessionService, kSessionUser, got.error().Text());
  }
  // The status is kept and not returned at once, so that the older entry can still be tried.
  base::Status decoded = FromJSON(text);

  // Lacking either id is enough to read the older entry, whose values are read over what the first
  // one gave.
  if (SessionID.empty() || MeridID.empty()) {
    auto old = keyring::Get(kOldSessionService, kOldSessionUser);
    if (!old) {
      TLOG_DEBUG("Keyring Get error:[{}]", old.error().Text());
      return base::Fail(old.error());
    }
    if (auto st = FromJSON(*old); !st) {
      TLOG_ERROR("load session unmarshal error:[{}]", st.error().Text());
    }
    // FromJSON puts the id found under the key "SessionID" into SID. It is moved over only if
    // SessionID is still empty, so a value from "session_id" wins. The clear is needed because a
    // moved-from string has no defined content.
    if (!SID.empty() && SessionID.empty()) {
      SessionID = std::move(SID);
      SID.clear();
    }
  }
  TLOG_DEBUG("程序启动session={}", Dump());
  return decoded;
}

base::Status SessionData::Save() { return save(); }

base::Status SessionData::save() {
  // Held across the keyring write, so two saves cannot overlap and leave the older state stored
  // last.
  std::unique_lock lock(SessionLock());
  return saveLocked();
}

base::Status SessionData::saveLocked() const { return keyring::Set(kSessionService, kSessionUser, ToJSON()); }

base::Status SessionData::Clear(std::string token) {
  std::unique_lock lock(SessionLock());
  // The caller names the token it wants to end. If the record has moved from "t1" to "t2"
  // meanwhile, Clear("t1") changes nothing and reports success, so a late sign-out does not end a
  // newer session.
  if (token != KVCloudToken) return {};
  return clearLocked();
}

base::Status SessionData::ClearHeld(SessionData& held) {
  std::unique_lock lock(SessionLock());
  // Copied under the same lock as the clearing, so held is exactly the record that was removed. It
  // is filled even when there is no session to clear and the keyring is left alone.
  held = *this;
  if (KVCloudToken.empty() && SessionID.empty()) return {};
  return clearLocked();
}

// The caller holds the lock for writing. The record in memory is emptied whether or not the
// keyring deletions succeed, and the first error is returned; the older entry is tried only after
// the current one was deleted.
base::Status SessionData::clearLocked() {
  base::Status result;
  if (auto st = keyring::Delete(kSessionService, kSessionUser); !st) {
    TLOG_DEBUG("keyring.Delete fail _sessionKey={},_user={}", kSessionService, kSessionUser);
    result = st;
  } else if (auto st2 = keyring::Delete(kOldSessionService, kOldSessionUser); !st2) {
    TLOG_DEBUG("keyring.Delete fail _oldServiceKey={},_oldUser={}", kOldSessionService, kOldSessionUser);
    result = st2;
  } else {
    const SessionData* shared = Shared();
    // Logged before Empty wipes the values. The shared record can be dumped here because the
    // caller's lock covers it as well.
    TLOG_INFO("sd 清空 sd={},global={}", Dump(), shared != nullptr ? shared->Dump() : std::string("<nil>"));
  }
  Empty();
  return result;
}

// ---- the shared record ----------------------------------------------------------------------

namespace {
// Null until InitShared has run, so users of Shared() have to check for that.
std::atomic<SessionData*> g_shared{nullptr};
}

// Only the first call's hardware_id is used; later calls ignore theirs and return the same record.
// Callers that arrive during the first call wait in call_once until it is done.
SessionData& InitShared(std::string hardware_id) {
  static std::once_flag once;
  static SessionData* record = nullptr;
  std::call_once(once, [&] {
    // Lives until the process ends, like the objects that hold it.
    static SessionData storage;
    // Set before the pointer is published, so a thread that gets the record from Shared() finds
    // the id already in place.
    storage.HardwareID = std::move(hardware_id);
    record = &storage;
    g_shared.store(record);
  });
  return *record;
}

SessionData* Shared() { return g_shared.load(); }

}  // namespace talvex::service::session
