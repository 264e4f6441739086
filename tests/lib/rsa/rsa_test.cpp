/*
 * Exercises RSA encryption with PEM public keys, decryption with PEM private keys, the holder that
 * keeps a checked key pair, and the base64 coding laid over the ciphertext. Keys come from fixture
 * files, where the a and b files hold different pairs. Output of one function is fed to its
 * inverse, because random padding leaves no fixed ciphertext to compare with. Failures are
 * compared by their exact text, so rewording an error breaks these tests.
 */
#include "lib/rsa/rsa.h"

#include <string>

#include <gtest/gtest.h>

#include "infrastructure/base/file.h"

namespace rsa = talvex::lib::rsa;

namespace {

// The text speaks of the public key, yet the cases below expect it for a private key that is not
// PEM as well.
const std::string kNotPEM = "公钥格式错误,不是pem格式";
const std::string kBadPublic = "公钥解析失败";
const std::string kBadPrivate = "私钥解析失败";
const std::string kNotAPair = "不是有效的rsa公私钥对";

// The source directory is compiled in, so the tests do not depend on the working directory. A
// fixture that cannot be read fails the test but still returns an empty string, since ASSERT
// macros cannot be used in a function that returns a value.
std::string Key(const std::string& name) {
  auto text = talvex::infrastructure::base::ReadFile(std::string(TALVEX_SOURCE_DIR) + "/tests/lib/rsa/fixtures/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

}  // namespace

TEST(RSA, EncryptDecryptRoundTripWithFreshPadding) {
  const std::string pub = Key("a-public.pem");
  const std::string priv = Key("a-private.pem");
  // The explicit length 9 (one NUL, six letters, two high bytes) is needed: built from the bare
  // literal, the string would end at its leading NUL and be empty.
  for (const std::string& message : {std::string("123456"), std::string("\0binary\xff\x80", 9), std::string()}) {
    auto c1 = rsa::Encrypt(message, pub);
    auto c2 = rsa::Encrypt(message, pub);
    ASSERT_TRUE(c1) << c1.error().Text();
    ASSERT_TRUE(c2);
    // The ciphertext is as long as the modulus, 2048 bits or 256 bytes, whatever the length of the
    // message.
    EXPECT_EQ(c1->size(), 256u);
    EXPECT_NE(*c1, *c2);  // random padding every time
    auto plain = rsa::Decrypt(*c1, priv);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(*plain, message);
  }
}

TEST(RSA, MessageLengthLimitOfTheKey) {
  const std::string pub = Key("a-public.pem");
  // PKCS#1 v1.5 padding takes at least 11 bytes of the 256-byte block, which leaves 245 for the
  // message; the 246th byte below must be refused.
  const std::string longest(256 - 11, 'x');
  auto ok = rsa::Encrypt(longest, pub);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*rsa::Decrypt(*ok, Key("a-private.pem")), longest);
  EXPECT_FALSE(rsa::Encrypt(longest + "x", pub));
}

// Text without a PEM block gives kNotPEM; a PEM block whose content is not the expected kind of
// key gives the parse error of the side that was asked for.
TEST(RSA, KeyFormatErrors) {
  struct Case {
    const char* what;
    bool encrypt;
    std::string key;
    std::string error;
  } cases[] = {
      {"public: no PEM", true, "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA", kNotPEM},
      {"public: empty", true, "", kNotPEM},
      {"public: PKCS#1 public key", true, Key("a-public-pkcs1.pem"), kBadPublic},
      {"public: EC key", true, Key("ec-public.pem"), kBadPublic},
      {"public: a private key", true, Key("a-private.pem"), kBadPublic},
      {"public: garbage in a PEM block", true, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", kBadPublic},
      {"private: no PEM", false, "not a key", kNotPEM},
      {"private: PKCS#8", false, Key("a-private-pkcs8.pem"), kBadPrivate},
      {"private: a public key", false, Key("a-public.pem"), kBadPrivate},
  };
  // A valid ciphertext, so that a failed decryption below can be blamed on the key alone.
  const std::string ciphertext = *rsa::Encrypt("123456", Key("a-public.pem"));
  for (const auto& c : cases) {
    auto got = c.encrypt ? rsa::Encrypt("123456", c.key) : rsa::Decrypt(ciphertext, c.key);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Text(), c.error) << c.what;
  }
}

TEST(RSA, DecryptWithTheWrongKeyOrDamagedCiphertextFails) {
  std::string ciphertext = *rsa::Encrypt("secret", Key("a-public.pem"));
  auto wrong = rsa::Decrypt(ciphertext, Key("b-private.pem"));
  // Bad padding almost always; in the rare case it decodes, it is not the message.
  EXPECT_TRUE(!wrong || *wrong != "secret");
  // A damaged ciphertext never gives the message back (padding fails almost always). Dropping the
  // first byte would not do: when it is 0 the number, and so the message, stays the same.
  std::string damaged = ciphertext;
  // Flipping one bit of byte 128 keeps the length at 256 and is certain to change the number.
  damaged[damaged.size() / 2] ^= 0x01;
  auto broken = rsa::Decrypt(damaged, Key("a-private.pem"));
  EXPECT_TRUE(!broken || *broken != "secret");
  EXPECT_FALSE(rsa::Decrypt("", Key("a-private.pem")));
}

TEST(KeyHolder, InitWithKeyAcceptsAPair) {
  rsa::KeyHolder holder;
  const std::string pub = Key("a-public.pem");
  const std::string priv = Key("a-private.pem");
  ASSERT_TRUE(holder.InitWithKey(pub, priv));
  EXPECT_EQ(holder.PublicKey(), pub);
  EXPECT_EQ(holder.PrivateKey(), priv);
  // The base64 form covers the whole PEM text, frame lines included, not just the key data inside
  // it.
  EXPECT_EQ(*rsa::Base64Decode(holder.PublicKeyBase64()), pub);
}

TEST(KeyHolder, InitWithKeyRefusesAMismatchAndKeepsTheOldKeys) {
  rsa::KeyHolder holder;
  ASSERT_TRUE(holder.InitWithKey(Key("a-public.pem"), Key("a-private.pem")));
  struct Case {
    const char* what;
    std::string pub, priv, error;
  } cases[] = {
      {"pairs crossed", Key("a-public.pem"), Key("b-private.pem"), kNotAPair},
      {"pairs crossed the other way", Key("b-public.pem"), Key("a-private.pem"), kNotAPair},
      {"public not PEM", "x", Key("a-private.pem"), kNotPEM},
      {"private not PKCS#1", Key("a-public.pem"), Key("a-private-pkcs8.pem"), kBadPrivate},
      {"private missing", Key("a-public.pem"), "", kNotPEM},
  };
  // One holder serves all the cases, so a refusal that stored even one of the new keys would show
  // in the comparisons after it.
  for (const auto& c : cases) {
    auto got = holder.InitWithKey(c.pub, c.priv);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Text(), c.error) << c.what;
    EXPECT_EQ(holder.PublicKey(), Key("a-public.pem")) << c.what;
    EXPECT_EQ(holder.PrivateKey(), Key("a-private.pem")) << c.what;
  }
}

