#pragma once
// The account object com.talvex.talvexid (/com/talvex/talvexid) on the session bus: whether somebody
// is signed in and who (IsLogin, UserInfo), the machine's hardware ID, the developer-mode state
// mirrored from the system helper (DeviceUnlocked), and the session exchange with desktop clients:
// Set hands a session over (and may start the cloud-service sign-in), Get reads it back, Login and
// Logout go through the cloud-service object, FlushUseInfo renews the session. Account management
// (manage.cpp), local-user binding (bind.cpp) and device unlock with the privacy consents
// (unlock.cpp) are methods of the same object.
//
// The object works on the process-wide session record (session::Shared()); one object exists per
// process (Instance()).
//
//   auto client = talvexid::NewClient(hw);          // object + export operation
//   if (!client) ... "failed to new talvexid:" ...
//   client->Export();                               // SetupDBus on the shared session bus
//   client->object->Monitor();                      // LoginState watcher
//   client->object->SetTokenGenerator([] { return kvcloud::GetAccessToken(); });
//   client->object->NotifyLoginChange();            // publish the current state
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/export.h"
#include "infrastructure/dbus_conn/signal_hub.h"
#include "infrastructure/hardware/hardware.h"
#include "infrastructure/utils/task.h"
#include "service/session/user_info.h"

namespace talvex::service::talvexid {

namespace base = infrastructure::base;
namespace dbus_conn = infrastructure::dbus_conn;

inline constexpr std::string_view kName = "com.talvex.talvexid";
inline constexpr std::string_view kPath = "/com/talvex/talvexid";
inline constexpr std::string_view kInterface = "com.talvex.talvexid";

// The signal types of LoginState.
inline constexpr int32_t kLoginStateIn = 1;
inline constexpr int32_t kLoginStateOut = 2;

// Text of the named errors of Set.
inline constexpr std::string_view kErrWrongSessionData = "wrong session data";
inline constexpr std::string_view kErrSaveSession = "save session fail";
inline constexpr std::string_view kErrClientID = "wrong session data: client_id must be a string";

struct Client;
class TalvexID;
base::Result<Client> NewClient(const infrastructure::hardware::Hardware& hw);

class TalvexID : public dbus_conn::DBusProxy, public std::enable_shared_from_this<TalvexID> {
 public:
  explicit TalvexID(infrastructure::hardware::Hardware hw);
  ~TalvexID() override;
  TalvexID(const TalvexID&) = delete;
  TalvexID& operator=(const TalvexID&) = delete;

  // ---- DBusCore ------------------------------------------------------------------------------
  std::string GetDBusInterface() const override { return std::string(kInterface); }
  std::string GetDBusName() const override { return std::string(kName); }
  std::string GetDBusPath() const override { return std::string(kPath); }
  std::vector<dbus_conn::MethodSpec> MakeMethods() override;
  std::vector<dbus_conn::PropertySpec> MakePropSpec() override;
  std::vector<dbus_conn::SignalDecl> MakeSignals() override;

  // ---- D-Bus methods -------------------------------------------------------------------------
  // Renews the session through the cloud-service object (coded error form).
  dbus_conn::Reply<> FlushUseInfo();
  // The session as JSON bytes (13 keys, sorted); empty while nobody is signed in.
  dbus_conn::Reply<std::vector<uint8_t>> Get();
  // Asks the cloud-service object to sign in (com.talvex.kvcloud.Daemon.Login over the bus).
  dbus_conn::Reply<> Login();
  // Asks the cloud-service object to sign out.
  dbus_conn::Reply<> Logout();
  // A desktop client hands over a session: "client_id" (string, required), "meridid", "session_id".
  dbus_conn::Reply<> Set(dbus_conn::VariantMap data);

  // Account management (manage.cpp): one account-server request each, coded error form; every
  // one but GetRSAKey needs the session id (7502 without, nothing sent).
  dbus_conn::Reply<std::string> Checkpwd(std::string password);
  dbus_conn::Reply<std::string> DeviceList(int32_t page_index, int32_t page_size);
  dbus_conn::Reply<> DeviceRemove(std::string id);
  dbus_conn::Reply<> ResetPassword(std::string old_password, std::string password);
  dbus_conn::Reply<std::string> SendCode(std::string phone_or_email);
  dbus_conn::Reply<std::string> UpdatePhoneEmail(std::string phone_or_email, std::string code,
                                                 std::string password_token, std::string bind_key);
  dbus_conn::Reply<> UnBindPlatform(std::string platform);
  dbus_conn::Reply<std::string> MeteInfo();
  dbus_conn::Reply<> SetPassword(std::string password);
  dbus_conn::Reply<std::string> GetRSAKey();

