#pragma once
// The user-information record handed to desktop programs (the UserInfo property of the account and
// sync objects) and its map form.
#include <cstdint>
#include <string>

#include "infrastructure/dbus_conn/variant.h"

namespace talvex::service::session {

struct UserInfo {
  int64_t UserID = 0;  // 0 or less: nobody is signed in
  std::string Username;
  std::string Nickname;
  std::string ProfileImage;
  std::string Region;
  std::string HardwareID;
  std::string Phone;
  std::string Mobile;
  std::string Email;
  std::string WechatNickname;
  bool IsLoggedIn = false;

  bool operator==(const UserInfo&) const = default;
};

// The record as a string-to-value map keyed by the field names ("UserID" an int64, "IsLoggedIn" a
// boolean, the others strings).
infrastructure::dbus_conn::VariantMap ToMap(const UserInfo& info);

}  // namespace talvex::service::session
