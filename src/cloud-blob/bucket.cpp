/*
 * Puts paged listing, whole reads and checked whole writes on top of a share::Driver, which does
 * the store requests. A ListIterator shares ownership of the driver with the Bucket that made it,
 * so it may outlive that Bucket, and it asks for a page only once the one before is used up.
 * ReadAll and WriteAll open a reader or writer on the driver, move the bytes and close it.
 */
#include "cloud-blob/bucket.h"

#include <openssl/evp.h>

#include <array>

#include "infrastructure/utils/http_exchange.h"

namespace talvex::cloud_blob {

std::string MD5(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

ListIterator::ListIterator(std::shared_ptr<share::Driver> driver, Context ctx, std::string prefix, int page_size)
    : driver_(std::move(driver)), ctx_(std::move(ctx)) {
  options_.Prefix = std::move(prefix);
  options_.PageSize = page_size;
}

base::Result<std::optional<share::ListedObject>> ListIterator::Next() {
  while (true) {
    if (pos_ < page_.Objects.size()) return std::optional<share::ListedObject>(page_.Objects[pos_++]);
    if (done_) return std::optional<share::ListedObject>();
    // Before the first fetch the token is empty as well, so fetched_ is what tells "not started"
    // from "last page used up".
    if (fetched_ && page_.NextPageToken.empty()) {
      done_ = true;
      continue;
    }
    options_.PageToken = page_.NextPageToken;
    auto page = driver_->ListPaged(ctx_, options_);
    // page_ and pos_ are untouched here, so another Next after an error asks for the same page
    // again.
    if (!page) return tl::unexpected(page.error());
    fetched_ = true;
    // A next-page token that does not move on would list for ever.
    if (!page->NextPageToken.empty() && page->NextPageToken == options_.PageToken) {
      return base::Fail("blob list: the store repeated page token " + page->NextPageToken);
    }
    // A page without objects but with a token is not the end: the loop goes round and fetches the
    // next one.
    page_ = std::move(*page);
    pos_ = 0;
  }
}

base::Result<std::string> Bucket::ReadAll(const Context& ctx, const std::string& key) const {
  auto reader = driver_->NewRangeReader(ctx, key, 0, -1);
  if (!reader) return tl::unexpected(reader.error());
  std::string out;
  std::array<char, 32 * 1024> buf{};
  while (true) {
    auto n = (*reader)->Read(buf.data(), buf.size());
    if (!n) {
      (void)(*reader)->Close();
      return tl::unexpected(n.error());
    }
    if (*n == 0) break;
    // Tested before the append, so out never grows past the limit.
    if (out.size() + *n > infrastructure::utils::kMaxResponseBody) {
      (void)(*reader)->Close();
      return base::Fail("blob read: object larger than " + std::to_string(infrastructure::utils::kMaxResponseBody) +
                        " bytes");
    }
    out.append(buf.data(), *n);
  }
  if (auto st = (*reader)->Close(); !st) return tl::unexpected(st.error());
  return out;
}

base::Status Bucket::WriteAll(const Context& ctx, const std::string& key, std::string_view data,
                              const WriteOptions& options) const {
  // Both sides are raw digest bytes, not hex. The test comes before a writer is opened, so a
  // mismatch sends nothing.
  if (!options.ContentMD5.empty() && options.ContentMD5 != MD5(data)) {
    return base::Fail("blob write: the content does not match its content MD5");
  }
  std::string type = options.ContentType.empty() ? DetectContentType(data) : options.ContentType;
  share::WriterOptions wo;
  wo.ContentMD5 = options.ContentMD5;
  wo.Metadata = options.Metadata;
  auto writer = driver_->NewTypedWriter(ctx, key, type, wo);
  if (!writer) return tl::unexpected(writer.error());
  auto n = (*writer)->Write(data);
  if (!n) {
    (void)(*writer)->Close();
    return tl::unexpected(n.error());
  }
  // This status decides the write: the S3 writer only buffers in Write and sends its request on
  // Close.
  return (*writer)->Close();
}

base::Status Bucket::Delete(const Context& ctx, const std::string& key) const { return driver_->Delete(ctx, key); }

base::Result<share::Attributes> Bucket::GetAttributes(const Context& ctx, const std::string& key) const {
  return driver_->GetAttributes(ctx, key);
}

ListIterator Bucket::List(const Context& ctx, const std::string& prefix, int page_size) const {
  return ListIterator(driver_, ctx, prefix, page_size);
}

}  // namespace talvex::cloud_blob
