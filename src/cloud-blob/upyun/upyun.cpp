/*
 * Carries out the blob operations as REST calls in which the bucket is the first path segment.
 * buildRequest checks the bucket, forms the URL and gets the signed headers; each operation then
 * appends its own headers, sends the request and has hasError read the status. Listings arrive as
 * tab-separated text, which ReadRecords splits before ListPaged filters it by name. Attributes
 * come from response headers, and uploads run on the writer's thread with the pipe as body.
 */
#include "cloud-blob/upyun/upyun.h"

#include <charconv>
#include <ctime>
#include <vector>

#include "cloud-blob/share/writer.h"
#include "infrastructure/utils/http_exchange.h"

namespace talvex::cloud_blob::upyun {
namespace {

namespace utils = infrastructure::utils;

// Serves both as the upper limit and as the page size when none is given.
constexpr int kMaxPage = 1000;

// Callers fill this by position, so the order of the fields is part of its use: swapping two
// strings would still compile. Path is relative to the bucket and has no leading slash.
struct requestOptions {
  std::string Method;
  std::string Path;
  std::string ContentType;
  std::string ContentMD5;
};

// Succeeds only if the entire string is a number. On failure *out may already be changed: "12x"
// stores 12 and returns false, so callers must test the result first.
bool ToInt(std::string_view s, int64_t* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Error reading: exactly 200 is success; otherwise the code in X-Error-Code.
base::Status hasError(const utils::ExchangeResponse& resp) {
  // Other 2xx statuses count as errors too, so a request that could be answered with 206 would
  // fail here.
  if (resp.status == 200) return {};
  std::string code = resp.Header("X-Error-Code");
  // Only this code means a missing object. A missing bucket, 40400002, stays an ordinary error and
  // so is not mistaken for an empty directory when listing.
  if (code == "40400001") return base::Fail(share::NotFound().Wrap("API"));
  return base::Fail(base::Error(code + ": " + ErrorMessage(code)).Wrap("API"));
}

base::Result<share::TimePoint> ModTime(const utils::ExchangeResponse& resp) {
  auto t = share::ParseHTTPDate(resp.Header("Last-Modified"));
  if (!t) return base::Fail(base::Error("cannot parse \"" + resp.Header("Last-Modified") + "\"").Wrap("Parse ModTime"));
  return *t;
}

// Tab-separated records with the quoting rules of comma-separated text; blank lines skipped.
base::Result<std::vector<std::vector<std::string>>> ReadRecords(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  size_t i = 0;
  size_t line = 1;
  while (i < text.size()) {
    // Besides skipping blank lines, this consumes the line ending that each finished record leaves
    // behind. A carriage return counts as part of a line ending only when a newline follows it.
    if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      i += text[i] == '\r' ? 2 : 1;
      ++line;
      continue;
    }
    std::vector<std::string> rec;
    while (true) {
      std::string field;
      // A quote opens a quoted field only as its first character; further on in a plain field it
      // is an error.
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (true) {
          if (i >= text.size()) return base::Fail("record on line " + std::to_string(line) + ": extraneous or missing \" in quoted-field");
          if (text[i] == '"') {
            // Two quotes inside a quoted field stand for one, so "a""b" is read as a"b; a single
            // one closes the field.
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // Quoted fields may span lines, and the count has to follow them for later error
          // messages to name the right line.
          if (text[i] == '\n') ++line;
          field += text[i++];
        }
        // After the closing quote only a tab, a line ending or the end of the text may come; "a"b
        // is refused.
        if (i < text.size() && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
          return base::Fail("record on line " + std::to_string(line) + ": extraneous or missing \" in quoted-field");
        }
      } else {
        while (i < text.size() && text[i] != '\t' && text[i] != '\n' &&
               !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
          if (text[i] == '"') return base::Fail("record on line " + std::to_string(line) + ": bare \" in non-quoted-field");
          field += text[i++];
        }
      }
      rec.push_back(std::move(field));
      if (i < text.size() && text[i] == '\t') {
        // A tab promises another field even at the end of the text, so a record of a, tab, b, tab
        // has three fields, the last one empty.
        ++i;
        continue;
      }
      break;
    }
    records.push_back(std::move(rec));
  }
  return records;
}

}  // namespace

static base::Result<utils::ExchangeRequest> buildRequest(const upyunBucket& b, const requestOptions& o,
                                                         const char* context) {
  // The bucket must stay a single path segment; an empty name would let the first part of the key
  // take its place. The context label tells the caller which operation failed.
  if (b.Bucket.empty() || b.Bucket.find_first_of("/?#") != std::string::npos) {
    return base::Fail(base::Error("invalid bucket name \"" + b.Bucket + "\"").Wrap(context));
  }
  utils::ExchangeRequest req;
  req.method = o.Method;
  // Slashes are escaped in the bucket but kept in the key: bucket b with key "x y/z" gives the
  // path /b/x%20y/z.
  req.url = b.Scheme + "://" + b.Host + "/" + share::Escape(b.Bucket, false) + "/" + share::Escape(o.Path, true);
  // The signer sees the path unescaped and with the bucket in front, unlike the URL, which carries
  // the encoded form.
  share::AuthOptions auth{b.Bucket, o.Method, "/" + b.Bucket + "/" + o.Path, o.ContentType, o.ContentMD5, ""};
  auto headers = b.Auth->Authorization(auth);
  if (!headers) return base::Fail(headers.error().Wrap("Authorization"));
  req.headers = std::move(*headers);
  return req;
}

base::Result<share::ListPage> upyunBucket::ListPaged(const Context& ctx, share::ListPageOptions& options) {
  // This changes the caller's options: a page size of 0 or 5000 is 1000 after the call.
  if (options.PageSize <= 0 || options.PageSize > kMaxPage) options.PageSize = kMaxPage;
  // The request names a directory, so the prefix is split at its last slash: "a/b/ca" lists "a/b/"
  // and keeps names starting with "ca". With "a/b/" the name part is empty and everything in the
  // directory matches.
  const size_t slash = options.Prefix.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : options.Prefix.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? options.Prefix : options.Prefix.substr(slash + 1);

  auto req = buildRequest(*this, {"GET", dir, "", ""}, "NewRequest");
  if (!req) return tl::unexpected(req.error());
  // Sent on the first page as well, then with an empty value. Both list headers are appended after
  // signing, since buildRequest replaces the whole header set.
  req->headers.emplace_back("X-List-Iter", options.PageToken);
  req->headers.emplace_back("X-List-Limit", std::to_string(options.PageSize));
  auto resp = utils::StoreHttpClient().Exchange(ctx, *req);
  if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("Http"));
  if (auto st = hasError(resp); !st) {
    // A directory that does not exist yet (a new user's) lists as empty.
    if (share::IsNotExist(st.error())) return share::ListPage{};
    return tl::unexpected(st.error());
  }
  auto records = ReadRecords(resp.body);
  if (!records) return base::Fail(records.error().Wrap("Parse List"));
  share::ListPage page;
  for (const auto& rec : *records) {
    // Exactly four fields are required: the name is first, the size third and the time in seconds
    // fourth. The second is not used. One bad record fails the page.
    if (rec.size() != 4) return base::Fail(base::Error("bad result").Wrap("Parse List"));
    // Filtering happens after the service has cut the page, so a page may hold fewer objects than
    // asked for, even none, and still have a successor. Callers must go by the token and not by
    // the count.
    if (rec[0].rfind(name, 0) != 0) continue;
    share::ListedObject obj;
    // Records carry names relative to the directory, so it is put back to give a full key.
    obj.Key = dir + rec[0];
    if (!ToInt(rec[2], &obj.Size)) {
      return base::Fail(base::Error("invalid size \"" + rec[2] + "\"").Wrap("Parse file size"));
    }
    int64_t secs = 0;
    if (!ToInt(rec[3], &secs)) return base::Fail(base::Error("invalid time \"" + rec[3] + "\"").Wrap("Parse file date"));
    obj.ModTime = std::chrono::system_clock::from_time_t(static_cast<time_t>(secs));
    page.Objects.push_back(std::move(obj));
  }
  std::string next = resp.Header("x-upyun-list-iter");
  // The service marks the end with a special value, which is turned into the empty token that
  // callers expect on the last page.
  if (!next.empty() && next != kListEnd) page.NextPageToken = next;
  return page;
}

