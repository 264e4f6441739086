/*
 * Turns a user-information record into the string-to-variant map that goes out over D-Bus, giving
 * each field a variant of its own type.
 */
#include "service/session/user_info.h"

namespace talvex::service::session {

namespace dc = infrastructure::dbus_conn;

dc::VariantMap ToMap(const UserInfo& info) {
  // An entry is made even for an empty string or a zero UserID.
  return {
      {"UserID", dc::MakeInt64(info.UserID)},
      {"Username", dc::MakeString(info.Username)},
      {"Nickname", dc::MakeString(info.Nickname)},
      {"ProfileImage", dc::MakeString(info.ProfileImage)},
      {"Region", dc::MakeString(info.Region)},
      {"HardwareID", dc::MakeString(info.HardwareID)},
      {"Phone", dc::MakeString(info.Phone)},
      {"Mobile", dc::MakeString(info.Mobile)},
      {"Email", dc::MakeString(info.Email)},
      {"WechatNickname", dc::MakeString(info.WechatNickname)},
      {"IsLoggedIn", dc::MakeBool(info.IsLoggedIn)},
  };
}

}  // namespace talvex::service::session
