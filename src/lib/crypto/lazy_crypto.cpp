/*
 * Defines libcrypto functions under their own names, each forwarding to the real one. A call goes
 * from its definition through Real to Function, which takes the shared handle from Library and
 * looks the name up; the pointer then stays in a static inside the definition, so later calls go
 * straight to it. OpenLibrary reports failure as a Result, whereas Library and Function end the
 * process, since the forwarded signatures cannot say that the library is missing. The state lives
 * in function-local statics, which C++ initializes once even when several threads make the first
 * call together.
 */
#include "lib/crypto/lazy_crypto.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace talvex::lib::crypto {
namespace {

// Must be called right after the failing dl call and once per failure: dlerror clears the error it
// returns, so a second call would give null and therefore "unknown error". The text is copied into
// a string because a later dl call may overwrite the loader's buffer.
std::string DlError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

// Never returning is part of the contract: Library and Function use their pointer right after the
// check, with no branch for the failed case.
[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  // _Exit need not flush stdio buffers, so the message is pushed out here in case stderr has been
  // given a buffer.
  std::fflush(stderr);
  // Unlike exit, _Exit runs no atexit handlers and no static destructors, so no cleanup code can
  // call into the library that has just failed to load.
  std::_Exit(127);
}

// The handle is never null, because a failed open ends the process inside the initializer. Threads
// arriving during the first call wait until the initializer has finished, so the library is opened
// once here.
void* Library() {
  static void* const lib = [] {
    // The name has no slash, so dlopen looks for it along the loader's usual search path rather
    // than in the current directory.
    auto opened = OpenLibrary(kCryptoLibrary);
    if (!opened) Die(opened.error().Text());
    return *opened;
  }();
  return lib;
}

// The real function for one of the definitions below, typed as OpenSSL declares it.
template <class Fn>
Fn Real(const char* name) {
  // dlsym returns an untyped pointer, and this cast is not checked against the library. The type
  // comes from the OpenSSL header through decltype in the macro, so it is right only while the
  // loaded library has the ABI of those headers, which is why kCryptoLibrary carries the ABI
  // number.
  return reinterpret_cast<Fn>(Function(name));
}

}  // namespace

infrastructure::base::Result<void*> OpenLibrary(const char* file) {
  // RTLD_NOW resolves the library's undefined functions during the open, so one that cannot be
  // bound fails here with a message and not in the middle of a later call. RTLD_LOCAL keeps its
  // symbols from resolving references in libraries loaded afterwards.
  void* lib = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return infrastructure::base::Fail("libcrypto cannot be loaded: " + DlError());
  // A file can load and still be some other library, so one known symbol is required. Closing it
  // again is possible only on this path, where no function pointer has been taken from it yet.
  if (::dlsym(lib, "OpenSSL_version_num") == nullptr) {
    ::dlclose(lib);
    return infrastructure::base::Fail(std::string("libcrypto cannot be loaded: ") + file + " lacks OpenSSL_version_num");
  }
  return lib;  // stays open: the functions bound from it are used up to the exit
}

// Does a fresh lookup on each call; the caching is left to the static in each forwarding
// definition. The name must be the exact exported symbol, which the macro ensures by making the
// string from the identifier it defines.
void* Function(const char* name) {
  // Searching through the handle covers the opened library and its dependencies, not the program
  // itself. A search of the global scope could find the forwarding definition of the same name,
  // which would then call itself.
  void* fn = ::dlsym(Library(), name);
  // For a missing EVP_md5 the process ends with "libcrypto cannot be loaded: libcrypto.so.3 lacks
  // EVP_md5".
  if (fn == nullptr) Die(std::string("libcrypto cannot be loaded: ") + kCryptoLibrary + " lacks " + name);
  return fn;
}

}  // namespace talvex::lib::crypto

// One definition per libcrypto function the project calls: the parameter list as OpenSSL declares
// it (the compiler rejects a mismatch), then the call's arguments. The real function is looked up
// once, on the first call.
#define TALVEX_LAZY_CRYPTO(ret, name, params, ...)                                                \
  extern "C" ret name params {                                                                    \
    static const auto real = ::talvex::lib::crypto::Real<decltype(&name)>(#name);                 \
    return real(__VA_ARGS__);                                                                     \
  }

// Digests, HMAC, Base64, random bytes.
TALVEX_LAZY_CRYPTO(const EVP_MD*, EVP_md5, (void))
TALVEX_LAZY_CRYPTO(const EVP_MD*, EVP_sha256, (void))
TALVEX_LAZY_CRYPTO(int, EVP_Digest,
                   (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                    ENGINE* impl),
                   data, count, md, size, type, impl)
TALVEX_LAZY_CRYPTO(EVP_MD_CTX*, EVP_MD_CTX_new, (void))
TALVEX_LAZY_CRYPTO(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), ctx)
TALVEX_LAZY_CRYPTO(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), ctx, type, impl)
TALVEX_LAZY_CRYPTO(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), ctx, d, cnt)
TALVEX_LAZY_CRYPTO(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), ctx, md, s)
TALVEX_LAZY_CRYPTO(int, EVP_DigestVerifyInit,
                   (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey), ctx, pctx,
                   type, e, pkey)
TALVEX_LAZY_CRYPTO(int, EVP_DigestVerify,
                   (EVP_MD_CTX * ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs,
                    size_t tbslen),
                   ctx, sigret, siglen, tbs, tbslen)
TALVEX_LAZY_CRYPTO(unsigned char*, HMAC,
                   (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len,
                    unsigned char* md, unsigned int* md_len),
                   evp_md, key, key_len, data, data_len, md, md_len)
