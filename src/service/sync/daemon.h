#pragma once
// The settings-sync object com.talvex.sync.Daemon (/com/talvex/sync/Daemon on the session bus):
// settings services register with it, the control centre reads and sets the sync switches and
// reads the sync state, and the scheduler runs the synchronisations on the main thread.
//
// Start-up uses it in this order:
//   auto sync = sync::NewSyncDaemon(hw, sess);   // the records of every supported module
//   sync.export_fn();               // the export (ends the process on failure)
//   sync.daemon->Monitor();
//   sync.daemon->NotifyLoginChange();
//   sync.daemon->StartTimer(interval);  // never returns
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "infrastructure/base/bounded_queue.h"
#include "infrastructure/base/clock.h"
#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/export.h"
#include "infrastructure/dbus_conn/signal_hub.h"
#include "infrastructure/hardware/hardware.h"
#include "infrastructure/storage/storage.h"
#include "infrastructure/utils/task.h"
#include "service/session/session.h"
#include "service/sync/modules/manager.h"

namespace talvex::service::sync {

namespace base = infrastructure::base;
namespace dbus_conn = infrastructure::dbus_conn;
using infrastructure::hardware::Hardware;
using session::SessionData;

inline constexpr char kInterface[] = "com.talvex.sync.Daemon";
inline constexpr char kBusName[] = "com.talvex.sync.Daemon";
inline constexpr char kPath[] = "/com/talvex/sync/Daemon";

inline constexpr char kKVCloudName[] = "com.talvex.kvcloud.Daemon";
inline constexpr char kKVCloudPath[] = "/com/talvex/kvcloud/Daemon";
inline constexpr char kKVCloudInterface[] = "com.talvex.kvcloud.Daemon";
inline constexpr char kAccountName[] = "com.talvex.talvexid";
inline constexpr char kAccountPath[] = "/com/talvex/talvexid";
inline constexpr char kAccountInterface[] = "com.talvex.talvexid";

// The sync period when the command line gives none (or zero or less).
inline constexpr std::chrono::seconds kDefaultPeriod{900};
std::chrono::seconds EffectivePeriod(int64_t seconds);

// "State": code and message.
using State = std::tuple<int32_t, std::string>;

// The session record as the cloud store's token source.
class SessionTokens final : public infrastructure::storage::TokenSource {
 public:
  explicit SessionTokens(SessionData& sess) : sess_(&sess) {}
  base::Result<std::string> Token() override { return sess_->Token(); }
  std::string UserID() override { return sess_->Snapshot().UID; }

 private:
  SessionData* sess_;
};

// What tests may change; start-up uses the defaults.
struct DaemonOptions {
  // The clock of the run guard and of the last sync time.
  std::shared_ptr<const base::Clock> clock = base::RealClock();
  // From a sign-in (and from the start of the scheduler) to the sign-in trigger.
  std::chrono::milliseconds signin_delay{30000};
  // From a failed run to the publication of its failure.
  std::chrono::milliseconds failure_delay{3000};
  // The shortest time between the successful runs of one user.
  std::chrono::seconds guard{30};
  // The manager's settings (the records of every supported module, the user, the home and the
  // connection are filled in by the daemon when empty).
  modules::ManagerOptions manager;
  // HOME at start when empty.
  std::filesystem::path home;
};

class Daemon : public dbus_conn::DBusProxy {
 public:
  Daemon(dbus_conn::Conn conn, Hardware hw, SessionData& sess, DaemonOptions options);
  // Stops the scheduler, the listener and the delayed triggers and waits for them (tests end
  // their daemons; the program's lives until the process ends).
  ~Daemon() override;

  // ---- export ------------------------------------------------------------------------------
  std::string GetDBusInterface() const override { return kInterface; }
  std::string GetDBusName() const override { return kBusName; }
  std::string GetDBusPath() const override { return kPath; }
  std::vector<dbus_conn::MethodSpec> MakeMethods() override;
  std::vector<dbus_conn::PropertySpec> MakePropSpec() override;
  std::vector<dbus_conn::SignalDecl> MakeSignals() override;
  // Exports the object and requests its name.
  base::Status Export();

