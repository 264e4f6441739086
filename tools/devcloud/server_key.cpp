#include "devcloud/server_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "infrastructure/base/c_ptr.h"

namespace talvex::tools::devcloud {

namespace {

namespace base = talvex::infrastructure::base;

using PkeyPtr = base::CPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = base::CPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BioPtr = base::CPtr<BIO, BIO_free>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

struct ServerKey::Impl {
  PkeyPtr key;
};

ServerKey::ServerKey() : impl_(std::make_unique<Impl>()) {
  impl_->key.reset(EVP_RSA_gen(2048));
  if (!impl_->key) throw std::runtime_error("devcloud: cannot make an RSA key pair");
  BioPtr pub(BIO_new(BIO_s_mem()));
  BioPtr priv(BIO_new(BIO_s_mem()));
  if (!pub || !priv || PEM_write_bio_PUBKEY(pub.get(), impl_->key.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(priv.get(), impl_->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("devcloud: cannot write the RSA key pair as PEM");
  }
  public_pem_ = BioText(pub.get());
  private_pem_ = BioText(priv.get());
}

ServerKey::~ServerKey() = default;

std::optional<std::string> ServerKey::Decrypt(std::string_view ciphertext) const {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return std::nullopt;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t out_len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in, ciphertext.size()) != 1) return std::nullopt;
  std::string out(out_len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in, ciphertext.size()) !=
      1) {
    return std::nullopt;
  }
  out.resize(out_len);
  return out;
}

std::optional<std::string> ServerKey::DecryptBase64(std::string_view text) const {
  auto bytes = Base64Decode(text);
  if (!bytes) return std::nullopt;
  return Decrypt(*bytes);
}

std::string ServerKey::Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (rest == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::optional<std::string> ServerKey::Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int s[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        s[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      s[k] = Sextet(c);
      if (s[k] < 0) return std::nullopt;
    }
    const unsigned v = (s[0] << 18) | (s[1] << 12) | (s[2] << 6) | s[3];
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

std::shared_ptr<ServerKey> InstallServerKey(DevCloud& cloud) {
  auto key = std::make_shared<ServerKey>();
  cloud.Route("GET", DevCloud::Exact("/api/key"), [key](const Request&) {
    return Reply::Success("\"" + ServerKey::Base64Encode(key->PublicKeyPem()) + "\"");
  });
  return key;
}

}  // namespace talvex::tools::devcloud
