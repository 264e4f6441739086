/*
 * Gives scripts an HTTP view of the request log and a way to plant canned answers, and wires the
 * full set of services onto one DevCloud. Requests are turned into JSON by one shared helper, used
 * both for the echo route and for the log listing. The installers run in dependency order, because
 * later services take the accounts, account server or key that earlier ones return.
 */
#include <nlohmann/json.hpp>

#include "devcloud/account_manage.h"
#include "devcloud/account_server.h"
#include "devcloud/app_cloud.h"
#include "devcloud/accounts.h"
#include "devcloud/localbind.h"
#include "devcloud/server_key.h"
#include "devcloud/services.h"
#include "devcloud/sync_storage.h"
#include "devcloud/unlock.h"

namespace talvex::tools::devcloud {
namespace {

nlohmann::json ToJson(const Request& req) {
  nlohmann::json j;
  j["method"] = req.method;
  j["path"] = req.path;
  j["raw_query"] = req.raw_query;
  // Pairs become two-element arrays rather than object members, so a repeated header or parameter
  // survives: a=1&a=2 gives [["a","1"],["a","2"]].
  auto pairs = [](const auto& multimap) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& [k, v] : multimap) arr.push_back({k, v});
    return arr;
  };
  j["query"] = pairs(req.query);
  j["headers"] = pairs(req.headers);
  j["cookies"] = pairs(req.cookies);
  j["body"] = req.body;
  return j;
}

}  // namespace

std::string RequestJson(const Request& req) {
  // Request bodies may hold bytes that are not UTF-8, on which a strict dump would throw; replace
  // substitutes them instead.
  return ToJson(req).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void InstallControl(DevCloud& cloud) {
  cloud.Route("", DevCloud::Exact("/devcloud/echo"),
              [](const Request& req) { return Reply::Success(RequestJson(req)); });
  cloud.Route("GET", DevCloud::Exact("/devcloud/requests"), [&cloud](const Request&) {
    nlohmann::json arr = nlohmann::json::array();
    // The listing includes this very GET, since requests are logged before they are routed.
    for (const Request& r : cloud.Requests()) arr.push_back(ToJson(r));
    return Reply::Json(arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
  cloud.Route("POST", DevCloud::Exact("/devcloud/respond"), [&cloud](const Request& req) {
    // With exceptions off, malformed JSON yields a discarded value, which fails is_object and ends
    // in the 400 below.
    nlohmann::json spec = nlohmann::json::parse(req.body, nullptr, false);
    if (!spec.is_object() || !spec.contains("path") || !spec["path"].is_string()) {
      return Reply::Status(400, "want {\"method\",\"path\",\"status\",\"body\"}");
    }
    Reply reply = Reply::Json(spec.value("body", std::string()), spec.value("status", 200));
    cloud.Respond(spec.value("method", std::string()), spec["path"].get<std::string>(), reply);
    return Reply::Success();
  });
}

void InstallServices(DevCloud& cloud) {
  InstallControl(cloud);
  auto key = InstallServerKey(cloud);
  LocalBind::Install(cloud, key);
  auto accounts = InstallAccounts(cloud);
  auto server = InstallAccountServer(cloud, accounts);
  AccountManage::Install(cloud, server, key);
  Unlock::Install(cloud, server);
  InstallSyncStorage(cloud, accounts);
  InstallAppCloud(cloud, accounts);
  // Later services: InstallCloudAPI(cloud), ...
}

}  // namespace talvex::tools::devcloud
