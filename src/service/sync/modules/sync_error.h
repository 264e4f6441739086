#pragma once
// The outcome codes of a synchronisation run and the error a failing step reports.
#include <cstdint>
#include <string>

namespace talvex::service::sync::modules {

using StateType = int32_t;

inline constexpr StateType kStateSynchronizing = 100;
inline constexpr StateType kStateSynchronized = 200;

// Failures that end the run (returned by Sync).
inline constexpr StateType kErrConnectCloud = 1004;
inline constexpr StateType kErrIndexStore = 1005;
inline constexpr StateType kErrIndexRead = 1006;
inline constexpr StateType kErrIndexDecode = 1007;
// Failures that end one module's step (logged).
inline constexpr StateType kErrModuleUpload = 1008;
inline constexpr StateType kErrModuleCloud = 1009;
inline constexpr StateType kErrModuleApply = 1010;
inline constexpr StateType kErrModuleGet = 1011;
inline constexpr StateType kErrModuleDecode = 1012;

// 100 "Synchronizing", 200 "Synchronized", anything else "".
std::string StateMessage(StateType code);

struct SyncError {
  StateType Code = 0;
  std::string Module;
  std::string Message;

  // {"code":…,"module":…,"message":…}: also the error's text.
  std::string ToJSON() const;
  bool operator==(const SyncError&) const = default;
};

}  // namespace talvex::service::sync::modules