TALVEX_LAZY_CRYPTO(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), t, f, n)
TALVEX_LAZY_CRYPTO(int, RAND_bytes, (unsigned char* buf, int num), buf, num)

// Keys and public-key encryption.
TALVEX_LAZY_CRYPTO(void, EVP_PKEY_free, (EVP_PKEY * pkey), pkey)
TALVEX_LAZY_CRYPTO(int, EVP_PKEY_get_base_id, (const EVP_PKEY* pkey), pkey)
TALVEX_LAZY_CRYPTO(int, EVP_PKEY_get_size, (const EVP_PKEY* pkey), pkey)
TALVEX_LAZY_CRYPTO(EVP_PKEY_CTX*, EVP_PKEY_CTX_new, (EVP_PKEY * pkey, ENGINE* e), pkey, e)
TALVEX_LAZY_CRYPTO(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * ctx), ctx)
TALVEX_LAZY_CRYPTO(int, EVP_PKEY_CTX_set_rsa_padding, (EVP_PKEY_CTX * ctx, int pad_mode), ctx, pad_mode)
TALVEX_LAZY_CRYPTO(int, EVP_PKEY_encrypt_init, (EVP_PKEY_CTX * ctx), ctx)
TALVEX_LAZY_CRYPTO(int, EVP_PKEY_encrypt,
                   (EVP_PKEY_CTX * ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen),
                   ctx, out, outlen, in, inlen)
TALVEX_LAZY_CRYPTO(int, EVP_PKEY_decrypt_init, (EVP_PKEY_CTX * ctx), ctx)
TALVEX_LAZY_CRYPTO(int, EVP_PKEY_decrypt,
                   (EVP_PKEY_CTX * ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen),
                   ctx, out, outlen, in, inlen)
TALVEX_LAZY_CRYPTO(EVP_PKEY*, d2i_PUBKEY, (EVP_PKEY * *a, const unsigned char** pp, long length), a, pp, length)
TALVEX_LAZY_CRYPTO(OSSL_DECODER_CTX*, OSSL_DECODER_CTX_new_for_pkey,
                   (EVP_PKEY * *pkey, const char* input_type, const char* input_struct, const char* keytype,
                    int selection, OSSL_LIB_CTX* libctx, const char* propquery),
                   pkey, input_type, input_struct, keytype, selection, libctx, propquery)
TALVEX_LAZY_CRYPTO(int, OSSL_DECODER_from_data,
                   (OSSL_DECODER_CTX * ctx, const unsigned char** pdata, size_t* pdata_len), ctx, pdata, pdata_len)
TALVEX_LAZY_CRYPTO(void, OSSL_DECODER_CTX_free, (OSSL_DECODER_CTX * ctx), ctx)

// PEM, memory BIOs, ASN.1.
TALVEX_LAZY_CRYPTO(BIO*, BIO_new_mem_buf, (const void* buf, int len), buf, len)
TALVEX_LAZY_CRYPTO(int, BIO_free, (BIO * a), a)
TALVEX_LAZY_CRYPTO(int, PEM_read_bio, (BIO * bp, char** name, char** header, unsigned char** data, long* len), bp,
                   name, header, data, len)
TALVEX_LAZY_CRYPTO(ASN1_SEQUENCE_ANY*, d2i_ASN1_SEQUENCE_ANY,
                   (ASN1_SEQUENCE_ANY * *a, const unsigned char** in, long len), a, in, len)
TALVEX_LAZY_CRYPTO(int, ASN1_TYPE_get, (const ASN1_TYPE* a), a)
TALVEX_LAZY_CRYPTO(void, ASN1_TYPE_free, (ASN1_TYPE * a), a)
TALVEX_LAZY_CRYPTO(int, OPENSSL_sk_num, (const OPENSSL_STACK* st), st)
TALVEX_LAZY_CRYPTO(void*, OPENSSL_sk_value, (const OPENSSL_STACK* st, int i), st, i)
TALVEX_LAZY_CRYPTO(void, OPENSSL_sk_pop_free, (OPENSSL_STACK * st, void (*func)(void*)), st, func)
TALVEX_LAZY_CRYPTO(void, CRYPTO_free, (void* ptr, const char* file, int line), ptr, file, line)

// Certificates.
TALVEX_LAZY_CRYPTO(X509*, d2i_X509, (X509 * *a, const unsigned char** in, long len), a, in, len)
TALVEX_LAZY_CRYPTO(void, X509_free, (X509 * a), a)
TALVEX_LAZY_CRYPTO(long, X509_get_version, (const X509* x), x)
TALVEX_LAZY_CRYPTO(EVP_PKEY*, X509_get0_pubkey, (const X509* x), x)
TALVEX_LAZY_CRYPTO(int, X509_verify, (X509 * a, EVP_PKEY* r), a, r)
TALVEX_LAZY_CRYPTO(int, X509_get_signature_nid, (const X509* x), x)
TALVEX_LAZY_CRYPTO(int, X509_get_signature_info,
                   (X509 * x, int* mdnid, int* pknid, int* secbits, uint32_t* flags), x, mdnid, pknid, secbits, flags)
TALVEX_LAZY_CRYPTO(uint32_t, X509_get_extension_flags, (X509 * x), x)
TALVEX_LAZY_CRYPTO(uint32_t, X509_get_key_usage, (X509 * x), x)
TALVEX_LAZY_CRYPTO(const char*, OBJ_nid2ln, (int n), n)

// Error queue.
TALVEX_LAZY_CRYPTO(unsigned long, ERR_get_error, (void))
TALVEX_LAZY_CRYPTO(void, ERR_clear_error, (void))
TALVEX_LAZY_CRYPTO(const char*, ERR_reason_error_string, (unsigned long e), e)
TALVEX_LAZY_CRYPTO(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), e, buf, len)
