/*
 * Turns the blob operations into signed REST calls and reads the JSON or header replies back. Each
 * operation fills a requestOptions, has buildRequest make the URL and obtain the signed headers,
 * sends it through the shared HTTP client, and lets hasError judge the status before anything else
 * in the reply is used. Uploads differ: the request is prepared on the caller's thread but sent on
 * the writer's own, with the pipe as its body. Headers the signer does not supply have to be
 * appended after buildRequest returns.
 */
#include "cloud-blob/ucloud/ucloud.h"

#include <charconv>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "cloud-blob/share/writer.h"
#include "infrastructure/utils/http_exchange.h"

namespace talvex::cloud_blob::ucloud {
namespace {

namespace utils = infrastructure::utils;
using Query = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Path is the bare key without a leading slash, empty for a listing. ContentType, ContentMD5 and
// ListPrefix go to the signer alone, and QueryParams goes into the URL alone.
struct requestOptions {
  std::string Method;
  std::string Path;
  std::string ContentType;
  std::string ContentMD5;
  std::string ListPrefix;
  Query QueryParams;
};

// A member of a JSON object, its name matched without regard to case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  // Returning null here lets callers look up members before they check that the value is an
  // object, a failed parse included.
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &it.value();
    }
  }
  return nullptr;
}

// Error reading: 404 "Not Found", below 400 success, else the JSON error body.
base::Status hasError(const utils::ExchangeResponse& resp) {
  // Tested before the body is parsed, so a 404 needs no JSON. The wrap leaves Not Found as the
  // root cause, which IsNotExist depends on.
  if (resp.status == 404) return base::Fail(share::NotFound().Wrap("API"));
  if (resp.status < 400) return {};
  // With the last argument false, bad JSON yields a discarded value instead of an exception.
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  const nlohmann::json* code = Member(j, "RetCode");
  const nlohmann::json* msg = Member(j, "ErrMsg");
  if (j.is_discarded() || !j.is_object() || (code != nullptr && !code->is_number_integer()) ||
      (msg != nullptr && !msg->is_string())) {
    return base::Fail(base::Error("invalid error body (HTTP " + std::to_string(resp.status) + ")").Wrap("Parse RespError"));
  }
  // A missing code counts as 0 and a missing message as empty; code 5 with message "x" gives the
  // text "5: x".
  int64_t c = code != nullptr ? code->get<int64_t>() : 0;
  std::string m = msg != nullptr ? msg->get<std::string>() : "";
  return base::Fail(base::Error(std::to_string(c) + ": " + m).Wrap("API"));
}

// The whole string has to be a number for ok to be true: "12" passes, while "12x" returns 12 with
// ok false.
int64_t ToInt(const std::string& s, bool* ok) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  *ok = r.ec == std::errc() && r.ptr == s.data() + s.size();
  return v;
}

base::Result<share::Attributes> AttributesOf(const utils::ExchangeResponse& resp) {
  share::Attributes a;
  a.ContentType = resp.Header("Content-Type");
  bool ok = true;
  a.Size = resp.HasHeader("Content-Length") ? ToInt(resp.Header("Content-Length"), &ok) : 0;
  auto t = share::ParseHTTPDate(resp.Header("Last-Modified"));
  // A date that does not parse fails the whole call rather than leaving ModTime at the epoch.
  if (!t) return base::Fail(base::Error("cannot parse \"" + resp.Header("Last-Modified") + "\"").Wrap("Parse modTime"));
  a.ModTime = *t;
  return a;
}

}  // namespace

// Builds, signs and sends one request.
static base::Result<utils::ExchangeRequest> buildRequest(const ucloudBucket& b, const requestOptions& o) {
  utils::ExchangeRequest req;
  req.method = o.Method;
  // Slashes in the key stay as path separators: key "a b/c" ends the URL with /a%20b/c.
  req.url = b.Scheme + "://" + b.Bucket + "." + b.Host + "/" + share::Escape(o.Path, true);
  if (!o.QueryParams.empty()) {
    std::string q;
    for (const auto& [name, value] : o.QueryParams) {
      if (!q.empty()) q += '&';
      q += share::Escape(name, false);
      // A parameter without a value is written as a bare name, one with an empty value keeps its
      // equals sign: list, prefix "a/b" and an empty marker give list&prefix=a%2Fb&marker=.
      if (value) q += "=" + share::Escape(*value, false);
    }
    req.url += "?" + q;
  }
  // The bucket is the first label of the host name, so any of these characters would end or move
  // the host part of the URL. The check comes before signing, so no headers are made for such a
  // name.
  if (b.Bucket.empty() || b.Bucket.find_first_of("/?#@:") != std::string::npos) {
    return base::Fail(base::Error("invalid bucket name \"" + b.Bucket + "\"").Wrap("NewRequest"));
  }
  // The signer gets the key unescaped; percent-encoding is applied to the URL only.
  share::AuthOptions auth{b.Bucket, o.Method, o.Path, o.ContentType, o.ContentMD5, o.ListPrefix};
  auto headers = b.Auth->Authorization(auth);
  if (!headers) return base::Fail(headers.error().Wrap("Authorization"));
  req.headers = std::move(*headers);
  return req;
}

