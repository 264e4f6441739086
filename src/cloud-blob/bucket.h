#pragma once
// The blob layer: a bucket handle over one object-store driver (S3-compatible, UCloud, UpYun)
// with what versioned storage needs from it: flat listing by prefix with paging, whole reads that
// tell "not found" apart, whole writes with a content type (sniffed when none is given) and a
// content-MD5 integrity value, deletes and attributes.
//
//   cloud_blob::Bucket bucket(std::make_unique<s3::Driver>(config));
//   auto ok = bucket.WriteAll(ctx, "p/appearance.20240101000000", data, {.ContentMD5 = md5});
//   auto it = bucket.List(ctx, "p/appearance");
//   while (auto next = it.Next()) { if (!*next) break; ... (*next)->Key ... }
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud-blob/share/share.h"

namespace talvex::cloud_blob {

namespace base = infrastructure::base;
using share::Context;

// Content type of data by the MIME-sniffing algorithm of the WHATWG (only the first 512 bytes are
// looked at); "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

struct WriteOptions {
  std::string ContentType;  // empty: sniffed from the content
  std::string ContentMD5;   // 16 raw bytes, or empty; the write fails when the content differs
  std::map<std::string, std::string> Metadata;
};

// Paged flat listing; Next gives the next object, nullopt at the end of the listing, or an error.
class ListIterator {
 public:
  ListIterator(std::shared_ptr<share::Driver> driver, Context ctx, std::string prefix, int page_size);
  base::Result<std::optional<share::ListedObject>> Next();

 private:
  std::shared_ptr<share::Driver> driver_;
  Context ctx_;
  share::ListPageOptions options_;
  share::ListPage page_;
  size_t pos_ = 0;
  bool fetched_ = false;
  bool done_ = false;
};

class Bucket {
 public:
  explicit Bucket(std::shared_ptr<share::Driver> driver) : driver_(std::move(driver)) {}

  // The whole object; errors for which share::IsNotExist holds when it does not exist. Larger
  // objects than utils::kMaxResponseBody are an error.
  base::Result<std::string> ReadAll(const Context& ctx, const std::string& key) const;
  base::Status WriteAll(const Context& ctx, const std::string& key, std::string_view data,
                        const WriteOptions& options) const;
  base::Status Delete(const Context& ctx, const std::string& key) const;
  base::Result<share::Attributes> GetAttributes(const Context& ctx, const std::string& key) const;
  ListIterator List(const Context& ctx, const std::string& prefix, int page_size = 0) const;

  share::Driver& driver() const { return *driver_; }

 private:
  std::shared_ptr<share::Driver> driver_;
};

// MD5 digest of data, 16 raw bytes.
std::string MD5(std::string_view data);

}  // namespace talvex::cloud_blob
