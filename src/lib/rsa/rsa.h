#pragma once
// PEM-keyed RSA encryption (PKCS#1 v1.5, fresh random padding each time) and the key-pair check.
// Messages and ciphertexts are byte strings held in std::string.
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::lib::rsa {

namespace base = talvex::infrastructure::base;

// Encrypts message with the public key of the first PEM block of public_key_pem (a
// SubjectPublicKeyInfo holding an RSA key). Errors: no PEM block "公钥格式错误,不是pem格式"; not an
// RSA public key "公钥解析失败"; a message too long for the key.
base::Result<std::string> Encrypt(std::string_view message, std::string_view public_key_pem);

// Decrypts ciphertext with the private key of the first PEM block of private_key_pem (PKCS#1
// RSAPrivateKey). Errors: no PEM block "公钥格式错误,不是pem格式"; not a PKCS#1 RSA private key
// "私钥解析失败"; a ciphertext that does not decrypt.
base::Result<std::string> Decrypt(std::string_view ciphertext, std::string_view private_key_pem);

// The DER bytes of the first PEM block of text, whatever its type; nullopt when there is none.
std::optional<std::string> FirstPEMBlock(std::string_view text);

// Standard base64 with padding, no line breaks.
std::string Base64Encode(std::string_view bytes);
base::Result<std::string> Base64Decode(std::string_view text);

// The key holder used for encryption: public key (PEM), private key (PEM, may be empty) and the
// public key's PEM text in standard base64.
class KeyHolder {
 public:
  KeyHolder() = default;
  // A holder that only encrypts (no private key).
  explicit KeyHolder(std::string public_key_pem);

  // Takes both keys after checking that they are one pair: "123456" encrypted with the public
  // key must decrypt to itself with the private key, else "不是有效的rsa公私钥对". Key errors of
  // Encrypt/Decrypt are returned as they are. On any error the holder is left unchanged.
  base::Status InitWithKey(std::string public_key_pem, std::string private_key_pem);

  // Encrypt of text with the stored public key, in standard base64.
  base::Result<std::string> EncryptString(std::string_view text) const;

  const std::string& PublicKey() const { return public_key_; }
  const std::string& PrivateKey() const { return private_key_; }
  const std::string& PublicKeyBase64() const { return public_key_base64_; }

 private:
  std::string public_key_;
  std::string private_key_;
  std::string public_key_base64_;
};

}  // namespace talvex::lib::rsa
