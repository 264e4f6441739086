// How the allow-list, the switches, the server messages and the file cache plug into the object's
// flows (construction, sign-in, sign-out, the periodic tasks and the event handling).
#include <chrono>
#include <cstdlib>

#include "infrastructure/config/settings.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "service/core/calls.h"
#include "service/core/files.h"
#include "service/kvcloud/daemon.h"

namespace talvex::service::kvcloud {
namespace {

namespace errno_ = infrastructure::errno_;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An unset LANGUAGE and an empty one both give "", which makes Switcher::Rebuild skip the
// translation and fall back to the capitalised application name.
std::string Language() {
  const char* lang = std::getenv("LANGUAGE");
  return lang != nullptr ? lang : "";
}

}  // namespace

// A failed attach is only logged, so the caller goes on without learning of it.
void Daemon::AttachAllowList() {
  if (auto st = Attach(sess_, &osinfo_); !st) TLOG_WARN("attach white list error:[{}]", st.error().Text());
}

// Needs the session to hold the account's MeridID already, since the file name is built from it.
// Load has to come before RefreshSwitcher: the rebuild takes each application's on/off value from
// the map in memory and then writes the file, so in the reverse order the stored values would be
// overwritten before they were read.
void Daemon::LoadSwitcher() {
  const std::string meridid = sess_->Read([](const SessionData& s) { return s.MeridID; });
  switcher_.Load(SwitcherPath(meridid));
  LastSyncTm.Set(switcher_.LastSyncTime());
  RefreshSwitcher();
}

void Daemon::RefreshAllowListAfterSignIn() {
  if (auto st = RefreshWhiteList(sess_, &osinfo_); !st) {
    TLOG_ERROR("refresh white list error:[{}]", st.error().Text());
  }
}

// Without a token or a MeridID only the application map in memory is emptied. The switch file is
// not touched, and no MsgSwitcherRefresh is posted.
void Daemon::RefreshSwitcher() {
  auto token = sess_->Token();
  if (!token) {
    TLOG_DEBUG("d.sess.Token() fail err={}", token.error().Text());
    switcher_.ClearApps();
    return;
  }
  const std::string meridid = sess_->Read([](const SessionData& s) { return s.MeridID; });
  if (meridid.empty()) {
    TLOG_DEBUG("d.sess.MeridID is empty");
    switcher_.ClearApps();
    return;
  }
  // Rebuild swaps in the new map before it writes the file, so after a failed write the message
  // below still announces switches that are in effect in memory.
  if (auto st = switcher_.Rebuild(ProcessWhiteList().Items(), Language(), SwitcherPath(meridid)); !st) {
    TLOG_ERROR("StoreSwitcher fail err={}", st.error().Text());
  }
  core::PostMsg({core::MsgSwitcherRefresh, meridid});
}

// When the allow-list cannot be refreshed, the switches are left as they were and neither message
// is posted.
void Daemon::RefreshAllowListAndSwitches() {
  if (auto st = RefreshWhiteList(sess_, &osinfo_); !st) {
    TLOG_ERROR("refresh white list error:[{}]", st.error().Text());
    return;
  }
  RefreshSwitcher();
  core::PostMsg({core::MsgBackendCfg, std::monostate{}});
}

// The setting kvcloud.ClearCycle is read on each call and taken as a number of hours.
void Daemon::ClearCache() {
  core::DoClear(core::KVCloudCacheDir(), std::chrono::hours(infrastructure::config::GetInt64("kvcloud.ClearCycle")));
}

std::optional<int64_t> Daemon::SwitcherLastSyncTime() { return switcher_.LastSyncTime(); }

base::Status Daemon::SetLastSyncTime(int64_t unix_seconds) {
  const std::string meridid = sess_->Read([](const SessionData& s) { return s.MeridID; });
  return switcher_.SetLastSyncTime(unix_seconds, SwitcherPath(meridid));
}

void Daemon::OnLoginSucc(const core::MsgData& data) {
  const auto* meridid = std::get_if<std::string>(&data);
  // A message that carries another type, or an empty MeridID, is dropped without a log entry.
  if (meridid == nullptr || meridid->empty()) return;
  Spawn("kv-loginpull", "onMsgDeal call MsgLoginSucc fail", [this] {
    core::PostMsg({core::MsgBackendCfg, std::monostate{}});
    // ErrRecordNotExist counts as a completed pull, so the sync time is still posted. Other errors
    // end the job and the former sync time stays.
    if (auto st = PullMsg(); !st && !errno_::IsCoded(st.error(), errno_::ErrRecordNotExist)) {
      TLOG_ERROR("pull message error:[{}]", st.error().Text());
      return;
    }
    core::PostMsg({core::MsgSyncTime, UnixNow()});
  });
}

// Receives the time that OnLoginSucc posts after its pull. Zero, negative values and times
// arriving while the main switch is off are ignored, so neither the property nor the file moves
// then.
void Daemon::OnSyncTime(const core::MsgData& data) {
  const auto* t = std::get_if<int64_t>(&data);
  if (t == nullptr || *t <= 0 || !switcher_.IsEnabled(kMainSwitch)) return;
  // The property is set only when the value differs, while the file is written in both cases.
  if (LastSyncTm.Get() != *t) SetInt64Prop(LastSyncTm, "LastSyncTime", *t);
  if (auto st = SetLastSyncTime(*t); !st) TLOG_ERROR("SetLastSyncTime fail err={}", st.error().Text());
  TLOG_DEBUG("SetLastSyncTime time:{}", *t);
}

// The MeridID is only checked for being present; the signal itself carries just the status number.
void Daemon::OnSwitcherRefresh(const core::MsgData& data) {
  const auto* meridid = std::get_if<std::string>(&data);
  if (meridid == nullptr || meridid->empty()) return;
  TLOG_DEBUG("全量刷新开关..........");
  if (auto st = SignalEmit("LoginStatus", {dbus_conn::MakeInt32(kLoginStatusSwitchesRebuilt)}); !st) {
    TLOG_ERROR("emit signal RefreshStatus error:{} {}", st.error().Text(), kLoginStatusSwitchesRebuilt);
  }
}

// ---- switch methods ----------------------------------------------------------------------------

dbus_conn::Reply<> Daemon::SwitcherSet(std::string name, bool enabled) {
  const std::string meridid = sess_->Read([](const SessionData& s) { return s.MeridID; });
  auto changed = switcher_.Enable(name, enabled, SwitcherPath(meridid));
  if (!changed) return NewError("SwitcherSet", changed.error());
  // When Enable reports no change, the call succeeds without the sync and without a SwitcherChange
  // signal.
  if (!*changed) return {};
  // Only the main switch is passed on to DoSyncSwitcherSet. By now the new value is stored, so a
  // failure here or in the signal is logged and the caller still gets success.
  if (name == kMainSwitch) {
    if (auto st = core::DoSyncSwitcherSet(name, enabled); !st) {
      TLOG_ERROR("core2.DoSyncSwitcherSet fail err={},name={},enabled={}", st.error().Text(), name, enabled);
    }
  }
  if (auto st = SignalEmit("SwitcherChange", {dbus_conn::MakeString(name), dbus_conn::MakeBool(enabled)}); !st) {
    TLOG_WARN("Failed to emit switcher change signal: {}", st.error().Text());
  }
  return {};
}

// An application whose own switch is on still reads as false while the main switch is off.
dbus_conn::Reply<bool> Daemon::SwitcherGet(std::string name) { return switcher_.IsEnabled(name); }

dbus_conn::Reply<std::string> Daemon::SwitcherDump() {
  auto bytes = switcher_.Bytes();
  if (!bytes) return NewError("SwitcherDump", bytes.error());
  return *bytes;
}

}  // namespace talvex::service::kvcloud
