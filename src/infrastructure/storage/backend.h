#pragma once
// The storage back-end of a user: which object store holds the synchronised settings (asked of the
// cloud API), the temporary credentials of the S3-compatible store (from the sync server), the
// request signer of the vendor stores (the cloud API's signing service) and the factory that opens
// the right bucket.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud-blob/share/share.h"
#include "infrastructure/base/clock.h"
#include "infrastructure/base/context.h"
#include "infrastructure/base/error.h"
#include "infrastructure/storage/storage.h"

namespace talvex::infrastructure::storage {

struct RespError {
  int64_t Code = 0;
  std::string Msg;
};

struct BackendResp {
  std::string Service;
  std::string Bucket;
  std::string PathPrefix;
  std::optional<RespError> Error;
};

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string Bucket;
  std::string MinioURL;
  std::string Region;
  std::optional<std::chrono::system_clock::time_point> Expiration;
};

// The request signer of the vendor buckets; also the argument of MinioAuthToken.
class talvexSyncAuth final : public cloud_blob::share::Authorizer {
 public:
  talvexSyncAuth(std::string cloud, std::string hw_id, std::shared_ptr<TokenSource> token_source)
      : cloud_(std::move(cloud)), hwID_(std::move(hw_id)), tokenSource_(std::move(token_source)) {}

  base::Result<cloud_blob::share::HeaderList> Authorization(const cloud_blob::share::AuthOptions& options) override;

  const std::string& cloud() const { return cloud_; }
  const std::string& hwID() const { return hwID_; }
  TokenSource& tokenSource() const { return *tokenSource_; }

 private:
  std::string cloud_;
  std::string hwID_;
  std::shared_ptr<TokenSource> tokenSource_;
};

base::Result<BackendResp> Backend(const Context& ctx, TokenSource& source);
base::Result<Credentials> MinioAuthToken(const Context& ctx, const talvexSyncAuth& auth);
base::Result<std::shared_ptr<Storage>> NewStorage(const Context& ctx, std::shared_ptr<TokenSource> source,
                                                  const std::string& hw_id);

// Builds the process-wide store once and again when the signed-in user changes or the store's
// temporary credentials are about to expire.
class CloudConnector {
 public:
  // Credentials that end within this margin count as expired.
  static constexpr std::chrono::minutes kExpiryMargin{5};

  explicit CloudConnector(std::shared_ptr<const base::Clock> clock = base::RealClock()) : clock_(std::move(clock)) {}
  base::Result<std::shared_ptr<CloudStorage>> Connect(std::shared_ptr<TokenSource> source, const std::string& hw_id);

 private:
  std::mutex mu_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<CloudStorage> store_;
  std::string uid_;
};

// The process-wide store (see CloudConnector).
base::Result<std::shared_ptr<CloudStorage>> CloudConnect(std::shared_ptr<TokenSource> source, const std::string& hw_id);

}  // namespace talvex::infrastructure::storage
