/*
 * Turns the text of a renewal answer into a RefreshSessData in two passes: the top-level keys
 * first, with "info" kept as raw JSON, then the user fields inside it. A result is returned only
 * when both passes succeed, so the caller does not get a half-decoded answer.
 */
#include "service/session/refresh.h"

#include <nlohmann/json.hpp>

namespace talvex::service::session {

namespace base = infrastructure::base;
namespace json = infrastructure::base::json;

base::Result<RefreshSessData> RefreshSessData::Decode(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  // A JSON null is let through to the reader like an object.
  if (!parsed->is_object() && !parsed->is_null()) return base::Fail("refresh answer is not a JSON object");
  RefreshSessData out;
  json::Json info;
  json::ObjectReader r(*parsed);
  r.Read("token", out.Token)
      .Read("expiry", out.Expiry)
      .Read("file_size_max", out.FileSzMax)
      .Read("refresh_cycle", out.RefreshCycle)
      .Read("info", info);
  if (auto st = r.Status(); !st) return base::Fail(st.error());
  // When "info" is absent or null, the user fields keep their empty strings and zeros.
  if (!info.is_null()) {
    if (!info.is_object()) return base::Fail("refresh answer: \"info\" is not a JSON object");
    json::ObjectReader ir(info);
    ir.Read("UID", out.Info.UID)
        .Read("UserName", out.Info.UserName)
        .Read("NickName", out.Info.NickName)
        .Read("ProfileImage", out.Info.ProfileImage)
        .Read("Region", out.Info.Region)
        .Read("Email", out.Info.Email)
        .Read("Phone", out.Info.Phone)
        .Read("WechatName", out.Info.WechatName)
        .Read("TimeOut", out.Info.TimeOut);
    if (auto st = ir.Status(); !st) return base::Fail(st.error());
  }
  return out;
}

}  // namespace talvex::service::session
