#include "devcloud/unlock.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

// The grant stream writer (shared with the grant decoder's tests).
#include "devcloud/grant_writer.h"

namespace talvex::tools::devcloud {
namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509, X509_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("devcloud unlock: ") + what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_RSA_gen(2048));
  Check(key != nullptr, "RSA key generation");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key with subject cn, issued by (issuer, issuer_key), or self-signed.
CertPtr MakeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  CertPtr cert(X509_new());
  Check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("devcloud"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "certificate signature");
  return cert;
}

std::vector<uint8_t> Der(X509* cert) {
  unsigned char* out = nullptr;
  int len = i2d_X509(cert, &out);
  Check(len > 0, "certificate encoding");
  std::vector<uint8_t> der(out, out + len);
  OPENSSL_free(out);
  return der;
}

std::vector<uint8_t> SignSha256(EVP_PKEY* key, const std::string& data) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Check(ctx != nullptr && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1, "sign init");
  size_t len = 0;
  Check(EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1,
        "sign");
  std::vector<uint8_t> sig(len);
  Check(EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1,
        "sign");
  sig.resize(len);
  return sig;
}

}  // namespace

struct Unlock::Keys {
  KeyPtr ca_key;
  CertPtr ca_cert;
  KeyPtr grant_key;
  std::vector<uint8_t> grant_cert_der;
  std::string ca_pem;
};

Unlock::Unlock(std::shared_ptr<AccountServer> server) : server_(std::move(server)) {}
Unlock::~Unlock() = default;

std::shared_ptr<Unlock> Unlock::Install(DevCloud& cloud, std::shared_ptr<AccountServer> server) {
  auto self = std::make_shared<Unlock>(std::move(server));
  // Below any base path the open API address may have.
  cloud.Route("POST", "(?:/.*)?/unlock/v1", [self](const Request& req) { return self->Handle(req); });
  cloud.Route("GET", DevCloud::Exact("/devcloud/unlock/ca"), [self](const Request&) {
    Reply r = Reply::Status(200, self->CACertificatePem());
    r.content_type = "application/x-pem-file";
    return r;
  });
  return self;
}

Unlock::Keys& Unlock::keys() {
  if (keys_) return *keys_;
  auto k = std::make_unique<Keys>();
  k->ca_key = NewKey();
  k->ca_cert = MakeCert(k->ca_key.get(), "devcloud test CA", 1, nullptr, nullptr, true);
  k->grant_key = NewKey();
  CertPtr grant = MakeCert(k->grant_key.get(), "devcloud developer-mode grants", 2, k->ca_cert.get(),
                           k->ca_key.get(), false);
  k->grant_cert_der = Der(grant.get());
  BIO* bio = BIO_new(BIO_s_mem());
  Check(bio != nullptr && PEM_write_bio_X509(bio, k->ca_cert.get()) == 1, "CA PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  k->ca_pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  keys_ = std::move(k);
  return *keys_;
}

std::string Unlock::CACertificatePem() {
  std::lock_guard lock(mu_);
  return keys().ca_pem;
}

std::vector<uint8_t> Unlock::Grant(const std::string& hardware_id) {
  std::lock_guard lock(mu_);
  Keys& k = keys();
  const std::vector<uint8_t> signature = SignSha256(k.grant_key.get(), hardware_id + hardware_id);
  std::vector<uint8_t> body = k.grant_cert_der;
  body.insert(body.end(), signature.begin(), signature.end());
  const auto cert_size = static_cast<int64_t>(k.grant_cert_der.size());
  return grant::Grant({{"certificate", 0, cert_size},
                             {"signature", cert_size, static_cast<int64_t>(signature.size())}},
                            body);
}

void Unlock::AllowToken(const std::string& token) {
  std::lock_guard lock(mu_);
  allowed_.insert(token);
}

std::vector<std::string> Unlock::Granted() const {
  std::lock_guard lock(mu_);
  return granted_;
}

Reply Unlock::Handle(const Request& req) {
  const std::string token = req.Header("Access-Token");
  bool known = false;
  {
    std::lock_guard lock(mu_);
    known = !token.empty() && allowed_.count(token) > 0;
  }
  if (!known && server_ && !token.empty()) {
    for (const auto& [cloud_token, access] : server_->AccessTokens()) known = known || access == token;
  }
  if (!known) return Reply::Status(403, "denied");
  const nlohmann::json hw = nlohmann::json::parse(req.body, nullptr, false);
  if (!hw.is_object() || !hw.contains("id") || !hw["id"].is_string() || hw["id"].get<std::string>().empty()) {
    return Reply::Status(400, "want the hardware record with its \"id\"");
  }
  const std::string id = hw["id"].get<std::string>();
  std::vector<uint8_t> grant = Grant(id);
  {
    std::lock_guard lock(mu_);
    granted_.push_back(id);
  }
  Reply r = Reply::Status(200, std::string(grant.begin(), grant.end()));
  r.content_type = "application/octet-stream";
  return r;
}

}  // namespace talvex::tools::devcloud
