#pragma once
// The cloud-service object com.talvex.kvcloud.Daemon (/com/talvex/kvcloud/Daemon on the session
// bus): sign-in through the outside sign-in client, sign-out, the auto-login key, the nickname, the
// emptying of the cloud storage, and the background machinery behind them (the event loop over the
// cloud event queue with its periodic tasks, the login watch with expiry and daily renewal).
//
// Start-up uses it in this order:
//   auto [daemon, export_fn] = kvcloud::NewKVCloudDaemon(hw, session::InitShared(hw.ID));
//   export_fn();                      // ends the process on failure
//   daemon->MonitorLogin();
//   daemon->TaskDealing();
//   ...
//   daemon->KVCloudTokenErrLogout();
//
// The allow-list, the per-application switches, the server messages and the application file
// storage plug into the seams marked "seam" below; until they exist those seams do nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infrastructure/base/clock.h"
#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/export.h"
#include "infrastructure/dbus_conn/worker_pool.h"
#include "infrastructure/hardware/hardware.h"
#include "infrastructure/utils/task.h"
#include "service/core/msg.h"
#include "service/kvcloud/switcher.h"
#include "service/kvcloud/whitelist.h"
#include "service/session/session.h"

namespace talvex::service::kvcloud {

namespace base = infrastructure::base;
namespace dbus_conn = infrastructure::dbus_conn;
using infrastructure::hardware::Hardware;
using session::SessionData;

// The object's background tasks: practically unbounded, as each event and each period has a task
// of its own; an idle worker lingers longer than a message-pull period.
inline constexpr dbus_conn::WorkerPoolLimits kTaskPoolLimits{.ordinary = 256, .interactive = 0, .own = 0,
                                                             .linger = std::chrono::minutes(10)};

inline constexpr char kInterface[] = "com.talvex.kvcloud.Daemon";
inline constexpr char kBusName[] = "com.talvex.kvcloud.Daemon";
inline constexpr char kPath[] = "/com/talvex/kvcloud/Daemon";

// The account object's coordinates, for its LoginState signal.
inline constexpr char kAccountInterface[] = "com.talvex.talvexid";
inline constexpr char kAccountName[] = "com.talvex.talvexid";
inline constexpr char kAccountPath[] = "/com/talvex/talvexid";

// The settings key of the client secret shared with the cloud service (a deployment setting).
inline constexpr char kClientSecretKey[] = "kvcloud.ClientSecret";

// LoginStatus values.
inline constexpr int32_t kLoginStatusSignedIn = 1;
inline constexpr int32_t kLoginStatusCancelled = 2;
inline constexpr int32_t kLoginStatusSignedOut = 3;
inline constexpr int32_t kLoginStatusSwitchesRebuilt = 4;

// The installed system's description ("/etc/os-version").
struct OsInfo {
  std::string OsName;     // "os_name": always "qvs"
  std::string OsEdition;  // "os_edition": Version.EditionName
  std::string OsVerion;   // "os_version": Version.MajorVersion "." Version.MinorVersion
};

// Detail of the error of FetchOsInfo (start-up stops with "os info fetch error:[<text>]").
struct OsInfoFetchError {};

// Reads "/etc/os-version" (through base::SysPath) as INI. A missing or unparsable file is an error.
base::Result<OsInfo> FetchOsInfo();

// The periods of the periodic tasks (from the settings only).
struct BackendCfgItem {
  int64_t MsgPullSec = 0;    // "msg_pull_sec": message-pull period, seconds
  int64_t SyncCycleMin = 0;  // "sync_cycle_min": allow-list period, minutes
};
// "{MsgPullSec:60 SyncCycleMin:30}".
std::string Describe(const BackendCfgItem& item);

// A periodic timer read by the event loop. A period of zero or less never fires. A stopped timer
// never fires again.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now());
  Clock::duration Period() const { return period_; }
  // When it fires next; nullopt when it never will.
  std::optional<Clock::time_point> Next() const;
  // True (and the next firing scheduled) when it was due at now.
  bool Fire(Clock::time_point now);
  // Lets the firings due at now pass without firing (the next one keeps the period's phase);
  // how many there were.
  int64_t Skip(Clock::time_point now);
  void Stop();

