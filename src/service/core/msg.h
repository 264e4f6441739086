#pragma once
// The cloud event queue: the one hand-over point between everything that asks the cloud-service
// object for a state change (sign-out, sign-in completed, last-sync time, periods, switches) and
// its event loop, the queue's only reader.
//
//   core::PostMsg({core::MsgSessionClear, token});   // blocks while the queue is full
//   std::optional<core::MsgSt> m = core::CloudEventQueue().Pop();
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "infrastructure/base/bounded_queue.h"

namespace talvex::service::core {

// Event types.
inline constexpr int MsgSessionClear = 1;     // Data: the cloud token to drop (string)
inline constexpr int MsgLoginSucc = 3;        // Data: the account's MeridID (string)
inline constexpr int MsgSyncTime = 4;         // Data: a time stamp, Unix seconds (int64)
inline constexpr int MsgBackendCfg = 5;       // Data: none
inline constexpr int MsgSwitcherRefresh = 6;  // Data: the account's MeridID (string)

// The event data: nothing, a string or a 64-bit integer, as the type asks.
using MsgData = std::variant<std::monostate, std::string, int64_t>;

struct MsgSt {
  int IType = 0;
  MsgData Data;

  bool operator==(const MsgSt&) const = default;
};

// The record with its type and field names, e.g. core.MsgSt{IType:7, Data:"x"} (Data <nil> when
// there is none). The data of a MsgSessionClear is a token and is masked.
std::string Describe(const MsgSt& msg);

inline constexpr size_t kCloudEventQueueCapacity = 150;

// The process-wide queue (made on first use).
infrastructure::base::BoundedQueue<MsgSt>& CloudEventQueue();

// Posts msg, waiting while the queue is full. False only when the queue was closed.
bool PostMsg(MsgSt msg);

}  // namespace talvex::service::core
