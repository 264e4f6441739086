/*
 * Makes an RSA key pair in memory, publishes its public half and decrypts what clients encrypt
 * with it. The constructor creates the key and writes both PEM texts once, so the getters just
 * return stored strings. DecryptBase64 decodes the text and hands the bytes to Decrypt.
 * InstallServerKey shares one key object between the route and its caller, so the published key
 * and the decrypting one belong together.
 */
#include "devcloud/server_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <utility>

#include "infrastructure/base/c_ptr.h"
#include "lib/rsa/rsa.h"

namespace talvex::tools::devcloud {

namespace {

namespace base = talvex::infrastructure::base;

using PkeyPtr = base::CPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = base::CPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BioPtr = base::CPtr<BIO, BIO_free>;

// The data pointer refers to the BIO's own buffer, so the text is copied out before the BIO is
// freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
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
  // The null checks come first so that neither writer gets a null BIO. The null cipher and
  // password arguments leave the private key PEM unencrypted.
  if (!pub || !priv || PEM_write_bio_PUBKEY(pub.get(), impl_->key.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(priv.get(), impl_->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("devcloud: cannot write the RSA key pair as PEM");
  }
  public_pem_ = BioText(pub.get());
  private_pem_ = BioText(priv.get());
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
ServerKey::~ServerKey() = default;

std::optional<std::string> ServerKey::Decrypt(std::string_view ciphertext) const {
  // Each call makes its own context, so no decryption state is carried from one call to the next.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return std::nullopt;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t out_len = 0;
  // The call without an output buffer only reports the largest possible size, 256 bytes for this
  // 2048-bit key. The second call sets the real length, for example 86, and the resize cuts the
  // string to it.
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

std::string ServerKey::Base64Encode(std::string_view bytes) { return lib::rsa::Base64Encode(bytes); }

std::optional<std::string> ServerKey::Base64Decode(std::string_view text) {
  // Strict: no line breaks (the shared decoder skips them).
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  auto bytes = lib::rsa::Base64Decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::shared_ptr<ServerKey> InstallServerKey(DevCloud& cloud) {
  auto key = std::make_shared<ServerKey>();
  cloud.Route("GET", DevCloud::Exact("/api/key"), [key](const Request&) {
    // Success receives JSON text, so the quotes make the data a JSON string; base64 has no
    // character that would need escaping there.
    return Reply::Success("\"" + ServerKey::Base64Encode(key->PublicKeyPem()) + "\"");
  });
  return key;
}

}  // namespace talvex::tools::devcloud
