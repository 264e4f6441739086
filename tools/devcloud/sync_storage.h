#pragma once
// Settings-sync storage services: the back-end description of each account, the S3 store's
// temporary credentials, object versions, the request signing of the vendor stores, and emulated
// UCloud and UpYun object stores that accept only requests signed by that service.
//
//   auto accounts = InstallAccounts(cloud);
//   auto storage = InstallSyncStorage(cloud, accounts);
//   storage->SetBackend("42", {"ucloud", "b1", "p/42"});
//   storage->SetS3({"http://127.0.0.1:4568", "bucket", "us-east-1"});   // s3rver of the test
//   ... TALVEX_UCLOUD_ENDPOINT = storage->UCloudEndpoint(cloud), TALVEX_UPYUN_ENDPOINT = ... ...
//
// Routes (every answer plain JSON):
//   GET  "/api/v1/backend"           cookie token -> {"service","bucket","pathPrefix"} of the token's
//                                    account; unknown token -> {"error":{"code":401,"msg":…}}
//   GET  "/minio/auth"               cookie token, header X-Machine-ID -> {"access_key_id",
//                                    "secret_access_key","session_token","bucket","minio_url",
//                                    "region","expiration"}; unknown token: HTTP 401
//   POST "/devcloud/sync/s3"         control: {"url","bucket"[,"region"]} -> the S3 store handed out
//   GET  "/timeVersion"              {"timeVersion": 14 characters, the first ten the Unix seconds,
//                                    strictly increasing}
//   GET  "/machines/<hwid>"          cookie token -> {"online": bool}: whether the machine is listed
//                                    as online for the token's account; unknown token: HTTP 401
//                                    with {"error":"invalid token"}
//   POST "/api/v1/upyun/signature",
//   POST "/api/v1/ucloud/signature"  cookie token, header X-Machine-ID, body {"method","path",
//                                    "contentType","contentMd5","listPrefix"} -> {"auth","date",
//                                    "error":null}; unknown token -> {"error":{"code":401,…}}
// Object stores, told apart by the Host header (names under .localhost reach 127.0.0.1):
//   UCloud  "<bucket>.ucloud.localhost:PORT/<key>": GET (Range -> 206), HEAD, POST (upload),
//           DELETE, GET "/?list&prefix=&marker=&limit=" -> {"DataSet":[…],"NextMarker"};
//           errors {"RetCode","ErrMsg"} (404 for a missing object)
//   UpYun   "upyun.localhost:PORT/<bucket>/<key>": GET, HEAD (x-upyun-file-size), PUT (Content-MD5
//           in hex checked), DELETE; GET of a directory "…/" lists it as tab-separated lines with
//           X-List-Iter / X-List-Limit paging and x-upyun-list-iter; errors in X-Error-Code
//           (40400001 for a missing object or directory, 40100005 for a bad signature)
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "devcloud/accounts.h"
#include "devcloud/devcloud.h"

namespace talvex::tools::devcloud {

struct BackendConfig {
  std::string service;  // "minio", "upyun", "ucloud" (or anything, to test refusals)
  std::string bucket;
  std::string path_prefix;
};

struct S3Config {
  std::string url;     // the S3 store's endpoint
  std::string bucket;
  std::string region = "us-east-1";
  std::string access_key_id = "S3RVER";
  std::string secret_access_key = "S3RVER";
};

struct StoredObject {
  std::string data;
  std::string content_type;
  std::chrono::system_clock::time_point modified;
  std::map<std::string, std::string> meta;
};

class SyncStorage {
 public:
  struct State;
  explicit SyncStorage(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The back-end of an account (default for accounts without one: {"minio", "", "<uid>"}).
  void SetBackend(const std::string& uid, BackendConfig config);
  void SetS3(S3Config config);
  // Lifetime of the credentials handed out (default 1 hour).
  void SetCredentialLifetime(std::chrono::seconds lifetime);
  // Lists (or stops listing) a machine as online for an account.
  void SetOnline(const std::string& uid, const std::string& hw_id, bool online);
  // Number of "/minio/auth" answers given so far.
  int CredentialsIssued() const;

  // The endpoints to configure for the vendor drivers.
  static std::string UCloudEndpoint(const DevCloud& cloud);
  static std::string UpyunEndpoint(const DevCloud& cloud);

  // The emulated vendor stores' objects (bucket -> key -> object).
  std::map<std::string, StoredObject> UCloudObjects(const std::string& bucket) const;
  std::map<std::string, StoredObject> UpyunObjects(const std::string& bucket) const;
  void PutUpyunObject(const std::string& bucket, const std::string& key, StoredObject object);
  void PutUCloudObject(const std::string& bucket, const std::string& key, StoredObject object);

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<SyncStorage> InstallSyncStorage(DevCloud& cloud, std::shared_ptr<Accounts> accounts);

}  // namespace talvex::tools::devcloud
