#pragma once
// The account server's RSA key pair: made fresh when devcloud starts, its public half served at
// GET "/api/key" the way the account server does (envelope data = a JSON string holding the PEM
// text of the SubjectPublicKeyInfo in standard base64). Services that receive encrypted fields
// decrypt them with the private half.
//
//   auto key = InstallServerKey(cloud);
//   std::optional<std::string> plain = key->DecryptBase64(body["MachineID"]);
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devcloud/devcloud.h"

namespace talvex::tools::devcloud {

class ServerKey {
 public:
  // A new 2048-bit key pair. Throws std::runtime_error when the key cannot be made.
  ServerKey();
  ~ServerKey();
  ServerKey(const ServerKey&) = delete;
  ServerKey& operator=(const ServerKey&) = delete;

  const std::string& PublicKeyPem() const { return public_pem_; }    // "PUBLIC KEY"
  const std::string& PrivateKeyPem() const { return private_pem_; }  // "RSA PRIVATE KEY"

  // RSA PKCS#1 v1.5 decryption of raw ciphertext; nullopt when it does not decrypt.
  std::optional<std::string> Decrypt(std::string_view ciphertext) const;
  // The same for a ciphertext written in standard base64 (with padding); nullopt when the text is
  // not such base64 or the bytes do not decrypt.
  std::optional<std::string> DecryptBase64(std::string_view text) const;

  // Standard base64 with padding, and its strict reading.
  static std::string Base64Encode(std::string_view bytes);
  static std::optional<std::string> Base64Decode(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string public_pem_;
  std::string private_pem_;
};

// Makes a key pair and serves GET "/api/key" with it.
std::shared_ptr<ServerKey> InstallServerKey(DevCloud& cloud);

}  // namespace talvex::tools::devcloud