  // ---- D-Bus methods -----------------------------------------------------------------------
  dbus_conn::Reply<> Register(dbus_conn::Sender caller, std::string name, std::string path);
  dbus_conn::Reply<> SwitcherSet(std::string name, bool enabled);
  dbus_conn::Reply<bool> SwitcherGet(std::string name);
  dbus_conn::Reply<std::string> SwitcherDump();
  dbus_conn::Reply<> Login();
  dbus_conn::Reply<> Logout();
  dbus_conn::Reply<> OnCancel();
  dbus_conn::Reply<bool> IsOnline();
  dbus_conn::Reply<> OnMessage(dbus_conn::VariantMap message);

  // ---- in-process operations ---------------------------------------------------------------
  // Follows the account object's LoginState signal: as a handler of hub when given (the hub must
  // outlive the object), on a task of its own otherwise.
  void Monitor(dbus_conn::SignalHub* hub = nullptr);
  void NotifyLoginChange();
  void InitSyncProp();
  void CleanSyncProp();
  // The scheduler: runs until the process ends (the program's main thread stays here).
  [[noreturn]] void StartTimer(int64_t period_seconds);
  // The scheduler until Stop (tests).
  void RunScheduler(std::chrono::milliseconds period);
  void Stop();
  // One run as a trigger makes it.
  void doSync();

  // ---- state -------------------------------------------------------------------------------
  modules::Manager* core() const { return core_.get(); }
  State GetState() const { return state_.Get(); }
  int64_t GetLastSyncTime() const { return lastSyncTime_.Get(); }
  // Task handles the object holds (running tasks, and ended ones not joined yet).
  size_t TaskCount() const;
  // HOME/.cache/talvex/talvex-sync-daemon/<uid>_last_sync_time
  std::filesystem::path LastSyncTimeFile(int64_t uid) const;

 private:
  void setState(State s);  // stores and announces (always)
  void setLastSyncTime(int64_t t);  // stores and announces a change
  int64_t readLastSyncTime(int64_t uid) const;
  // Puts one entry on the sign-in queue after delay (the scheduler does, unless it stops first).
  void signInLater(std::chrono::milliseconds delay);
  // Runs fn after delay on a task of its own, unless the daemon stops first.
  void after(std::chrono::milliseconds delay, std::string name, std::function<void()> fn);
  void listen(std::shared_ptr<dbus_conn::SignalQueue> signals);
  void onLoginState(const dbus_conn::Message& msg);
  base::Result<std::vector<dbus_conn::Variant>> callKVCloud(std::string_view method,
                                                            const std::vector<dbus_conn::Variant>& args = {});

  dbus_conn::Conn conn_;
  Hardware hw_;
  SessionData* sess_;
  DaemonOptions options_;
  std::shared_ptr<SessionTokens> tokens_;
  std::unique_ptr<modules::Manager> core_;

  dbus_conn::PropField<State> state_;
  dbus_conn::PropField<int64_t> lastSyncTime_;
  dbus_conn::PropField<dbus_conn::VariantMap> userInfo_;
  dbus_conn::PropField<std::string> machineName_;
  // Serialises the writes of State and LastSyncTime with their announcements.
  std::mutex prop_mu_;

  // The run guard: user id -> end of that user's last successful run.
  std::mutex guard_mu_;
  std::map<int64_t, base::Clock::time_point> guard_;

  std::string own_name_;  // this process's connection: the only sender of the account's LoginState

  // A task of the object (the listener, a delayed trigger) with the flag it sets when it ends.
  struct Running {
    infrastructure::utils::Task task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Starts fn as a task and keeps its handle; handles of ended tasks are joined first, so that
  // triggers over a long session leave no pile of them. Call with tasks_mu_ held.
  void startLocked(std::string name, std::string guard, std::function<void()> fn);

  mutable std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  bool stopping_ = false;
  std::vector<Running> tasks_;
  std::shared_ptr<dbus_conn::SignalQueue> signals_;
  dbus_conn::SignalHub* hub_ = nullptr;
  dbus_conn::SignalHub::Id hub_handler_ = 0;
  // The scheduler's one wait: rung by the trigger queues, by signInLater and by Stop.
  const std::shared_ptr<infrastructure::base::Waker> wake_ = std::make_shared<infrastructure::base::Waker>();
  // When each delayed sign-in entry is due (under tasks_mu_).
  std::vector<std::chrono::steady_clock::time_point> signin_due_;
};

struct SyncDaemon {
  std::unique_ptr<Daemon> daemon;
  // Exports the object; fatal on failure.
  std::function<void()> export_fn;
};

SyncDaemon NewSyncDaemon(const Hardware& hw, SessionData& sess, DaemonOptions options = {});

}  // namespace talvex::service::sync
