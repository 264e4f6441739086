#pragma once
// The UCloud object-storage (UFile) driver: REST requests built here, signed by an outside
// Authorizer whose headers replace the request's.
//
//   URL          scheme://bucket.host/key   (the bucket is a host-name label; key escaped)
//   list         GET scheme://bucket.host/?list&prefix=P&marker=M&limit=N   (values escaped)
//   read         GET with "Range: bytes=O-[E]"; only 206 is accepted
//   write        POST, the body fed through a pipe (share::Writer)
//   errors       404 -> "API: Not Found"; >= 400 -> "API: RetCode: ErrMsg" from the JSON body
#include <memory>
#include <string>

#include "cloud-blob/share/share.h"

namespace talvex::cloud_blob::ucloud {

namespace base = infrastructure::base;
using share::Context;

// The vendor's regional endpoint (a setting with this default).
inline constexpr const char* kDefaultEndpoint = "https://cn-bj.ufileos.com";

class ucloudBucket final : public share::Driver {
 public:
  ucloudBucket(std::string scheme, std::string host, std::string bucket, std::shared_ptr<share::Authorizer> auth)
      : Scheme(std::move(scheme)), Host(std::move(host)), Bucket(std::move(bucket)), Auth(std::move(auth)) {}

  base::Result<share::ListPage> ListPaged(const Context& ctx, share::ListPageOptions& options) override;
  base::Result<share::Attributes> GetAttributes(const Context& ctx, const std::string& key) override;
  base::Result<std::unique_ptr<share::Reader>> NewRangeReader(const Context& ctx, const std::string& key,
                                                              int64_t offset, int64_t length) override;
  base::Result<std::unique_ptr<share::BlobWriter>> NewTypedWriter(const Context& ctx, const std::string& key,
                                                                  const std::string& content_type,
                                                                  const share::WriterOptions& options) override;
  base::Status Delete(const Context& ctx, const std::string& key) override;

  std::string Scheme;
  std::string Host;
  std::string Bucket;
  std::shared_ptr<share::Authorizer> Auth;
};

// Splits an endpoint "scheme://host[:port]" (scheme https when missing) and opens the bucket.
std::unique_ptr<ucloudBucket> OpenBucket(const std::string& endpoint, const std::string& bucket,
                                         std::shared_ptr<share::Authorizer> auth);

}  // namespace talvex::cloud_blob::ucloud