 private:
  mutable std::mutex mu_;
  const Clock::duration period_;
  Clock::time_point next_;
  bool stopped_ = false;
};

struct BackendCfg {
  BackendCfgItem Item;
  std::shared_ptr<Ticker> TickerMsgPullSec;
  std::shared_ptr<Ticker> TickerSyncSvcCycleMin;
};

// Sets the two periods from the settings (kvcloud.MsgPullCycle, kvcloud.WhiteListCycle), logs them
// and creates both timers.
void InitBackendCfg(const SessionData& sess, BackendCfg& cfg);

// What tests may change; start-up uses the defaults.
struct DaemonOptions {
  // The clock of the login watch (expiry and today's midnight).
  std::shared_ptr<const base::Clock> clock = base::RealClock();
  // The login watch's tick: the longest it takes to notice that something became due with a clock
  // that cannot be slept on (see Clock::SystemTimeAt), and the shortest time between two attempts
  // while something stays due.
  std::chrono::milliseconds watch_tick{5000};
};

class Daemon : public dbus_conn::DBusProxy {
 public:
  Daemon(dbus_conn::Conn conn, Hardware hw, SessionData& sess, OsInfo os, DaemonOptions options);
  // Stops the event loop and the login watch and waits for the tasks they started. (The daemon of
  // the program lives until the process ends; tests end theirs.)
  ~Daemon() override;

  // ---- export ------------------------------------------------------------------------------
  std::string GetDBusInterface() const override { return kInterface; }
  std::string GetDBusName() const override { return kBusName; }
  std::string GetDBusPath() const override { return kPath; }
  std::vector<dbus_conn::MethodSpec> MakeMethods() override;
  std::vector<dbus_conn::PropertySpec> MakePropSpec() override;
  std::vector<dbus_conn::SignalDecl> MakeSignals() override;
  // Exports the object and requests its bus name.
  base::Status Export();

  // ---- D-Bus methods -----------------------------------------------------------------------
  dbus_conn::Reply<bool> Available();
  // Starts a sign-in; from then until the sign-in client answers, one OnAuthorized or OnCancel of
  // the sign-in client is awaited.
  dbus_conn::Reply<> Login();
  // The sign-in client's answers. Accepted only from the current owner of
  // com.talvex.talvexid.Client while a sign-in started by Login is waiting (the first answer ends
  // it); anything else gets the method's named error and changes nothing.
  dbus_conn::Reply<> OnAuthorized(dbus_conn::Sender caller, std::string code, std::string state);
  dbus_conn::Reply<> OnCancel(dbus_conn::Sender caller);
  dbus_conn::Reply<> LogoutMethod();
  dbus_conn::Reply<std::string> MeridLoginToken();
  dbus_conn::Reply<bool> SetNickname(std::string nickname);
  dbus_conn::Reply<> Empty();
  // Server messages.
  dbus_conn::Reply<int64_t> PullMessage();
  // Switches.
  dbus_conn::Reply<> SwitcherSet(std::string name, bool enabled);
  dbus_conn::Reply<bool> SwitcherGet(std::string name);
  dbus_conn::Reply<std::string> SwitcherDump();
  // Application files (callers on the allow-list only).
  dbus_conn::Reply<std::vector<uint8_t>> Metadata(dbus_conn::Sender caller, std::string key);
  dbus_conn::Reply<std::vector<uint8_t>> Upload(dbus_conn::Sender caller, std::string path);
  dbus_conn::Reply<std::string> Download(dbus_conn::Sender caller, std::string key, std::string target);
  dbus_conn::Reply<std::string> Delete(dbus_conn::Sender caller, std::string key);

