// The account object's methods that go through the cloud-service object.
#include "infrastructure/log/log.h"
#include "service/kvcloud/daemon.h"
#include "service/talvexid/talvexid.h"

namespace talvex::service::talvexid {

dbus_conn::Reply<> TalvexID::Logout() {
  // Over the bus, so the sign-out runs exactly as for any other caller.
  return NewError("Logout", kvcloud::KVCloudLogout());
}

dbus_conn::Reply<> TalvexID::FlushUseInfo() {
  auto st = kvcloud::AutoRenewalSess();
  if (!st) return dbus_conn::CodedError(st.error());
  return {};
}

}  // namespace talvex::service::talvexid