base::Result<share::Attributes> upyunBucket::GetAttributes(const Context& ctx, const std::string& key) {
  auto req = buildRequest(*this, {"HEAD", key, "", ""}, "NewRequest");
  if (!req) return tl::unexpected(req.error());
  auto resp = utils::StoreHttpClient().Exchange(ctx, *req);
  if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("Http"));
  if (auto st = hasError(resp); !st) return tl::unexpected(st.error());
  share::Attributes a;
  a.ContentType = resp.Header("Content-Type");
  // A size that is not a number fails the call, so a Size of 0 means the service reported zero.
  if (!ToInt(resp.Header("x-upyun-file-size"), &a.Size)) {
    return base::Fail(base::Error("invalid size \"" + resp.Header("x-upyun-file-size") + "\"").Wrap("Parse size"));
  }
  auto t = ModTime(resp);
  if (!t) return tl::unexpected(t.error());
  a.ModTime = *t;
  for (const auto& [k, v] : resp.headers) {
    static constexpr std::string_view kMeta = "x-upyun-meta-";
    if (k.size() <= kMeta.size() || v.empty()) continue;
    // HTTP header names are case-insensitive, so the prefix is compared on a lower-cased copy;
    // X-Upyun-Meta-Owner matches too.
    std::string lower = k;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind(kMeta, 0) != 0) continue;
    a.Metadata.emplace(lower.substr(lower.rfind('-') + 1), v);
  }
  return a;
}