  // ---- in-process operations ---------------------------------------------------------------
  // Posts MsgSessionClear with the session's token; the token's error (no token, or expired, which
  // posts the event by itself) otherwise.
  base::Status Logout();
  // UserID (UID as a number, 0 when it is none), Region and HardwareID; nothing else.
  session::UserInfo GetUserInfo() const;
  // The account service's access token for the session's cloud token; "" on any failure.
  std::string GetAccessToken() const;
  // Drops an in-memory session that has a user name but no cloud token (start-up, once).
  void KVCloudTokenErrLogout();
  // The sign-out processing (the handling of MsgSessionClear).
  void SessionClear();

  // Starts the event loop as a background task and returns.
  void TaskDealing();
  // Subscribes to the account object's LoginState, renews the session once and starts the login
  // watch.
  void MonitorLogin();

  // One message-pull task and one allow-list task, as the timers run them.
  void PullTask();
  void AllowListTask();
  // Re-applies the periods (MsgBackendCfg).
  void ApplyBackendCfg();
  // The handling of one event of the cloud event queue.
  void onMsgDeal(const core::MsgSt& msg);

  // Pulls and handles every new server message (one pull at a time); "record not exist" = nothing
  // new.
  base::Status PullMsg();
  // Handles one server message (a JSON object).
  base::Status analyseMsg(const nlohmann::json& msg);
  // The switch record of the signed-in account.
  Switcher& switcher() { return switcher_; }
  // Stores the last sync time in the switch file.
  base::Status SetLastSyncTime(int64_t unix_seconds);

  // ---- state -------------------------------------------------------------------------------
  SessionData& Session() const { return *sess_; }
  const Hardware& hw() const { return hw_; }
  const OsInfo& osinfo() const { return osinfo_; }
  const base::Clock& clock() const { return *options_.clock; }
  BackendCfgItem CfgItem() const;
  int64_t PullCounter() const { return pull_counter_.load(); }
  // Sets UserData to the session's field map and announces it when it changed.
  void PublishUserData();
  // The account object's LoginState with separate arguments, on this object's connection.
  base::Status EmitLoginState(const std::vector<dbus_conn::Variant>& args);

  dbus_conn::PropField<dbus_conn::VariantMap> userInfo;  // UserData
  dbus_conn::PropField<int64_t> LastSyncTm;              // LastSyncTime
  dbus_conn::PropField<std::string> MachineID;           // MachineID (hw.ID)

 private:
  friend base::Result<std::unique_ptr<Daemon>> newDaemon(const Hardware& hw, SessionData& sess, DaemonOptions options);

  // Background tasks started by the object; the destructor waits for them.
  void Spawn(std::string name, std::string guard, std::function<void()> fn);
  void EventLoop();
  void WatchLoop(std::shared_ptr<dbus_conn::SignalQueue> signals);
  void OnLoginStateSignal(const dbus_conn::Message& msg);
  // Checks that caller is the sign-in client and a sign-in is waiting, and ends the wait.
  base::Status TakeSignInAnswer(const dbus_conn::Sender& caller);
  void WatchTick();
  SessionData& WatchedSession() const;
  // Makes the login watch look at the session again (it changed).
  void WakeWatch();

  // ---- seams for the allow-list, switches, server messages and file storage ----------------
  // Each is a no-op until that feature is built; none pretends to do that work.
  void AttachAllowList();                      // construction: the allow-list from server or keyring
  void LoadSwitcher();                         // construction and sign-in: switch file + rebuild
  void RefreshAllowListAfterSignIn();          // sign-in: fresh allow-list (failure only logged)
  void RefreshSwitcher();                      // sign-out: rebuild the switches
  void RefreshAllowListAndSwitches();          // allow-list task: fetch, rebuild, MsgBackendCfg
  void ClearCache();                           // cache clearing of the application files
  std::optional<int64_t> SwitcherLastSyncTime();  // the switch file's last sync time
  void OnLoginSucc(const core::MsgData& data);       // MsgLoginSucc
  void OnSyncTime(const core::MsgData& data);        // MsgSyncTime
  void OnSwitcherRefresh(const core::MsgData& data);  // MsgSwitcherRefresh

