#pragma once
// The login relay: every PropertiesChanged signal that reaches the shared session connection from
// this process's own connection (where the cloud-service object is exported) and carries
// "UserData" in its changed map (the cloud-service object's field map) is passed on to the objects
// that publish the login state, in order: the sync object first, then the account object. The same
// signal from any other connection is ignored.
//
//   auto relay = common::Monitor({[&] { account->NotifyLoginChange(); }});
//   if (!relay) TLOG_ERROR("session.Monitor fail err={}", relay.error().Text());
//
// Each consumer is called for every such signal, also when the value did not change; the
// consumers compare and announce only real changes themselves.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/signal_hub.h"
#include "infrastructure/utils/task.h"

namespace talvex::service::common {

namespace base = infrastructure::base;

// One NotifyLoginChange of a consumer.
using LoginChangeFn = std::function<void()>;

inline constexpr size_t kRelayQueueSize = 10;

// The running relay. Dropping it closes its signal queue and ends the relay thread.
class LoginRelay {
 public:
  // own_name: the unique bus name of the connection the cloud-service object is exported on.
  LoginRelay(std::shared_ptr<infrastructure::dbus_conn::SignalQueue> queue, std::string own_name,
             std::vector<LoginChangeFn> consumers);
  // The same as a handler of hub (which must outlive the relay) instead of a thread.
  LoginRelay(infrastructure::dbus_conn::SignalHub& hub, std::string own_name, std::vector<LoginChangeFn> consumers);
  ~LoginRelay();
  LoginRelay(const LoginRelay&) = delete;
  LoginRelay& operator=(const LoginRelay&) = delete;

 private:
  void Run();
  void Handle(const infrastructure::dbus_conn::Message& msg);
  std::shared_ptr<infrastructure::dbus_conn::SignalQueue> queue_;
  infrastructure::dbus_conn::SignalHub* hub_ = nullptr;
  infrastructure::dbus_conn::SignalHub::Id handler_ = 0;
  const std::string own_name_;
  std::vector<LoginChangeFn> consumers_;
  infrastructure::utils::Task task_;
};

// True when the signal is one the relay acts on: at least two arguments, the second a
// string-to-variant map holding "UserData".
bool IsUserDataChange(const infrastructure::dbus_conn::Message& msg);

// Takes the shared session connection ("dbus_conn.SessionBus fail err=..." and the error on
// failure), adds the match rule for PropertiesChanged signals (no sender or path restriction) and
// starts the relay: a handler of hub when given (hub must be on that connection), a thread
// otherwise.
base::Result<std::unique_ptr<LoginRelay>> Monitor(std::vector<LoginChangeFn> consumers,
                                                  infrastructure::dbus_conn::SignalHub* hub = nullptr);

}  // namespace talvex::service::common
