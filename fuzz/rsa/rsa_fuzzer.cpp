// libFuzzer entry for the readers of lib/rsa: the first PEM block, public keys (encryption),
// PKCS#1 private keys (decryption), the key-pair check and base64. An input holds a public key, a
// blank line and a private key (either may be anything). The same entry is linked into a normal
// test binary that replays the seed corpus (tests/lib/rsa).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/rsa/rsa.h"

namespace rsa = talvex::lib::rsa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t blank = text.find("\n\n");
  const std::string_view public_part = text.substr(0, blank);
  const std::string_view private_part = blank == std::string_view::npos ? text : text.substr(blank + 2);

  (void)rsa::FirstPEMBlock(text);
  (void)rsa::Base64Decode(text);
  const auto round_trip = rsa::Base64Decode(rsa::Base64Encode(text));
  if (!round_trip || *round_trip != text) std::abort();

  if (auto sealed = rsa::Encrypt("123456", public_part)) {
    (void)rsa::Decrypt(*sealed, private_part);
  } else {
    (void)rsa::Decrypt(std::string(256, '\x5a'), private_part);
  }
  rsa::KeyHolder holder;
  if (holder.InitWithKey(std::string(public_part), std::string(private_part))) {
    if (!holder.EncryptString("secret")) std::abort();
  }
  return 0;
}