  // One message; a message that cannot be handled sets *bad (and *id when its id could be read).
  base::Status AnalyseOne(const nlohmann::json& msg, bool* bad, std::optional<int64_t>* id);
  // The caller's allow-list entry after the file methods' checks (switch on).
  base::Result<WhiteItem> CheckApp(const dbus_conn::Sender& caller);
  base::Status CheckRegion(const char* method);

  dbus_conn::Conn conn_;
  Hardware hw_;
  SessionData* sess_;
  OsInfo osinfo_;
  DaemonOptions options_;

  mutable std::mutex cfg_mu_;  // svcCfg: replaced by ApplyBackendCfg while the loop reads it
  BackendCfg svcCfg_;
  std::atomic<int64_t> pull_counter_{1};

  Switcher switcher_;
  std::mutex pull_mu_;  // one message pull at a time

  std::mutex signin_mu_;
  uint64_t signin_generation_ = 0;  // counts Login calls
  bool signin_waiting_ = false;     // a Login awaits the sign-in client's answer

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_running_ = 0;
  // Runs the tasks of Spawn; an idle worker stays parked a while for the next one.
  dbus_conn::WorkerPool task_pool_{kTaskPoolLimits};
  std::atomic<bool> stopping_{false};
  infrastructure::utils::Task loop_task_;
  infrastructure::utils::Task watch_task_;
  std::shared_ptr<dbus_conn::SignalQueue> watch_signals_;
  std::string own_name_;  // this process's name on the session bus; set before the watch starts
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
};

// The process-wide object, set when construction succeeds (nullptr before, and after it ended).
Daemon* Instance();

// Builds the object: shared session connection, settings, "/etc/os-version", the session from the
// keyring (failure only logged), UserData, the periods. Errors: no session bus; an unreadable
// "os-version" (detail OsInfoFetchError).
base::Result<std::unique_ptr<Daemon>> newDaemon(const Hardware& hw, SessionData& sess, DaemonOptions options = {});

// Start-up's form: failures end the process ("failed to new daemon:" + error, or
// "os info fetch error:[<error>]"). The export operation ends the process with
// "failed to export manager bus:" + error when the export fails.
struct NewDaemonResult {
  std::unique_ptr<Daemon> daemon;
  std::function<void()> export_fn;
};
NewDaemonResult NewKVCloudDaemon(const Hardware& hw, SessionData& sess);

// The access token of the account service for a cloud token: GET kvcloud.Server +
// "/api/v0/meridAccessToken" with key = md5 hex of (client secret + token). Any failure is logged
// and reported as ErrNetworkFail (7506).
base::Result<std::string> GetMeridAccessToken(const std::string& token);

// The auto-login key for the account (plain JSON answer {"autoLoginKey"}).
base::Result<std::string> GetMeridLoginToken(const std::string& username, const std::string& session_id);

// Calls Logout of com.talvex.kvcloud.Daemon over the session bus and returns the call's error.
base::Status KVCloudLogout();

// Renews the process-wide session (through the process-wide object) and republishes UserData. An
// expired or rejected session signs out and gives "no login or login expire"; any other renewal
// failure is logged and the result is success.
base::Status AutoRenewalSess();

// The start of the local day that holds t.
std::chrono::system_clock::time_point LocalMidnight(std::chrono::system_clock::time_point t);

// The next moment at which the login watch has something to do for sess, judged at now: signing
// out a session whose expiry is less than 10 seconds away, renewing one last renewed before
// today's midnight. A moment at or before now when something is due already; nullopt when nothing
// can become due before the session changes (nobody signed in to the cloud service).
std::optional<std::chrono::system_clock::time_point> NextWatchMoment(const SessionData& sess,
                                                                     std::chrono::system_clock::time_point now);

}  // namespace talvex::service::kvcloud
