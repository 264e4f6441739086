/*
 * Holds the process-wide event queue and the log form of its records.
 */
#include "service/core/msg.h"

#include <fmt/format.h>

#include "infrastructure/base/json_wire.h"
#include "infrastructure/log/mask.h"

namespace talvex::service::core {

std::string Describe(const MsgSt& msg) {
  std::string data;
  if (const auto* s = std::get_if<std::string>(&msg.Data)) {
    // An empty token is shown as "" rather than masked, so a log reader can tell that none was
    // given.
    std::string shown = msg.IType == MsgSessionClear && !s->empty() ? std::string(infrastructure::log::kMasked) : *s;
    data = infrastructure::base::json::Quote(shown);
  } else if (const auto* n = std::get_if<int64_t>(&msg.Data)) {
    data = fmt::format("{}", *n);
  } else {
    data = "<nil>";
  }
  return fmt::format("core.MsgSt{{IType:{}, Data:{}}}", msg.IType, data);
}

infrastructure::base::BoundedQueue<MsgSt>& CloudEventQueue() {
  // A function-local static is initialized once, even when several threads make the first call
  // together.
  static infrastructure::base::BoundedQueue<MsgSt> queue(kCloudEventQueueCapacity);
  return queue;
}

bool PostMsg(MsgSt msg) { return CloudEventQueue().Push(std::move(msg)); }

}  // namespace talvex::service::core
