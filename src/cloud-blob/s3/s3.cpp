/*
 * Carries out the share::Driver operations as signed HTTP requests to an S3-compatible store.
 * Requests go through Send, which builds the URL, hashes the body, signs and exchanges. Send fails
 * only when the transport does; any HTTP status comes back as an Answer, which the caller must
 * test with Success and turn into an error with StatusError. Bodies are held whole in memory:
 * readers wrap a finished response, and PutWriter gathers the content until Close. PutWriter keeps
 * a plain pointer to its driver, so the driver must outlive it.
 */
#include "cloud-blob/s3/s3.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "infrastructure/utils/http_exchange.h"

namespace talvex::cloud_blob::s3 {
namespace {

namespace utils = infrastructure::utils;

constexpr int kMaxKeys = 1000;

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The text of <tag> in an S3 error body, or "".
std::string XMLField(std::string_view body, std::string_view tag) {
  // Finds the first plain "<Code>" style tag at any depth, without parsing; entities in the text
  // stay as they are.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  size_t b = body.find(open);
  if (b == std::string_view::npos) return "";
  b += open.size();
  size_t e = body.find(close, b);
  if (e == std::string_view::npos) return "";
  return std::string(body.substr(b, e - b));
}

// Non-2xx answers: "Not Found" for a missing key, else the store's code and message.
base::Error StatusError(const Driver::Answer& a) {
  std::string code = XMLField(a.body, "Code");
  // An answer to HEAD has no body, so an empty code has to count as a missing key. A 404 with
  // another code, such as NoSuchBucket, stays an ordinary error and is not taken for an absent
  // object.
  if (a.status == 404 && (code.empty() || code == "NoSuchKey")) return share::NotFound().Wrap("S3");
  std::string msg = "status " + std::to_string(a.status);
  if (!code.empty()) msg += ": " + code;
  if (std::string m = XMLField(a.body, "Message"); !m.empty()) msg += ": " + m;
  return base::Error(msg).Wrap("S3");
}

bool Success(long status) { return status >= 200 && status < 300; }

// Text without a leading number, such as a missing header, gives 0; so does a value too large for
// int64_t.
int64_t ParseInt(const std::string& s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

share::Attributes AttributesOf(const Driver::Answer& a) {
  share::Attributes attrs;
  attrs.ContentType = a.Header("Content-Type");
  attrs.Size = ParseInt(a.Header("Content-Length"));
  if (auto t = share::ParseHTTPDate(a.Header("Last-Modified"))) attrs.ModTime = *t;
  for (const auto& [k, v] : a.headers) {
    // 11 is the length of "x-amz-meta-", and the size test also drops a header with nothing after
    // it. Header names have no fixed case, so the rest is lower-cased: "X-Amz-Meta-Owner" is
    // stored as "owner".
    if (k.size() > 11 && EqualFold(k.substr(0, 11), "x-amz-meta-")) {
      std::string name = k.substr(11);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      attrs.Metadata.emplace(name, v);
    }
  }
  return attrs;
}

// Collects the bytes and sends one PUT on Close (Content-MD5 and payload hash need the whole body).
class PutWriter final : public share::BlobWriter {
 public:
  PutWriter(Driver* driver, Context ctx, std::string key, std::string content_type, share::WriterOptions options)
      : driver_(driver),
        ctx_(std::move(ctx)),
        key_(std::move(key)),
        content_type_(std::move(content_type)),
        options_(std::move(options)) {}

  // Only buffers, so problems with the store show up in Close and not here.
  base::Result<size_t> Write(std::string_view data) override {
    if (closed_) return base::Fail("s3 write: writer closed");
    body_.append(data);
    return data.size();
  }

  base::Status Close() override {
    if (closed_) return base::Fail("s3 write: writer closed");
    // Set before sending, because body_ is moved away below: a second Close after a failed one
    // must not send an empty object.
    closed_ = true;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!content_type_.empty()) headers.emplace_back("Content-Type", content_type_);
    // The option holds the 16 raw digest bytes, while the header wants them in base64, 24
    // characters.
    if (!options_.ContentMD5.empty()) headers.emplace_back("Content-MD5", Base64(options_.ContentMD5));
    for (const auto& [k, v] : options_.Metadata) headers.emplace_back("x-amz-meta-" + k, v);
    auto a = driver_->Send(ctx_, "PUT", key_, {}, std::move(headers), std::move(body_), true);
    if (!a) return tl::unexpected(a.error());
    if (!Success(a->status)) return tl::unexpected(StatusError(*a));
    return {};
  }

 private:
  Driver* driver_;
  Context ctx_;
  std::string key_;
  std::string content_type_;
  share::WriterOptions options_;
  std::string body_;
  bool closed_ = false;
};

}  // namespace

// The first header of that name wins; a missing one and an empty one both give "".
std::string Driver::Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

Driver::Driver(Config config) : config_(std::move(config)) {
  std::string endpoint = config_.Endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  scheme_host_ = endpoint;
  // The 3 skips "://".
  host_ = endpoint.substr(endpoint.find("://") + 3);
  // A path on the endpoint is not used: the bucket is the first path segment.
  if (size_t slash = host_.find('/'); slash != std::string::npos) {
    scheme_host_.resize(scheme_host_.size() - (host_.size() - slash));
    host_.resize(slash);
  }
  for (char& c : host_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

base::Result<Driver::Answer> Driver::Send(const Context& ctx, const std::string& method, const std::string& key,
                                          const std::vector<std::pair<std::string, std::string>>& query,
                                          std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                          bool send_body) {
  SignInput in;
  in.method = method;
  in.host = host_;
  // Slashes in the key stay as path separators, while one in the bucket name is encoded. Bucket
  // "b" and key "a/b c" give "/b/a/b%20c"; an empty key addresses the bucket itself, as listing
  // needs.
  in.path = "/" + URIEncode(config_.Bucket, false) + (key.empty() ? "" : "/" + URIEncode(key, true));
  in.query = CanonicalQuery(query);
  // Has to be computed before body is moved into the request below.
  in.payload_hash = SHA256Hex(body);
  // This header and the session token must be added before SignV4 runs, since it signs the headers
  // it is given.
  headers.emplace_back("X-Amz-Content-Sha256", in.payload_hash);
  if (!config_.SessionToken.empty()) headers.emplace_back("X-Amz-Security-Token", config_.SessionToken);
  in.headers = std::move(headers);
  in.now = std::chrono::system_clock::now();

  utils::ExchangeRequest req;
  req.method = method;
  // Uses the very strings that are signed. Encoding or ordering them anew could give a URL that
  // the signature does not cover.
  req.url = scheme_host_ + in.path + (in.query.empty() ? "" : "?" + in.query);
  req.headers = SignV4(in, config_);
  req.body = std::move(body);
  req.send_body = send_body;
  utils::ExchangeResponse resp = utils::StoreHttpClient().Exchange(ctx, req);
  if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("Http"));
  return Answer{resp.status, std::move(resp.headers), std::move(resp.body)};
}

base::Result<share::ListPage> Driver::ListPaged(const Context& ctx, share::ListPageOptions& options) {
  // options is a reference, so the caller sees the size in use: a PageSize of 0 comes back as
  // 1000.
  if (options.PageSize <= 0 || options.PageSize > kMaxKeys) options.PageSize = kMaxKeys;
  std::vector<std::pair<std::string, std::string>> query = {
      {"list-type", "2"}, {"max-keys", std::to_string(options.PageSize)}, {"prefix", options.Prefix}};
  if (!options.PageToken.empty()) query.emplace_back("continuation-token", options.PageToken);
  auto a = Send(ctx, "GET", "", query, {}, "", false);
  if (!a) return tl::unexpected(a.error());
  if (!Success(a->status)) return tl::unexpected(StatusError(*a));
  auto parsed = ParseListObjectsV2(a->body);
  if (!parsed) return tl::unexpected(parsed.error().Wrap("S3"));
  share::ListPage page;
  page.Objects = std::move(parsed->Objects);
  // The token counts only for a truncated listing; otherwise it stays empty, which tells the
  // caller that this is the last page.
  if (parsed->IsTruncated) page.NextPageToken = parsed->NextContinuationToken;
  return page;
}

base::Result<share::Attributes> Driver::GetAttributes(const Context& ctx, const std::string& key) {
  auto a = Send(ctx, "HEAD", key, {}, {}, "", false);
  if (!a) return tl::unexpected(a.error());
  if (!Success(a->status)) return tl::unexpected(StatusError(*a));
  return AttributesOf(*a);
}

base::Result<std::unique_ptr<share::Reader>> Driver::NewRangeReader(const Context& ctx, const std::string& key,
                                                                    int64_t offset, int64_t length) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (offset < 0) offset = 0;
  // A byte range cannot say "zero bytes": offset 0 would need an end of -1.
  if (length == 0) {
    // Nothing to read; the object must exist all the same.
    auto attrs = GetAttributes(ctx, key);
    if (!attrs) return tl::unexpected(attrs.error());
    return std::unique_ptr<share::Reader>(std::make_unique<share::StringReader>("", *attrs));
  }
  // The end of a range is inclusive: offset 10 and length 5 give "bytes=10-14". A negative length
  // leaves the end open, "bytes=10-". Offset 0 with a negative length sends no Range header and
  // gets the whole object.
  if (offset > 0 || length > 0) {
    std::string range = "bytes=" + std::to_string(offset) + "-";
    if (length > 0) range += std::to_string(offset + length - 1);
    headers.emplace_back("Range", range);
  }
  auto a = Send(ctx, "GET", key, {}, std::move(headers), "", false);
  if (!a) return tl::unexpected(a.error());
  if (!Success(a->status)) return tl::unexpected(StatusError(*a));
  share::Attributes attrs = AttributesOf(*a);
  // Counts the bytes received, so for a range it is the size of the part and not of the object.
  attrs.Size = static_cast<int64_t>(a->body.size());
  return std::unique_ptr<share::Reader>(std::make_unique<share::StringReader>(std::move(a->body), std::move(attrs)));
}

base::Result<std::unique_ptr<share::BlobWriter>> Driver::NewTypedWriter(const Context& ctx, const std::string& key,
                                                                        const std::string& content_type,
                                                                        const share::WriterOptions& options) {
  // Makes no request, so a wrong key or bucket is reported by the writer's Close.
  return std::unique_ptr<share::BlobWriter>(std::make_unique<PutWriter>(this, ctx, key, content_type, options));
}

base::Status Driver::Delete(const Context& ctx, const std::string& key) {
  auto a = Send(ctx, "DELETE", key, {}, {}, "", false);
  if (!a) return tl::unexpected(a.error());
  if (!Success(a->status)) return tl::unexpected(StatusError(*a));
  return {};
}

}  // namespace talvex::cloud_blob::s3
