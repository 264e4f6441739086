/*
 * Turns outcome codes and step errors into text, the latter as one JSON object that the scheduler
 * both logs and publishes as its state message.
 */
#include "service/sync/modules/sync_error.h"

#include "infrastructure/base/json_wire.h"

namespace talvex::service::sync::modules {

std::string StateMessage(StateType code) {
  switch (code) {
    case kStateSynchronizing:
      return "Synchronizing";
    case kStateSynchronized:
      return "Synchronized";
    // Error codes such as 1004 also end here.
    default:
      return "";
  }
}

std::string SyncError::ToJSON() const {
  infrastructure::base::json::ObjectWriter w;
  w.Field("code", static_cast<int64_t>(Code)).Field("module", Module).Field("message", Message);
  return std::move(w).Finish();
}

}  // namespace talvex::service::sync::modules
