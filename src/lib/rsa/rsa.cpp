/*
 * Encrypts and decrypts short messages with RSA and PKCS#1 v1.5 padding, taking keys as PEM text,
 * and converts bytes to and from Base64. Encrypt and Decrypt parse their key on each call:
 * FirstPEMBlock extracts the DER, then ParsePublicKey or ParsePrivateKey checks it and yields the
 * EVP_PKEY to work with. KeyHolder therefore stores PEM texts, not parsed keys, and InitWithKey
 * replaces them only after a trial encryption and decryption. OpenSSL's error queue belongs to the
 * thread, so it is cleared here and callers get a fixed text instead.
 */
#include "lib/rsa/rsa.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "infrastructure/base/c_ptr.h"

namespace talvex::lib::rsa {
namespace {

using base::Fail;
using base::Result;

// Says that the public key is malformed and not PEM; ParsePrivateKey returns the same text for a
// private key without a PEM block.
constexpr const char* kNotPEM = "公钥格式错误,不是pem格式";
constexpr const char* kBadPublicKey = "公钥解析失败";
constexpr const char* kBadPrivateKey = "私钥解析失败";
constexpr const char* kNotAPair = "不是有效的rsa公私钥对";

using BioPtr = base::CPtr<BIO, BIO_free>;
using PkeyPtr = base::CPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = base::CPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using DecoderCtxPtr = base::CPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;

// OPENSSL_free is a macro, so unlike the functions above it cannot be a template argument and
// needs this wrapper.
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};


// RSA-PSS keys have a base id of their own and are refused.
bool IsRSA(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// A SubjectPublicKeyInfo (DER) holding an RSA key.
Result<PkeyPtr> ParsePublicKey(std::string_view public_key_pem) {
  auto der = FirstPEMBlock(public_key_pem);
  if (!der) return Fail(kNotPEM);
  if (der->size() > static_cast<size_t>(LONG_MAX)) return Fail(kBadPublicKey);
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  ERR_clear_error();
  // d2i_PUBKEY moves p past what it parsed, so p short of the end means extra bytes after the key.
  if (!key || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size() || !IsRSA(key.get())) {
    return Fail(kBadPublicKey);
  }
  return key;
}

// Whether der is a PKCS#1 RSAPrivateKey: a sequence of at least nine integers (a PKCS#8
// PrivateKeyInfo, which the key decoder would also take, is integer, sequence, octet string).
bool LooksLikePKCS1PrivateKey(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (seq == nullptr) return false;
  bool ok = sk_ASN1_TYPE_num(seq) >= 9;
  // Stops at the first element that is not an integer. A multi-prime key is refused too, since its
  // tenth element is a sequence.
  for (int i = 0; ok && i < sk_ASN1_TYPE_num(seq); ++i) ok = ASN1_TYPE_get(sk_ASN1_TYPE_value(seq, i)) == V_ASN1_INTEGER;
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return ok;
}

// A PKCS#1 RSAPrivateKey (DER).
Result<PkeyPtr> ParsePrivateKey(std::string_view private_key_pem) {
  auto der = FirstPEMBlock(private_key_pem);
  if (!der) return Fail(kNotPEM);
  // The size test must stay first, because LooksLikePKCS1PrivateKey casts the size to long.
  if (der->size() > static_cast<size_t>(LONG_MAX) || !LooksLikePKCS1PrivateKey(*der)) return Fail(kBadPrivateKey);
  EVP_PKEY* raw = nullptr;
  DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR,
                                                   nullptr, nullptr));
  if (!dctx) {
    ERR_clear_error();
    return Fail(kBadPrivateKey);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  size_t left = der->size();
  const int ok = OSSL_DECODER_from_data(dctx.get(), &p, &left);
  // The decoder stores the key through &raw while it runs, so ownership can be taken only now;
  // from here each return frees it.
  PkeyPtr key(raw);
  ERR_clear_error();
  if (ok != 1 || !key || left != 0 || !IsRSA(key.get())) return Fail(kBadPrivateKey);
  return key;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: 'a' gives 26 and '0' gives 52. '=' gives -1, so Base64Decode handles
// padding before calling this.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> FirstPEMBlock(std::string_view text) {
  // The BIO takes an int length, and a negative one would make it measure the text with strlen.
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text before the BEGIN line is skipped. The block's label is read but not compared, so the key
  // parsers decide from the DER alone.
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  std::unique_ptr<char, OpenSSLFree> name_owner(name);
  std::unique_ptr<char, OpenSSLFree> header_owner(header);
  std::unique_ptr<unsigned char, OpenSSLFree> data_owner(data);
  ERR_clear_error();
  if (ok != 1 || data == nullptr || len < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

Result<std::string> Encrypt(std::string_view message, std::string_view public_key_pem) {
  auto key = ParsePublicKey(public_key_pem);
  if (!key) return Fail(key.error());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  size_t out_len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    ERR_clear_error();
    return Fail("rsa: cannot set up encryption");
  }
  // PKCS#1 v1.5 leaves room for at most k - 11 bytes of message.
  const int key_size = EVP_PKEY_get_size(key->get());
  // A 2048-bit key has 256 bytes and takes up to 245. Testing for less than 11 first keeps a
  // negative difference from turning into a huge size_t.
  if (key_size < 11 || message.size() > static_cast<size_t>(key_size - 11)) {
    return Fail("rsa: message too long for RSA key size");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  // With a null output this only asks for the buffer size; the second call encrypts.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, in, message.size()) != 1) {
    ERR_clear_error();
    return Fail("rsa: encryption error");
  }
  std::string out(out_len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in, message.size()) != 1) {
    ERR_clear_error();
    return Fail("rsa: encryption error");
  }
  out.resize(out_len);
  return out;
}

Result<std::string> Decrypt(std::string_view ciphertext, std::string_view private_key_pem) {
  auto key = ParsePrivateKey(private_key_pem);
  if (!key) return Fail(key.error());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    ERR_clear_error();
    return Fail("rsa: cannot set up decryption");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t out_len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in, ciphertext.size()) != 1) {
    ERR_clear_error();
    return Fail("rsa: decryption error");
  }
  std::string out(out_len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in, ciphertext.size()) !=
      1) {
    ERR_clear_error();
    return Fail("rsa: decryption error");
  }
  // The size query gave an upper bound; the second call set out_len to the real length, 6 for
  // "123456".
  out.resize(out_len);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through uint8_t stops bytes from 0x80 up being sign-extended over their neighbours.
    // "Man" is 0x4d616e, split into 19, 22, 5, 46: "TWFu".
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Only line breaks are dropped; a space or tab fails later as an illegal character.
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      // Padding is accepted only in the last two places of the final group.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Refuses a character after '=', as in "TQ=x".
      if (pad > 0) return Fail("illegal base64 data: misplaced padding");
      v[j] = Base64Value(c);
      if (v[j] < 0) return Fail("illegal base64 data");
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    // Each '=' drops one output byte. Leftover low bits are ignored, so "TR==" decodes to "M" just
    // like "TQ==".
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Members are initialized in the order the class declares them, so public_key_ must be declared
// before public_key_base64_, which reads it. The PEM is not checked here; a bad key shows up in
// EncryptString.
KeyHolder::KeyHolder(std::string public_key_pem)
    : public_key_(std::move(public_key_pem)), public_key_base64_(Base64Encode(public_key_)) {}

