#pragma once
// What the object-store drivers share: the driver interface behind the blob layer, the request
// signer interface, the "Not Found" / "Not Implemented" error values and the pipe-fed writer.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/base/context.h"
#include "infrastructure/base/error.h"
#include "infrastructure/utils/http_exchange.h"

namespace talvex::cloud_blob::share {

namespace base = infrastructure::base;
using Context = base::Context;
using HeaderList = infrastructure::utils::HeaderList;
using TimePoint = std::chrono::system_clock::time_point;

// ---- errors ---------------------------------------------------------------------------------
// "Not Found": the object does not exist. "Not Implemented": the driver does not offer this.
base::Error NotFound();
base::Error NotImplemented();
// True exactly when the innermost cause of err is "Not Found" (resp. "Not Implemented").
bool IsNotExist(const base::Error& err);
bool IsNotImplemented(const base::Error& err);

// ---- request signing ------------------------------------------------------------------------
struct AuthOptions {
  std::string Bucket;
  std::string Method;
  std::string Path;
  std::string ContentType;
  std::string ContentMD5;
  std::string ListPrefix;
};

// Signs one request: the returned header set becomes the request's complete header set.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual base::Result<HeaderList> Authorization(const AuthOptions& options) = 0;
};

// ---- driver interface -----------------------------------------------------------------------
struct ListPageOptions {
  std::string Prefix;
  int PageSize = 0;        // 0: the driver's default
  std::string PageToken;   // "" for the first page
};

struct ListedObject {
  std::string Key;
  int64_t Size = 0;
  TimePoint ModTime{};
};

struct ListPage {
  std::vector<ListedObject> Objects;
  std::string NextPageToken;  // "" on the last page
};

struct Attributes {
  std::string ContentType;
  TimePoint ModTime{};
  int64_t Size = 0;
  std::map<std::string, std::string> Metadata;
};

// An open object: the body and its attributes.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to size bytes into buf; 0 at the end.
  virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
  virtual base::Status Close() = 0;
  virtual const Attributes& Attrs() const = 0;
};

struct WriterOptions {
  std::string ContentMD5;  // 16 raw bytes, or empty
  std::map<std::string, std::string> Metadata;
};

// An object being written: the object exists once Close succeeds.
class BlobWriter {
 public:
  virtual ~BlobWriter() = default;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  virtual base::Status Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Result<ListPage> ListPaged(const Context& ctx, ListPageOptions& options) = 0;
  virtual base::Result<Attributes> GetAttributes(const Context& ctx, const std::string& key) = 0;
  // offset 0 and length < 0: the whole object.
  virtual base::Result<std::unique_ptr<Reader>> NewRangeReader(const Context& ctx, const std::string& key,
                                                               int64_t offset, int64_t length) = 0;
  virtual base::Result<std::unique_ptr<BlobWriter>> NewTypedWriter(const Context& ctx, const std::string& key,
                                                                   const std::string& content_type,
                                                                   const WriterOptions& options) = 0;
  virtual base::Status Delete(const Context& ctx, const std::string& key) = 0;
  virtual base::Result<std::string> SignedURL(const Context&, const std::string&) { return base::Fail(NotImplemented()); }
};

// A reader over a body already read whole.
class StringReader final : public Reader {
 public:
  StringReader(std::string body, Attributes attrs) : body_(std::move(body)), attrs_(std::move(attrs)) {}
  base::Result<size_t> Read(char* buf, size_t size) override;
  base::Status Close() override { return {}; }
  const Attributes& Attrs() const override { return attrs_; }

 private:
  std::string body_;
  size_t pos_ = 0;
  Attributes attrs_;
};

// ---- helpers for building requests ------------------------------------------------------------
// Percent-encodes every byte but the unreserved ones (letters, digits, "-._~"); "/" is kept when
// keep_slash. Used for path segments and query values of the URLs the drivers build.
std::string Escape(std::string_view text, bool keep_slash);
// 16 raw bytes as lowercase hex.
std::string Hex(std::string_view bytes);
// "Mon, 02 Jan 2006 15:04:05 GMT" (the zone must read GMT); nullopt otherwise.
std::optional<TimePoint> ParseHTTPDate(std::string_view text);

}  // namespace talvex::cloud_blob::share