  // Local-user binding (bind.cpp), coded error form. Every LocalBindCheck asks for a quick sync.
  dbus_conn::Reply<std::string> LocalBindCheck(std::string uuid);
  dbus_conn::Reply<std::string> BindLocalUUid(std::string uuid, std::string name);
  dbus_conn::Reply<std::string> UnBindLocalUUid(std::string ubid);

  // Device unlock and privacy consents (unlock.cpp), named error form. UnlockDevice answers at
  // once; the work goes on in the background and failures come as the Error signal.
  dbus_conn::Reply<> UnlockDevice();
  dbus_conn::Reply<bool> HasConfirmPrivacy(std::string key);
  dbus_conn::Reply<> ConfirmPrivacy(std::string key);

  // ---- in the process ------------------------------------------------------------------------
  // Starts the LoginState watcher (once): a handler of hub when given (the hub must outlive the
  // object), a thread of its own otherwise.
  void Monitor(dbus_conn::SignalHub* hub = nullptr);
  // Publishes the session's state: UserInfo (when it changed), then IsLogin (when it changed).
  void NotifyLoginChange();
  // Sets the token source used by the device unlock; an empty operation is ignored.
  void SetTokenGenerator(std::function<std::string()> generator);
  // The token source's answer; "" when none is set.
  std::string GenerateToken() const;
  // Sends the Error signal (type, message) on the object's path.
  void emitErrorSignal(int32_t type, std::string_view message);
  // UserInfo decodes as a user record with UserID > 0 and IsLoggedIn.
  bool isUserValid() const;
  // The wait after each empty answer of the token source during a device unlock (1 second).
  void SetTokenRetryPause(std::chrono::milliseconds pause);

  // Current property values (for tests and the other objects of the process).
  bool IsLogin() const { return is_login_.Get(); }
  bool DeviceUnlocked() const { return device_unlocked_.Get(); }
  dbus_conn::VariantMap UserInfo() const { return user_info_.Get(); }
  const infrastructure::hardware::Hardware& hardware() const { return hardware_; }

 private:
  friend base::Result<Client> NewClient(const infrastructure::hardware::Hardware& hw);
  // Construction step: the developer-mode state from the helper, then its PropertiesChanged
  // watcher (runs in a background task).
  void StartHelperWatcher();
  void WatchHelper();
  void WatchLoginState(const std::string& own_name);
  void OnLoginState(const std::string& own_name, const dbus_conn::Message& msg);
  // Applies a "DeveloperMode" value announced by the helper.
  void OnHelperProperties(const dbus_conn::VariantMap& changed);
  // The background part of UnlockDevice.
  void unlockTask();

  dbus_conn::Conn session_bus_;
  infrastructure::hardware::Hardware hardware_;
  dbus_conn::PropField<std::string> hardware_id_;
  dbus_conn::PropField<bool> is_login_;
  dbus_conn::PropField<bool> device_unlocked_;
  dbus_conn::PropField<dbus_conn::VariantMap> user_info_;

  mutable std::mutex mu_;
  std::function<std::string()> token_generator_;
  std::chrono::milliseconds token_retry_pause_{1000};
  bool monitoring_ = false;
  bool stopping_ = false;
  std::shared_ptr<dbus_conn::SignalQueue> login_queue_;
  dbus_conn::SignalHub* login_hub_ = nullptr;
  dbus_conn::SignalHub::Id login_handler_ = 0;
  std::shared_ptr<dbus_conn::SignalQueue> helper_queue_;
  infrastructure::utils::Task login_task_;
  infrastructure::utils::Task helper_task_;
};

// What NewClient gives: the object and the operation that exports it on the session bus.
struct Client {
  std::shared_ptr<TalvexID> object;
  std::function<base::Status()> Export;
};

// Makes the object (and the process-wide reference), takes the shared session connection ("get
// session bus failed:" on failure) and starts the helper watcher.
base::Result<Client> NewClient(const infrastructure::hardware::Hardware& hw);

// The process-wide object, or null before NewClient.
std::shared_ptr<TalvexID> Instance();

// The UserInfo map read back as a record; nothing when a key has the wrong type or "UserID" or
// "IsLoggedIn" is missing.
std::optional<session::UserInfo> DecodeUserInfo(const dbus_conn::VariantMap& map);

// The JSON text Get returns for the process-wide session ("" while signed out).
std::string SessionJSON();

}  // namespace talvex::service::talvexid
