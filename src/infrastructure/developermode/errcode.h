#pragma once
// Developer-mode error codes and their texts, shared by the session daemon (device unlock) and the
// system helper (developer mode).
#include <cstdint>
#include <string>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::developermode {

class ErrCode {
 public:
  constexpr ErrCode() = default;
  constexpr explicit ErrCode(std::int32_t code) : code_(code) {}

  constexpr std::int32_t Code() const { return code_; }
  // "1002: not login"; a code outside the table reads "0: unknown error".
  std::string String() const;
  // A plain error with String() as its text and this code as detail.
  base::Error ToError() const;

  friend constexpr bool operator==(ErrCode, ErrCode) = default;

 private:
  std::int32_t code_ = 0;
};

inline constexpr ErrCode ErrInvalidArguments{1001};   // "1001: invalid arguments"
inline constexpr ErrCode ErrNotLogin{1002};           // "1002: not login"
inline constexpr ErrCode ErrGetHardwareInfo{1003};    // "1003: failed to get hardware info"
inline constexpr ErrCode ErrSendNetworkRequest{1004}; // "1004: failed to send network request"
inline constexpr ErrCode ErrLoadCertificates{1005};   // "1005: failed to load certificates"
inline constexpr ErrCode ErrVerifySignature{1006};    // "1006: failed to verify signature"
inline constexpr ErrCode ErrSaveFile{1007};           // "1007: failed to save file"
inline constexpr ErrCode ErrNoPermission{1008};       // "1008: no permission"

}  // namespace talvex::infrastructure::developermode