TEST(KeyHolder, EncryptStringIsBase64OfACiphertextThePrivateKeyOpens) {
  rsa::KeyHolder holder(Key("b-public.pem"));  // encryption only, as the programs use it
  auto a = holder.EncryptString("4c1e6f0a-uuid");
  auto b = holder.EncryptString("4c1e6f0a-uuid");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 344u);  // 256 bytes in base64 with padding
  // Line breaks are not in this set, so the output must be a single unbroken line.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
  auto raw = rsa::Base64Decode(*a);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*rsa::Decrypt(*raw, Key("b-private.pem")), "4c1e6f0a-uuid");

  // A holder without keys reports the missing public key as an ordinary error.
  rsa::KeyHolder empty;
  auto none = empty.EncryptString("x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), kNotPEM);
}

// The last pair covers both symbols outside letters and digits: the bytes fb ff bf split into the
// 6-bit values 62, 63, 62, 63, which are written "+/+/".
TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(rsa::Base64Encode(c.plain), c.encoded);
    auto back = rsa::Base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  EXPECT_EQ(*rsa::Base64Decode("Zm9v\r\nYmFy"), "foobar");
  // In turn: padding cut short, a lone symbol that holds only 6 bits, data after padding, the two
  // symbols of the URL-safe alphabet, and padding in front.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9-", "Zm9v_A==", "=Zm9"}) {
    EXPECT_FALSE(rsa::Base64Decode(bad)) << bad;
  }
}
