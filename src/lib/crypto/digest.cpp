/*
 * Computes an MD5 digest with libcrypto and writes bytes as hexadecimal text.
 */
#include "lib/crypto/digest.h"

#include <openssl/evp.h>

namespace talvex::lib::crypto {

std::string HexLower(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0x3f gives '3', then 'f'.
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

infrastructure::base::Result<std::string> Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    return infrastructure::base::Fail("md5 digest failed");
  }
  // EVP_Digest has set len to 16, the bytes actually written, hence 32 digits.
  return HexLower(digest, len);
}

}  // namespace talvex::lib::crypto
