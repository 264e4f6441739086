#pragma once
// An S3-compatible object-store driver of our own on the project's HTTP client: path-style
// addressing (the bucket is the first path segment), static credentials with a session token,
// a custom endpoint and region, AWS Signature Version 4 on every request, ListObjectsV2 with
// paging, Content-MD5 on writes.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud-blob/share/share.h"

namespace talvex::cloud_blob::s3 {

namespace base = infrastructure::base;
using share::Context;

struct Config {
  std::string Endpoint;         // "https://host[:port]"; without a scheme, https is used
  std::string Region;           // "" reads as "us-east-1"
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;     // sent as x-amz-security-token when not empty
  std::string Bucket;
};

// ---- signing (exposed for tests) ----------------------------------------------------------------
// RFC 3986 encoding: unreserved bytes as they are, every other byte as %XX; "/" kept when keep_slash.
std::string URIEncode(std::string_view text, bool keep_slash);
// "a=1&b=2": sorted by encoded name (then value), names and values RFC 3986 encoded.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& params);

struct SignInput {
  std::string method;
  std::string host;             // as in the Host header
  std::string path;             // already encoded, as sent
  std::string query;            // canonical query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // besides host; all are signed
  std::string payload_hash;     // hex SHA-256 of the body
  std::chrono::system_clock::time_point now;
};
// The headers to send: the input's, plus Host, X-Amz-Date and Authorization.
std::vector<std::pair<std::string, std::string>> SignV4(const SignInput& in, const Config& config);

std::string SHA256Hex(std::string_view data);
std::string Base64(std::string_view bytes);

// ---- listing XML (exposed for tests) ---------------------------------------------------------
struct ListResult {
  std::vector<share::ListedObject> Objects;
  bool IsTruncated = false;
  std::string NextContinuationToken;
};
base::Result<ListResult> ParseListObjectsV2(std::string_view xml);

class Driver final : public share::Driver {
 public:
  explicit Driver(Config config);

  base::Result<share::ListPage> ListPaged(const Context& ctx, share::ListPageOptions& options) override;
  base::Result<share::Attributes> GetAttributes(const Context& ctx, const std::string& key) override;
  base::Result<std::unique_ptr<share::Reader>> NewRangeReader(const Context& ctx, const std::string& key,
                                                              int64_t offset, int64_t length) override;
  base::Result<std::unique_ptr<share::BlobWriter>> NewTypedWriter(const Context& ctx, const std::string& key,
                                                                  const std::string& content_type,
                                                                  const share::WriterOptions& options) override;
  base::Status Delete(const Context& ctx, const std::string& key) override;

  // One signed request; the answer, or a transport error. For the writer and tests.
  struct Answer {
    long status = 0;
    infrastructure::utils::HeaderList headers;
    std::string body;
    std::string Header(std::string_view name) const;
  };
  base::Result<Answer> Send(const Context& ctx, const std::string& method, const std::string& key,
                            const std::vector<std::pair<std::string, std::string>>& query,
                            std::vector<std::pair<std::string, std::string>> headers, std::string body,
                            bool send_body);

 private:
  Config config_;
  std::string scheme_host_;  // "http://127.0.0.1:4568"
  std::string host_;         // "127.0.0.1:4568"
};

}  // namespace talvex::cloud_blob::s3
