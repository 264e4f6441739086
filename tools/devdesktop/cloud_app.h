#pragma once
// devdesktop's allow-listed application: receives cloud messages on its call-back
// com.talvex.devapp.OnCloudMessage (one byte-array argument holding the message JSON) at
// /com/talvex/devapp under the bus name com.talvex.devapp, and records them.
//
// Its allow-list entry's "msg_callback" is CallbackJson().
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "infrastructure/dbus_conn/export.h"

namespace talvex::tools::devdesktop {

inline constexpr char kAppName[] = "com.talvex.devapp";
inline constexpr char kAppPath[] = "/com/talvex/devapp";
inline constexpr char kAppInterface[] = "com.talvex.devapp";
inline constexpr char kAppMethod[] = "OnCloudMessage";

// {"dbus_name","dbus_path","dbus_method"} of the call-back.
std::string CallbackJson();

class CloudApp : public infrastructure::dbus_conn::DBusProxy {
 public:
  ~CloudApp() override;
  std::string GetDBusInterface() const override { return kAppInterface; }
  std::string GetDBusName() const override { return kAppName; }
  std::string GetDBusPath() const override { return kAppPath; }
  std::vector<infrastructure::dbus_conn::MethodSpec> MakeMethods() override;

  infrastructure::base::Status Start(const infrastructure::dbus_conn::Conn& conn);

  infrastructure::dbus_conn::Reply<> OnCloudMessage(std::vector<uint8_t> message);

  // The messages received, as text.
  std::vector<std::string> Received() const;
  bool WaitReceived(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> received_;
};

}  // namespace talvex::tools::devdesktop
