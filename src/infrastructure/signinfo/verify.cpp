// Grant verification with OpenSSL: the grant's certificate, its signature over the data, and the
// trusted issuer.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "infrastructure/base/c_ptr.h"
#include "infrastructure/base/file.h"
#include "infrastructure/base/sysroot.h"
#include "infrastructure/log/log.h"
#include "infrastructure/signinfo/signinfo.h"

#include "lib/rsa/rsa.h"

namespace talvex::infrastructure::signinfo {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

using X509Ptr = base::CPtr<X509, X509_free>;
using MdCtxPtr = base::CPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// The reason of the first error queued by OpenSSL in this thread; empties the queue.
std::string TakeOpenSSLError(std::string_view fallback) {
  // ERR_get_error takes the oldest entry, the one closest to the root cause. Clearing the rest
  // keeps them from being reported by a later, unrelated failure.
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return std::string(fallback);
  // OpenSSL returns null for a code that has no registered text, so the fallback covers that case
  // as well as an empty queue.
  const char* reason = ERR_reason_error_string(first);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// Parses one DER certificate; the whole range must be the certificate.
Result<X509Ptr> ParseCertificate(ByteView der) {
  // Entries left by earlier calls would otherwise be reported as the reason for this parse.
  ERR_clear_error();
  // d2i_X509 takes its length as a signed long, so the size is bounded before the cast below.
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return Fail("x509: empty or oversized certificate");
  const unsigned char* p = der.data();
  // d2i_X509 moves p past the bytes it consumed, so it gets a copy of the start pointer, and
  // der.data() remains for the comparison below.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail("x509: malformed certificate: " + TakeOpenSSLError("parse error"));
  // If the range has 900 bytes and the certificate ends after 880, p stops 20 bytes short of the
  // end and the range is refused.
  if (p != der.data() + der.size()) return Fail("x509: trailing data after certificate");
  return cert;
}

// Digests too weak to trust a certificate signature made with them: SHA-1 and the older ones.
bool IsRefusedDigest(int md_nid) {
  return md_nid == NID_sha1 || md_nid == NID_md5 || md_nid == NID_md5_sha1 || md_nid == NID_md4 || md_nid == NID_md2;
}

// Whether issuer issued cert, by the rules for an issuing certificate: a version 3 issuer is a CA
// by its basic constraints, its key usage (when it has one) allows certificate signing, and its
// key verifies the signature over the certificate's signed part, which must not be based on SHA-1.
// Names and key identifiers are not compared.
Status CheckSignatureFrom(X509* cert, X509* issuer) {
  const uint32_t flags = X509_get_extension_flags(issuer);  // also caches the extensions
  if ((flags & EXFLAG_INVALID) != 0) return Fail("x509: issuer certificate has invalid extensions");
  const bool has_basic_constraints = (flags & EXFLAG_BCONS) != 0;
  const bool is_ca = (flags & EXFLAG_CA) != 0;
  // A version 1 issuer has no extensions and passes here. A version 3 issuer without basic
  // constraints fails the first half, and an issuer of any version whose constraints say it is not
  // a CA fails the second.
  if ((X509_get_version(issuer) == X509_VERSION_3 && !has_basic_constraints) || (has_basic_constraints && !is_ca)) {
    return Fail("x509: issuer certificate is not a CA");
  }
  // For a certificate without the key usage extension OpenSSL returns all bits set, so this test
  // refuses only an extension that is present and lacks the signing bit.
  if ((X509_get_key_usage(issuer) & KU_KEY_CERT_SIGN) == 0) {
    return Fail("x509: issuer key usage does not allow certificate signing");
  }
  int md_nid = NID_undef;
  // The algorithm is read from cert, not from issuer, because the signature being judged is the
  // one the issuer placed on cert. A zero return means OpenSSL has no valid information about that
  // algorithm.
  if (X509_get_signature_info(cert, &md_nid, nullptr, nullptr, nullptr) == 0 || IsRefusedDigest(md_nid)) {
    const char* name = OBJ_nid2ln(X509_get_signature_nid(cert));
    return Fail(fmt::format("x509: cannot verify signature: insecure or unsupported algorithm {}",
                            name != nullptr ? name : "unknown"));
  }
  // The get0 form lends the key: it belongs to issuer and must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (key == nullptr) return Fail("x509: issuer certificate has no usable public key");
  ERR_clear_error();
  // X509_verify gives 1 for a match, 0 for a mismatch and a negative value for an error, hence the
  // comparison with 1 instead of a truth test.
  if (X509_verify(cert, key) != 1) {
    ERR_clear_error();
    return Fail("x509: certificate signature does not verify with the issuer's key");
  }
  return {};
}

// RSA PKCS#1 v1.5 over SHA-256 of data.
Status VerifyRSASignature(EVP_PKEY* key, ByteView signature, ByteView data) {
  ERR_clear_error();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // No padding is set, so an RSA key uses OpenSSL's default for signatures, PKCS#1 v1.5. The
  // caller must have checked that the key is RSA.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return Fail("rsa: cannot set up verification: " + TakeOpenSSLError("internal error"));
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) != 1) {
    ERR_clear_error();
    return Fail("rsa: verification error");
  }
  return {};
}

}  // namespace

