// libcrypto is opened at the first call of one of its functions, with a clear error when it
// cannot be.
#include "lib/crypto/lazy_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvex::lib::crypto {
namespace {

using ::testing::StartsWith;

bool CryptoMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("/libcrypto.so") != std::string::npos;
}

std::string Hex(const unsigned char* p, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xf];
  }
  return out;
}

TEST(LazyCrypto, MissingLibraryIsAClearError) {
  auto lib = OpenLibrary("libtalvex-no-such-crypto.so.3");
  ASSERT_FALSE(lib.has_value());
  EXPECT_THAT(lib.error().Text(), StartsWith("libcrypto cannot be loaded: libtalvex-no-such-crypto.so.3"));
}

TEST(LazyCrypto, LibraryOtherThanLibcryptoIsAClearError) {
  auto lib = OpenLibrary("libc.so.6");
  ASSERT_FALSE(lib.has_value());
  EXPECT_EQ(lib.error().Text(), "libcrypto cannot be loaded: libc.so.6 lacks OpenSSL_version_num");
}

TEST(LazyCrypto, ComesWithTheFirstCall) {
  // ctest runs each test in a process of its own; run together with others, an earlier test may
  // have opened it already.
  if (CryptoMapped()) GTEST_SKIP() << "an earlier test of this process used libcrypto";
  const std::string_view text = "abc";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr), 1);
  EXPECT_EQ(Hex(md, len), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(CryptoMapped());
}

// Streaming digests and HMAC pass their arguments through unchanged (known answers: RFC 1321,
// FIPS 180-2, RFC 4231 case 2), from several threads at their first call.
TEST(LazyCrypto, KnownAnswersFromSeveralThreads) {
  auto md5_stream = [] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, "message ", 8) == 1 && EVP_DigestUpdate(ctx, "digest", 6) == 1 &&
                    EVP_DigestFinal_ex(ctx, md, &len) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? Hex(md, len) : std::string("failed");
  };
  auto sha256 = [] {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr) != 1) return std::string("failed");
    return Hex(md, len);
  };
  auto hmac = [] {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const std::string_view data = "what do ya want for nothing?";
    if (HMAC(EVP_sha256(), "Jefe", 4, reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len) ==
        nullptr) {
      return std::string("failed");
    }
    return Hex(md, len);
  };
  std::string got[3][4];
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        got[0][i] = md5_stream();
        got[1][i] = sha256();
        got[2][i] = hmac();
      });
    }
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[0][i], "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(got[1][i], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(got[2][i], "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  }
}

}  // namespace
}  // namespace talvex::lib::crypto
