/*
 * Filters PropertiesChanged signals from the session bus down to those sent by this process that
 * carry "UserData", and calls the consumers for each. Monitor sets up the connection and match
 * rule, then builds a LoginRelay in one of two forms: a hub handler, or a thread that pops its own
 * queue. Both forms end in Handle, so the filtering and the consumer order are the same.
 */
#include "service/common/monitor.h"

#include <utility>

#include "infrastructure/dbus_conn/variant.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"

namespace talvex::service::common {
namespace {
namespace dc = infrastructure::dbus_conn;
namespace log = infrastructure::log;

// Requested on behalf of the cloud-service object (com.talvex.kvcloud.Daemon), but without its
// sender or path: every PropertiesChanged signal reaches the connection.
constexpr const char* kMatchRule = "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";

}  // namespace

bool IsUserDataChange(const dc::Message& msg) {
  // The changed map is the second argument, so a shorter signal is turned away before args[1] is
  // read.
  if (msg.args.size() < 2) return false;
  auto changed = dc::ReadVariantMap(msg.args[1]);
  return changed && changed->count("UserData") > 0;
}

LoginRelay::LoginRelay(std::shared_ptr<dc::SignalQueue> queue, std::string own_name,
                       std::vector<LoginChangeFn> consumers)
    : queue_(std::move(queue)), own_name_(std::move(own_name)), consumers_(std::move(consumers)) {
  task_ = infrastructure::utils::StartTask("login-relay", "session.Monitor fail", [this] { Run(); });
}

LoginRelay::LoginRelay(dc::SignalHub& hub, std::string own_name, std::vector<LoginChangeFn> consumers)
    : hub_(&hub), own_name_(std::move(own_name)), consumers_(std::move(consumers)) {
  handler_ = hub.Add([this](const dc::Message& msg) {
    infrastructure::utils::RunGuarded("session.Monitor fail", [&] { Handle(msg); });
  });
}

LoginRelay::~LoginRelay() {
  // The handler captures this, so it is removed before the members go. In the queue form, Close
  // ends the loop in Run, and Join must come after it or it would wait on a blocked Pop.
  if (hub_ != nullptr) hub_->Remove(handler_);
  if (queue_) queue_->Close();
  task_.Join();
}

void LoginRelay::Run() {
  while (auto msg = queue_->Pop()) Handle(*msg);
}

void LoginRelay::Handle(const dc::Message& msg) {
  if (msg.type != dc::Message::Type::Signal || !IsUserDataChange(msg)) return;
  // Without the empty check, an unknown own name would match a message with no sender.
  if (own_name_.empty() || msg.sender != own_name_) {
    TLOG_DEBUG("login relay: UserData change from {} ignored (not this process)", msg.sender);
    return;
  }
  // IsUserDataChange has already read this map and found the key, so at() cannot throw here.
  auto changed = dc::ReadVariantMap(msg.args[1]);
  TLOG_DEBUG("session user info update =========v={}", log::Mask(changed->at("UserData").Print()));
  for (auto& notify : consumers_) {
    if (notify) notify();
  }
}

base::Result<std::unique_ptr<LoginRelay>> Monitor(std::vector<LoginChangeFn> consumers, dc::SignalHub* hub) {
  auto conn = dc::SessionBus();
  if (!conn) {
    TLOG_ERROR("dbus_conn.SessionBus fail err={}", conn.error().Text());
    return base::Fail(conn.error());
  }
  if (auto st = (*conn)->AddMatch(kMatchRule); !st) {
    // The shared connection still receives the signals the other consumers asked for.
    TLOG_WARN("login relay add match fail err={}", st.error().Text());
  }
  if (hub != nullptr) return std::make_unique<LoginRelay>(*hub, (*conn)->UniqueName(), std::move(consumers));
  auto queue = (*conn)->Subscribe(kRelayQueueSize);
  return std::make_unique<LoginRelay>(std::move(queue), (*conn)->UniqueName(), std::move(consumers));
}

}  // namespace talvex::service::common
