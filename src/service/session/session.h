#pragma once
// The signed-in account's session record, its JSON and map forms, its keyring persistence (current
// entry plus the read-back of the older layout's entry), and the token rules: expiry, authorization
// with a sign-in code and renewal.
//
// One record per process (InitShared / Shared) is shared by reference by the cloud-service, account
// and sync objects, from D-Bus worker threads and background tasks alike. Every read and write of
// the shared record goes through the process-wide session lock: readers take a copy (Snapshot, or
// Read for a single value), writers change it and store it in one step (Update), or change it in
// memory only (Change). The record's own operations (Load, save, Clear, Token, DoAuthorized,
// RefreshSession, IsExpired) lock by themselves. No caller holds a reference into the shared
// record's fields after the lock is released.
//
//   auto& sd = session::InitShared(hw.ID);
//   if (auto st = sd.Load(); !st) TLOG_DEBUG("...{}", st.error().Text());   // information only
//   auto token = sd.Token();   // 7502 (and a MsgSessionClear posted) when expired
//   SessionData now = sd.Snapshot();                                    // a consistent copy
//   bool in = sd.Read([](const SessionData& s) { return !s.MeridID.empty(); });
//   auto st = sd.Update([&](SessionData& s) { s.Nickname = nick; });    // changed and stored
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "infrastructure/base/clock.h"
#include "infrastructure/base/error.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/dbus_conn/variant.h"
#include "service/session/user_info.h"

namespace talvex::service::session {

namespace base = infrastructure::base;
using TimePoint = std::chrono::system_clock::time_point;
using infrastructure::base::json::kZeroTime;

// Keyring entries: the current one and the one of the older layout (session id under "SessionID").
inline constexpr std::string_view kSessionService = "kvcloud_session";
inline constexpr std::string_view kSessionUser = "talvexid-sync-daemon";
inline constexpr std::string_view kOldSessionService = "talvexid-sync-daemon-session";
inline constexpr std::string_view kOldSessionUser = "talvexid-sync-daemon";

// The process-wide session lock.
std::shared_mutex& SessionLock();

class SessionData {
 public:
  // Fields in wire order.
  std::string MeridID;         // "meridid"; not empty = signed in to the account
  std::string OpenID;          // "openid"; not empty = authorized for the cloud service
  std::string UID;             // "uid"; decimal user id
  std::string KVCloudToken;    // "token"
  std::string Username;        // "username"
  std::string Nickname;        // "nickname"
  std::string Region;          // "region"
  std::string ProfileImage;    // "profile_image"
  std::string MachineID;       // "machine_id"
  std::string Email;           // "email"
  std::string Phone;           // "phone"
  std::string WechatNickname;  // "wechat_nickname"
  TimePoint Expiry = kZeroTime;              // "expiry"
  int64_t FileSzMax = 0;                     // "file_size_max"
  int64_t RefreshCycle = 0;                  // "refresh_cycle", left out when 0
  std::string SessionID;                     // "session_id", left out when empty
  std::string HardwareID;                    // "hardware_id", left out when empty
  TimePoint RefreshSessionTime = kZeroTime;  // "refresh_session_time"
  bool KVCloudLogin = false;                 // "kv_cloud_login"
  std::string SID;                           // "SessionID", left out when empty (older layout)

  SessionData() = default;

  // ---- forms -------------------------------------------------------------------------------
  // The JSON form: keys in field order, times in RFC 3339 in the local zone (the zero time as
  // "0001-01-01T00:00:00Z").
  std::string ToJSON() const;
  // Decodes text into this record: exact key first, else ignoring letter case; unknown keys are
  // ignored and fields whose keys are absent stay as they are. A text that is not JSON (an empty
  // one included) or not an object changes nothing and is an error; a value of the wrong type is
  // an error, the other fields are still read.
  base::Status FromJSON(std::string_view text);
  // The field map (the cloud-service object's UserData): "meridid", "openid", "uid", "username",
  // "nickname", "region", "profile_image", "email", "phone", "wechat_nickname", each a string.
  infrastructure::dbus_conn::VariantMap FieldMap() const;
  // The user-information record; IsLoggedIn follows the shared record's MeridID (this record's
  // when this is the shared record, a Snapshot of it, or no shared record exists; otherwise read
  // under the read lock).
  session::UserInfo UserInfo() const;
  // UserInfo() as a map, without an "AccessToken" key.
  infrastructure::dbus_conn::VariantMap TalvexIDData() const;
  // UID as a decimal 64-bit integer; 0 when it is not such a number.
  int64_t UserID() const;
  // Every field to its empty value (no lock: for the shared record use Change).
  void Empty();
  // The record with its field names ("%+v"), secrets masked; with_type adds the type name and
  // quotes the strings ("%#v").
  std::string Dump(bool with_type = false) const;
  // Field-by-field equality (the clock is not a field).
  bool SameFields(const SessionData& other) const;