base::Result<std::unique_ptr<share::Reader>> upyunBucket::NewRangeReader(const Context& ctx, const std::string& key,
                                                                         int64_t, int64_t) {
  auto req = buildRequest(*this, {"GET", key, "", ""}, "NewRequest");
  if (!req) return tl::unexpected(req.error());
  auto resp = utils::StoreHttpClient().Exchange(ctx, *req);
  if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("Http"));
  if (auto st = hasError(resp); !st) return tl::unexpected(st.error());
  share::Attributes a;
  a.ContentType = resp.Header("Content-Type");
  // The body has been received whole, so its length serves as the size and no HEAD request is
  // needed.
  a.Size = static_cast<int64_t>(resp.body.size());
  auto t = ModTime(resp);
  if (!t) return tl::unexpected(t.error());
  a.ModTime = *t;
  return std::unique_ptr<share::Reader>(std::make_unique<share::StringReader>(std::move(resp.body), std::move(a)));
}

base::Result<std::unique_ptr<share::BlobWriter>> upyunBucket::NewTypedWriter(const Context& ctx, const std::string& key,
                                                                             const std::string& content_type,
                                                                             const share::WriterOptions& options) {
  auto req = buildRequest(*this, {"PUT", key, "", share::Hex(options.ContentMD5)}, "NewTypedWriter");
  if (!req) return tl::unexpected(req.error());
  // Appended after signing, and the signer was given an empty content type, so it does not learn
  // this value.
  req->headers.emplace_back("Content-Type", content_type);
  for (const auto& [k, v] : options.Metadata) {
    // Metadata names that begin with "Content", in that case, go out as plain headers, for example
    // Content-Disposition; others get the prefix, so "owner" becomes x-upyun-meta-owner.
    req->headers.emplace_back(k.rfind("Content", 0) == 0 ? k : "x-upyun-meta-" + k, v);
  }
  return std::unique_ptr<share::BlobWriter>(
      share::Writer::Start([ctx, request = std::move(*req)](share::Pipe& pipe) mutable -> base::Status {
        request.body_source = &pipe;
        auto resp = utils::StoreHttpClient().Exchange(ctx, request);
        if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("Http"));
        return hasError(resp);
      }));
}

base::Status upyunBucket::Delete(const Context& ctx, const std::string& key) {
  auto req = buildRequest(*this, {"DELETE", key, "", ""}, "NewRequest");
  if (!req) return tl::unexpected(req.error());
  auto resp = utils::StoreHttpClient().Exchange(ctx, *req);
  if (!resp.transport_ok) return base::Fail(base::Error(resp.error).Wrap("Http"));
  // Deleting an object that is not there returns the Not Found error; callers who accept that have
  // to test it with IsNotExist.
  return hasError(resp);
}

base::Result<std::unique_ptr<upyunBucket>> OpenUpyunBucket(const std::string& bucket,
                                                           std::shared_ptr<share::Authorizer> auth,
                                                           const std::string& endpoint) {
  auto b = std::make_unique<upyunBucket>();
  b->Bucket = bucket;
  b->Auth = std::move(auth);
  b->Scheme = "https";
  b->Host = endpoint;
  if (size_t p = endpoint.find("://"); p != std::string::npos) {
    b->Scheme = endpoint.substr(0, p);
    b->Host = endpoint.substr(p + 3);
  }
  while (!b->Host.empty() && b->Host.back() == '/') b->Host.pop_back();
  if (b->Host.empty()) return base::Fail("upyun: empty API host");
  return b;
}

}  // namespace talvex::cloud_blob::upyun
