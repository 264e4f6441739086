#pragma once
// devdesktop's notification service: a stand-in for the desktop's com.talvex.tlx.osd at
// /com/talvex/tlx/Notification (interface com.talvex.tlx.Notification). It records every Notify
// call, for tests and the demo, and answers with a new notification id.
//
//   Notify(s app_name, u replaces_id, s icon, s summary, s body, as actions, a{sv} hints, i timeout) -> u
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "infrastructure/dbus_conn/export.h"

namespace talvex::tools::devdesktop {

inline constexpr char kNotifyName[] = "com.talvex.tlx.osd";
inline constexpr char kNotifyPath[] = "/com/talvex/tlx/Notification";
inline constexpr char kNotifyInterface[] = "com.talvex.tlx.Notification";

struct Notification {
  std::string app_name;
  uint32_t replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  size_t hints = 0;  // number of hints
  int32_t timeout = 0;
};

class Notifications : public infrastructure::dbus_conn::DBusProxy {
 public:
  ~Notifications() override;
  std::string GetDBusInterface() const override { return kNotifyInterface; }
  std::string GetDBusName() const override { return kNotifyName; }
  std::string GetDBusPath() const override { return kNotifyPath; }
  std::vector<infrastructure::dbus_conn::MethodSpec> MakeMethods() override;

  // Exports the service on conn and takes its bus name.
  infrastructure::base::Status Start(const infrastructure::dbus_conn::Conn& conn);

  std::vector<Notification> Shown() const;
  // Waits until at least n notifications were shown; false on time-out.
  bool WaitShown(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Notification> shown_;
};

}  // namespace talvex::tools::devdesktop