  // ---- locked access -----------------------------------------------------------------------
  // A copy of the record taken under the read lock.
  SessionData Snapshot() const;
  // fn(record) under the read lock; its result is returned. fn must not call back into the record's
  // locking operations.
  template <class Fn>
  auto Read(Fn&& fn) const -> std::invoke_result_t<Fn&, const SessionData&> {
    std::shared_lock lock(SessionLock());
    return fn(static_cast<const SessionData&>(*this));
  }
  // fn(record) under the write lock, in memory only (nothing is stored); its result is returned.
  template <class Fn>
  auto Change(Fn&& fn) -> std::invoke_result_t<Fn&, SessionData&> {
    std::unique_lock lock(SessionLock());
    return fn(*this);
  }
  // Changes the record and stores it, both under one hold of the write lock. fn gets a copy of the
  // record to change; it returns nothing, or a base::Status whose failure drops the copy (the record
  // stays as it was) and is returned. Otherwise the copy replaces the record and is stored; the
  // change stays in memory when storing fails, and the keyring error is returned.
  template <class Fn>
  base::Status Update(Fn&& fn) {
    std::unique_lock lock(SessionLock());
    SessionData next = *this;
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&, SessionData&>>) {
      fn(next);
    } else {
      if (base::Status st = fn(next); !st) return st;
    }
    assignFields(std::move(next));
    return saveLocked();
  }

  // ---- persistence -------------------------------------------------------------------------
  // Reads the current keyring entry, and the older one when SessionID or MeridID is still empty
  // (moving its "SessionID" into SessionID). Returns the decoding result of the current entry, or
  // the keyring error of the older one.
  base::Status Load();
  // Stores the JSON form in the current keyring entry (under the write lock).
  base::Status Save();
  base::Status save();
  // When token equals KVCloudToken: deletes the current and the older entry and empties the
  // record (also when a deletion fails; its error is returned). Otherwise nothing happens. The
  // token is compared under the write lock; pass a copy (never a view of the record's own field).
  base::Status Clear(std::string token);
  // Clear of whatever session the record holds when the write lock is taken (so a renewal that
  // replaced the token meanwhile cannot make the clearing miss); held receives the record as it
  // was. A record without token and session id is left alone: nothing is deleted, no error.
  base::Status ClearHeld(SessionData& held);

  // ---- token rules -------------------------------------------------------------------------
  // Expired: OpenID empty, or now later than Expiry minus 60 ns. Takes the write lock.
  bool IsExpired() const;
  // The token; an expired one posts MsgSessionClear with it and gives ErrLoginExpired (7502); no
  // token gives ErrParamInvalid (7501).
  base::Result<std::string> Token();
  // Exchanges a sign-in code for the session at the cloud API's "/login" and saves the record.
  // On any failure the record stays as it was.
  base::Status DoAuthorized(std::string_view code, std::string_view state, std::string_view machine_id);
  // Renews the token at the cloud API's "/refresh" and saves the record.
  base::Status RefreshSession();

  // The clock used for expiry and RefreshSessionTime (the real clock unless set).
  void SetClock(std::shared_ptr<const base::Clock> clock) { clock_ = std::move(clock); }
  const base::Clock& clock() const { return *clock_; }

 private:
  // The unlocked bodies of the locking operations, for callers that hold the lock.
  base::Status saveLocked() const;
  base::Status clearLocked();
  bool isExpiredLocked() const;
  // Takes other's fields (and clock); keeps whether this is a copy of the shared record.
  void assignFields(SessionData&& other);

  std::shared_ptr<const base::Clock> clock_ = base::RealClock();
  // Set on Snapshot copies of the shared record: their MeridID is the shared one as of the copy.
  bool of_shared_ = false;
};

// Creates the process-wide record, empty with HardwareID set (once; later calls return the same
// record unchanged).
SessionData& InitShared(std::string hardware_id);
// The process-wide record, or nullptr before InitShared.
SessionData* Shared();

}  // namespace talvex::service::session
