/*
 * Asks the system helper for an identity string with one bus call, and turns connection, call and
 * reply-shape failures alike into a logged error result.
 */
#include "infrastructure/bind_core/qvsid.h"

#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/variant.h"
#include "infrastructure/log/log.h"

namespace talvex::infrastructure::bind_core {

namespace dc = dbus_conn;

base::Result<std::string> GetQVSID() {
  auto conn = dc::SystemBus();
  if (!conn) {
    TLOG_ERROR("get QVSID fail: {}", conn.error().Text());
    return base::Fail(conn.error());
  }
  auto reply = (*conn)->Call("com.talvex.sync.Helper", "/com/talvex/sync/Helper", "com.talvex.sync.Helper", "QVSID");
  if (!reply) {
    TLOG_ERROR("get QVSID fail: {}", reply.error().Text());
    return base::Fail(reply.error());
  }
  std::optional<std::string> id;
  // Stays empty unless the reply has exactly one value, so a wrong count and a value ReadString
  // can't read end in the same error.
  if (reply->size() == 1) id = dc::ReadString((*reply)[0]);
  if (!id) {
    base::Error err("unexpected reply of QVSID");
    TLOG_ERROR("get QVSID fail: {}", err.Text());
    return base::Fail(err);
  }
  return *id;
}

}  // namespace talvex::infrastructure::bind_core
