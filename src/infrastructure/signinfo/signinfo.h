#pragma once
// Developer-mode grants: the signed byte stream the vendor's server hands out for one machine.
//
// A grant is one `SignInfo` value in a self-describing binary stream (type definitions, then one
// value). Its `Body` holds an X.509 certificate (DER) and an RSA PKCS#1 v1.5 signature; the
// header's subjects "certificate" and "signature" name the two ranges of the body.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::signinfo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One named range body[offset, offset + size) of the grant's body. The range is what the sender
// claims; Range() checks it against the body.
struct HeaderSubject {
  std::string name;
  std::int64_t offset = 0;
  std::int64_t size = 0;
};

struct HeaderSubjectList {
  std::vector<HeaderSubject> items;

  // The first subject of that name, or nullptr.
  const HeaderSubject* Get(std::string_view name) const;
  bool empty() const { return items.empty(); }
};

struct Header {
  HeaderSubjectList subjects;
};

struct SignInfo {
  std::optional<Header> header;  // absent when the sender sent none
  Bytes body;

  // The bytes a subject names, or an error when the range does not lie within the body.
  base::Result<ByteView> Range(const HeaderSubject& subject) const;
};

// Decodes a grant stream. Every malformed stream is refused with an error; nothing is read out of
// bounds and no length field is trusted before it has been checked against the bytes left.
base::Result<SignInfo> DecodeSignInfo(ByteView stream);

// The DER bytes of the first PEM block of text, whatever its type; nullopt when there is none.
std::optional<Bytes> FirstPEMBlock(std::string_view text);

// Where the vendor's trusted certificates are installed (below the system root prefix).
std::filesystem::path DefaultCertificateDir();

// The DER contents of the first PEM block of every entry of dir that is not a directory and whose
// name ends in "crt", in file-name order. Unreadable files and files without a PEM block are
// skipped (with a note on standard output); only a directory that cannot be listed is an error.
base::Result<std::vector<Bytes>> LoadTalvexCertificates(const std::filesystem::path& dir);

// Checks a grant against trusted certificates (DER) and the data it must sign:
//  - the grant's certificate must use SHA-256 with RSA and carry an RSA key;
//  - the grant's signature must be an RSA PKCS#1 v1.5 signature over SHA-256(data) by that key;
//  - one of the trusted certificates must have issued the grant's certificate (RFC 5280 issuer
//    rules: a version 3 issuer is a CA by its basic constraints, its key usage, if present, allows
//    certificate signing, the issuer's key verifies the certificate's signature, which must not be
//    based on SHA-1 or an older digest).
// Validity dates, names, key identifiers, revocation and longer chains are not examined.
base::Status VerifySignInfo(const std::vector<Bytes>& certificates, ByteView grant, ByteView data);

// Verifies a grant for this machine: the trusted certificates of cert_dir, and the hardware ID
// written twice as the signed data.
base::Status VerifySignature(ByteView grant, std::string_view hardware_id,
                             const std::filesystem::path& cert_dir = DefaultCertificateDir());

}  // namespace talvex::infrastructure::signinfo