base::Result<share::ListPage> ucloudBucket::ListPaged(const Context& ctx, share::ListPageOptions& options) {
  requestOptions o;
  o.Method = "GET";
  o.ListPrefix = options.Prefix;
  o.QueryParams = {{"list", std::nullopt}, {"prefix", options.Prefix}, {"marker", options.PageToken}};
  // Without a positive page size no limit is sent, which leaves the choice to the service.
  if (options.PageSize > 0) o.QueryParams.emplace_back("limit", std::to_string(options.PageSize));
  auto req = buildRequest(*this, o);
  if (!req) return tl::unexpected(req.error());
  auto resp = utils::StoreHttpClient().Exchange(ctx, *req);
  if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("Http"));
  if (auto st = hasError(resp); !st) return tl::unexpected(st.error());
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(base::Error("not a JSON object").Wrap("Parse list"));
  share::ListPage page;
  // An absent or null DataSet is an empty page, not an error; any other type than a list is
  // refused.
  if (const auto* set = Member(j, "DataSet"); set != nullptr && !set->is_null()) {
    if (!set->is_array()) return base::Fail(base::Error("DataSet is not a list").Wrap("Parse list"));
    for (const auto& e : *set) {
      const auto* name = Member(e, "FileName");
      const auto* size = Member(e, "Size");
      const auto* mod = Member(e, "ModifyTime");
      // One malformed entry fails the whole page, so a caller never gets a listing with silent
      // gaps. Missing members are tolerated and become an empty key, size 0 or the epoch.
      if (!e.is_object() || (name && !name->is_string()) || (size && !size->is_number_integer()) ||
          (mod && !mod->is_number_integer())) {
        return base::Fail(base::Error("bad DataSet entry").Wrap("Parse list"));
      }
      share::ListedObject obj;
      obj.Key = name ? name->get<std::string>() : "";
      obj.Size = size ? size->get<int64_t>() : 0;
      obj.ModTime = std::chrono::system_clock::from_time_t(mod ? mod->get<int64_t>() : 0);
      page.Objects.push_back(std::move(obj));
    }
  }
  // With no string here the token stays empty, which tells the caller this was the last page.
  if (const auto* next = Member(j, "NextMarker"); next != nullptr && next->is_string()) {
    page.NextPageToken = next->get<std::string>();
  }
  return page;
}

base::Result<share::Attributes> ucloudBucket::GetAttributes(const Context& ctx, const std::string& key) {
  requestOptions o;
  o.Method = "HEAD";
  o.Path = key;
  auto req = buildRequest(*this, o);
  if (!req) return tl::unexpected(req.error());
  auto resp = utils::StoreHttpClient().Exchange(ctx, *req);
  if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("Http"));
  if (auto st = hasError(resp); !st) return tl::unexpected(st.error());
  return AttributesOf(resp);
}

base::Result<std::unique_ptr<share::Reader>> ucloudBucket::NewRangeReader(const Context& ctx, const std::string& key,
                                                                          int64_t offset, int64_t length) {
  requestOptions o;
  o.Method = "GET";
  o.Path = key;
  auto req = buildRequest(*this, o);
  if (!req) return tl::unexpected(req.error());
  if (offset < 0) offset = 0;
  std::string range = "bytes=" + std::to_string(offset) + "-";
  // The end of an HTTP range is inclusive: offset 100 with length 50 asks for bytes=100-149. A
  // negative length leaves the end open, as in bytes=100-.
  if (length > 0) range += std::to_string(offset + length - 1);
  // Added after buildRequest because the signer's header set replaces whatever the request held;
  // the signer is not told of the range.
  req->headers.emplace_back("Range", range);
  auto resp = utils::StoreHttpClient().Exchange(ctx, *req);
  if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("Http"));
  if (auto st = hasError(resp); !st) return tl::unexpected(st.error());
  // A 200 would mean the range was ignored and the body starts at byte 0, so it cannot be passed
  // off as the requested part.
  if (resp.status != 206) return base::Fail("Range no support");
  // A second request, because the attributes have to describe the whole object while the
  // Content-Length of a 206 covers just the part sent.
  auto attrs = GetAttributes(ctx, key);
  if (!attrs) return base::Fail(attrs.error().Wrap("Reader attribute"));
  return std::unique_ptr<share::Reader>(std::make_unique<share::StringReader>(std::move(resp.body), std::move(*attrs)));
}

base::Result<std::unique_ptr<share::BlobWriter>> ucloudBucket::NewTypedWriter(const Context& ctx, const std::string& key,
                                                                              const std::string& content_type,
                                                                              const share::WriterOptions& options) {
  requestOptions o;
  o.Method = "POST";
  o.Path = key;
  o.ContentType = content_type;
  o.ContentMD5 = share::Hex(options.ContentMD5);
  // Built before the upload thread starts, so a bad bucket name or a signing failure is returned
  // here and not first at Close. The content type reaches the request only through the headers the
  // signer returns.
  auto req = buildRequest(*this, o);
  if (!req) return tl::unexpected(req.error());
  return std::unique_ptr<share::BlobWriter>(
      share::Writer::Start([ctx, request = std::move(*req)](share::Pipe& pipe) mutable -> base::Status {
        request.body_source = &pipe;
        auto resp = utils::StoreHttpClient().Exchange(ctx, request);
        if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("Http"));
        return hasError(resp);
      }));
}

base::Status ucloudBucket::Delete(const Context& ctx, const std::string& key) {
  requestOptions o;
  o.Method = "DELETE";
  o.Path = key;
  auto req = buildRequest(*this, o);
  if (!req) return tl::unexpected(req.error());
  auto resp = utils::StoreHttpClient().Exchange(ctx, *req);
  if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("Http"));
  return hasError(resp);
}

std::unique_ptr<ucloudBucket> OpenBucket(const std::string& endpoint, const std::string& bucket,
                                         std::shared_ptr<share::Authorizer> auth) {
  std::string scheme = "https";
  std::string host = endpoint;
  if (size_t p = endpoint.find("://"); p != std::string::npos) {
    scheme = endpoint.substr(0, p);
    host = endpoint.substr(p + 3);
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  return std::make_unique<ucloudBucket>(scheme, host, bucket, std::move(auth));
}

}  // namespace talvex::cloud_blob::ucloud
