#pragma once
// The UpYun storage driver: REST requests built here, signed by an outside Authorizer whose
// headers replace the request's.
//
//   URL          scheme://host/bucket/key   (the bucket is the first path segment; both escaped)
//   list         GET on the prefix's directory with X-List-Iter / X-List-Limit; tab-separated
//                lines "name, type, size, time"; the page token comes back in x-upyun-list-iter
//   read         GET of the whole object
//   write        PUT, the body fed through a pipe (share::Writer)
//   errors       status 200 is success; otherwise X-Error-Code: 40400001 -> "API: Not Found",
//                others -> "API: CODE: message" from the error table
#include <memory>
#include <string>
#include <string_view>

#include "cloud-blob/share/share.h"

namespace talvex::cloud_blob::upyun {

namespace base = infrastructure::base;
using share::Context;

// The vendor's API host (a setting with this default).
inline constexpr const char* kDefaultEndpoint = "https://v0.api.upyun.com";
// x-upyun-list-iter of the last page.
inline constexpr std::string_view kListEnd = "g2gCZAAEbmV4dGQAA2VvZg";

// The message of an UpYun error code ("" for a code not in the table; "unknown" for "").
std::string ErrorMessage(std::string_view code);
// Number of entries of the error table.
size_t ErrorTableSize();

class upyunBucket final : public share::Driver {
 public:
  base::Result<share::ListPage> ListPaged(const Context& ctx, share::ListPageOptions& options) override;
  base::Result<share::Attributes> GetAttributes(const Context& ctx, const std::string& key) override;
  base::Result<std::unique_ptr<share::Reader>> NewRangeReader(const Context& ctx, const std::string& key,
                                                              int64_t offset, int64_t length) override;
  base::Result<std::unique_ptr<share::BlobWriter>> NewTypedWriter(const Context& ctx, const std::string& key,
                                                                  const std::string& content_type,
                                                                  const share::WriterOptions& options) override;
  base::Status Delete(const Context& ctx, const std::string& key) override;

  std::string Bucket;
  std::string Host;
  std::string Scheme;
  std::shared_ptr<share::Authorizer> Auth;
};

// Opens the bucket on the endpoint "scheme://host[:port]" (scheme https when missing).
base::Result<std::unique_ptr<upyunBucket>> OpenUpyunBucket(const std::string& bucket,
                                                           std::shared_ptr<share::Authorizer> auth,
                                                           const std::string& endpoint = kDefaultEndpoint);

}  // namespace talvex::cloud_blob::upyun
