/*
 * Keeps a module's cache as one JSON secret in the user's keyring: saving encodes and stores,
 * loading fetches and decodes. Both sides build the entry name through the same two functions, so
 * a save and a later load meet at one entry. Two stateless file helpers follow.
 */
#include <sys/stat.h>


#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "infrastructure/base/file.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/helper/helper.h"
#include "infrastructure/keyring/keyring.h"
#include "lib/rsa/rsa.h"

namespace talvex::infrastructure::helper {

namespace json = base::json;

std::string LocalCache::ToJSON() const {
  json::ObjectWriter w;
  // Data can hold bytes that are not valid UTF-8, which a JSON string cannot carry, hence the
  // base64 step.
  w.Field("version", Version)
      .Field("data", lib::rsa::Base64Encode(std::string_view(reinterpret_cast<const char*>(Data.data()), Data.size())));
  return std::move(w).Finish();
}

base::Result<LocalCache> LocalCache::FromJSON(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  LocalCache out;
  std::string data;
  json::ObjectReader r(*parsed);
  r.Read("version", out.Version).Read("data", data);
  // One check covers both reads, and it comes before data is decoded.
  if (auto st = r.Status(); !st) return base::Fail(st.error());
  auto bytes = lib::rsa::Base64Decode(data);
  if (!bytes) return base::Fail(bytes.error().Wrap("local cache data"));
  out.Data.assign(bytes->begin(), bytes->end());
  return out;
}

std::string LocalCacheService(std::string_view module) { return fmt::format("talvexid-sync-daemon-{}", module); }
std::string LocalCacheUser(int64_t uid) { return fmt::format("talvexid-sync-daemon-{}", uid); }

base::Result<LocalCache> LoadLocalCache(std::string_view module, int64_t uid) {
  auto text = keyring::Get(LocalCacheService(module), LocalCacheUser(uid));
  if (!text) return base::Fail(text.error());
  return LocalCache::FromJSON(*text);
}

base::Status SaveLocalCache(std::string_view module, int64_t uid, const LocalCache& cache) {
  return keyring::Set(LocalCacheService(module), LocalCacheUser(uid), cache.ToJSON());
}

bool IsFileExist(const std::string& path) {
  struct stat st {};
  // Follows symbolic links: a directory counts as existing, a dangling link does not.
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> SumFileMd5(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) return base::Fail(content.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(content->data(), content->size(), digest, &len, EVP_md5(), nullptr) != 1) {
    return base::Fail("md5 digest failed");
  }
  std::string hex;
  hex.reserve(len * 2);
  // MD5 gives len = 16, and two digits per byte make 32 characters; the zero padding turns byte 10
  // into "0a", not "a".
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace talvex::infrastructure::helper
