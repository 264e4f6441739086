#pragma once
// The state shared by the sync-storage routes and the emulated object stores (internal).
#include <map>
#include <set>
#include <mutex>
#include <string>

#include "devcloud/sync_storage.h"

namespace talvex::tools::devcloud {

struct SyncStorage::State {
  std::shared_ptr<Accounts> accounts;
  mutable std::mutex mu;
  std::map<std::string, BackendConfig> backends;  // uid -> back-end
  S3Config s3;
  std::chrono::seconds credential_lifetime{3600};
  int credentials_issued = 0;
  long long last_version = 0;
  std::string secret;  // the signing service's key, shared with the stores
  std::map<std::string, std::map<std::string, StoredObject>> ucloud;  // bucket -> key -> object
  std::map<std::string, std::map<std::string, StoredObject>> upyun;
  std::set<std::pair<std::string, std::string>> online;  // (uid, hardware id) listed as online
};

// "DEVCLOUD <hex>" over the request description, as the signing service issues it and the stores
// check it.
std::string StoreSignature(const std::string& secret, const std::string& method, const std::string& path,
                           const std::string& content_type, const std::string& content_md5,
                           const std::string& list_prefix, const std::string& date);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);

// Registers the catch-all route of the emulated UCloud and UpYun stores.
void InstallObjectStores(DevCloud& cloud, std::shared_ptr<SyncStorage::State> state);

}  // namespace talvex::tools::devcloud