std::optional<Bytes> FirstPEMBlock(std::string_view text) {
  auto der = lib::rsa::FirstPEMBlock(text);
  if (!der) return std::nullopt;
  return Bytes(der->begin(), der->end());
}

std::filesystem::path DefaultCertificateDir() { return base::SysPath("/usr/share/ca-certificates/talvex/certs"); }

Result<std::vector<Bytes>> LoadTalvexCertificates(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // With an error code, the iterator reports failure through ec instead of throwing. A directory
  // that cannot be opened skips the loop, a failed increment ends it, and both reach the single
  // check below.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) return Fail(fmt::format("open {}: {}", dir.string(), ec.message()));
  // Directory iteration has no defined order. Sorting makes the order in which issuers are tried,
  // and so the error reported last, repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });

  std::vector<Bytes> certificates;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    // The suffix is compared without a dot and with case: "ca.crt" and "cacrt" match, "ca.CRT"
    // does not. If the type cannot be determined, is_directory gives false and the entry goes on
    // to the read.
    if (entry.is_directory(type_ec) || !name.ends_with("crt")) continue;
    auto content = base::ReadFile(entry.path());
    if (!content) {
      fmt::print("Failed to load certificate file: {} {}\n", name, content.error().Text());
      continue;
    }
    auto der = FirstPEMBlock(*content);
    if (!der) {
      fmt::print("Failed to decode certificate file by pem\n");
      continue;
    }
    certificates.push_back(std::move(*der));
  }
  std::fflush(stdout);
  // The list may be empty and still count as success; VerifySignInfo refuses an empty list.
  return certificates;
}

// Two proofs are combined. The signature shows that the key in the grant's certificate signed the
// data, and the issuer loop ties that certificate to an installed one. Neither is enough alone,
// since anybody can make a certificate and sign with its key.
Status VerifySignInfo(const std::vector<Bytes>& certificates, ByteView grant, ByteView data) {
  if (grant.empty() || data.empty() || certificates.empty()) return Fail("invalid arguments");

  auto info = DecodeSignInfo(grant);
  if (!info) return Fail(info.error());
  if (!info->header || info->header->subjects.empty()) return Fail("invalid header");
  const HeaderSubject* cert_subject = info->header->subjects.Get("certificate");
  if (cert_subject == nullptr) return Fail("no certificate found");
  const HeaderSubject* sig_subject = info->header->subjects.Get("signature");
  if (sig_subject == nullptr) return Fail("no signature found");
  auto cert_der = info->Range(*cert_subject);
  if (!cert_der) return Fail(cert_der.error());
  // Both ranges are views into the decoded body, so info has to stay alive until the signature has
  // been checked.
  auto signature = info->Range(*sig_subject);
  if (!signature) return Fail(signature.error());

  auto cert = ParseCertificate(*cert_der);
  if (!cert) {
    TLOG_DEBUG("x509 parse error {}", cert.error().Text());
    return Fail(cert.error());
  }
  // This is the algorithm the issuer used to sign the certificate. The digest for the grant's own
  // signature is fixed separately in VerifyRSASignature.
  if (X509_get_signature_nid(cert->get()) != NID_sha256WithRSAEncryption) return Fail("unsupported crypto algorithm");
  EVP_PKEY* key = X509_get0_pubkey(cert->get());
  ERR_clear_error();
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Fail("no public key found");
  if (auto ok = VerifyRSASignature(key, *signature, data); !ok) {
    TLOG_DEBUG("verify signature error {}", ok.error().Text());
    return ok;
  }

  std::optional<Error> last_error;
  // One matching issuer is enough. A malformed or unsuitable certificate only records its reason
  // and the loop goes on, so with three failing candidates the caller sees the third one's error.
  for (const auto& der : certificates) {
    auto issuer = ParseCertificate(der);
    if (!issuer) {
      TLOG_DEBUG("parse certList error {}", issuer.error().Text());
      last_error = issuer.error();
      continue;
    }
    auto ok = CheckSignatureFrom(cert->get(), issuer->get());
    ERR_clear_error();
    if (ok) return {};
    TLOG_DEBUG("check signature error {}", ok.error().Text());
    last_error = ok.error();
  }
  return Fail(last_error.value_or(Error("no trusted certificate issued the grant")));
}

Status VerifySignature(ByteView grant, std::string_view hardware_id, const std::filesystem::path& cert_dir) {
  if (grant.empty()) {
    TLOG_WARN("verify signature failed because signature is empty");
    return Fail("signature empty");
  }
  auto certificates = LoadTalvexCertificates(cert_dir);
  if (!certificates) {
    TLOG_ERROR("Failed to load certificates:{}", certificates.error().Text());
    return Fail(certificates.error());
  }
  std::string data;
  data.reserve(hardware_id.size() * 2);
  // For the ID "AB12" the signed data is the eight bytes "AB12AB12". An empty ID gives empty data,
  // which VerifySignInfo refuses as invalid arguments.
  data.append(hardware_id).append(hardware_id);
  if (auto ok = VerifySignInfo(*certificates, grant, AsBytes(data)); !ok) {
    TLOG_ERROR("Failed to verify signature error is: {}", ok.error().Text());
    return ok;
  }
  return {};
}

}  // namespace talvex::infrastructure::signinfo