base::Status KeyHolder::InitWithKey(std::string public_key_pem, std::string private_key_pem) {
  static constexpr std::string_view kProbe = "123456";
  auto encrypted = Encrypt(kProbe, public_key_pem);
  if (!encrypted) return Fail(encrypted.error());
  // Keys that parse but do not belong together make the decryption fail (bad padding) or, rarely,
  // give other bytes: both mean "not a pair". Key format errors are returned as they are.
  if (auto key = ParsePrivateKey(private_key_pem); !key) return Fail(key.error());
  auto decrypted = Decrypt(*encrypted, private_key_pem);
  if (!decrypted || *decrypted != kProbe) return Fail(kNotAPair);
  // The members change only after the checks pass, so a failed call keeps the old keys. Encoding
  // must precede the move that empties public_key_pem. There is no lock, so other threads must not
  // use the object meanwhile.
  public_key_base64_ = Base64Encode(public_key_pem);
  public_key_ = std::move(public_key_pem);
  private_key_ = std::move(private_key_pem);
  return {};
}

// The padding is random, so the same text gives a different result each time; a 2048-bit key
// yields 256 bytes, or 344 characters.
Result<std::string> KeyHolder::EncryptString(std::string_view text) const {
  auto encrypted = Encrypt(text, public_key_);
  if (!encrypted) return Fail(encrypted.error());
  return Base64Encode(*encrypted);
}

}  // namespace talvex::lib::rsa
