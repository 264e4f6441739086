/*
 * Checks grant signatures on two levels: VerifySignature with a hardware ID and a certificate
 * directory, and VerifySignInfo with certificates, grant bytes and signed data passed straight in.
 * A table of fixture grants runs through the first, with CertDir building the directory, Outcome
 * holding the wanted result and ExpectOutcome comparing the two. The later tests take a good
 * fixture apart with DecodeSignInfo and rebuild it with altered ranges or bytes, or make new
 * certificates with openssl. Error texts are compared word for word in many places, so rewording a
 * message in the verifier breaks tests here.
 */
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/base/file.h"
#include "infrastructure/signinfo/signinfo.h"
#include "devcloud/grant_writer.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace signinfo = talvex::infrastructure::signinfo;
namespace grant = talvex::tools::devcloud::grant;
namespace fs = std::filesystem;
using grant::Bytes;

namespace {

// The tests that call VerifySignInfo themselves pass this ID written twice as the signed data,
// while VerifySignature is given it once.
const std::string kH1 = "dedcf0b5967f6cf3440022fdc31d3a54d703ffda7b4355c94f8d58a7a55b0ca9";
const std::string kH2 = "72aa4808699abde67d504f246db7d1663f3ee878daf52d50d53d7186cd9858ac";

fs::path FixturePath(const std::string& name) {
  return fs::path(TALVEX_SOURCE_DIR) / "tests/infrastructure/signinfo/fixtures" / name;
}

// A missing fixture is reported with EXPECT, because gtest's ASSERT macros can't be used in a
// function that returns a value. The caller then goes on with empty text, so look for this failure
// first when several are printed.
std::string FixtureText(const std::string& name) {
  auto text = talvex::infrastructure::base::ReadFile(FixturePath(name));
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

Bytes Fixture(const std::string& name) {
  std::string text = FixtureText(name);
  return Bytes(text.begin(), text.end());
}

// Which trusted certificates are installed.
enum class Trust { Vendor, Both, None, Untrusted };

// A certificate directory holding the given set (plus files the loader must ignore).
class CertDir {
 public:
  // Trust::None writes nothing and leaves the directory empty. With Trust::Both,
  // "untrusted-ca.crt" sorts before "vendor-ca.crt", so the vendor certificate comes last in name
  // order.
  explicit CertDir(Trust trust) {
    if (trust == Trust::Vendor || trust == Trust::Both) dir_.Write("vendor-ca.crt", FixtureText("vendor-ca.crt"));
    if (trust == Trust::Untrusted || trust == Trust::Both) {
      dir_.Write("untrusted-ca.crt", FixtureText("untrusted-ca.crt"));
    }
  }
  const fs::path& path() const { return dir_.path(); }
  // Gives tests write access, so that they can put further files beside the certificates.
  talvex::test::TempDir& dir() { return dir_; }

 private:
  // Keep the CertDir in scope for as long as the reference from path() is in use.
  talvex::test::TempDir dir_;
};

// Expected outcome: success, an exact error text, or an error starting with a prefix.
struct Outcome {
  enum Kind { Ok, Exact, Prefix } kind;
  // The whole message for Exact, its first characters for Prefix, and not read for Ok.
  std::string text;
};
Outcome Valid() { return {Outcome::Ok, ""}; }
Outcome Error(std::string text) { return {Outcome::Exact, std::move(text)}; }
Outcome ErrorStarting(std::string prefix) { return {Outcome::Prefix, std::move(prefix)}; }

// The ASSERT lines leave only this helper, not the test that called it, so a caller goes on to its
// next check after a mismatch. They also keep error() from being read on a success. In the Ok case
// the message with error() is built only when the expectation fails.
void ExpectOutcome(const talvex::infrastructure::base::Status& got, const Outcome& want, const std::string& where) {
  switch (want.kind) {
    case Outcome::Ok:
      EXPECT_TRUE(got) << where << ": " << got.error().Text();
      break;
    case Outcome::Exact:
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error().Text(), want.text) << where;
      break;
    case Outcome::Prefix:
      ASSERT_FALSE(got) << where;
      // rfind with start position 0 can match only at the front, so this is a "starts with" test:
      // "x509: abc" gives 0 for the prefix "x509: ", and a text without that beginning gives npos.
      EXPECT_EQ(got.error().Text().rfind(want.text, 0), 0u) << where << ": " << got.error().Text();
      break;
  }
}

// One grant with one set of installed certificates, and the result wanted for each of the two
// hardware IDs.
struct GrantCase {
  const char* grant;
  Trust trust;
  Outcome for_h1;
  Outcome for_h2;
};

// Used both in failure messages and in the generated test names, so two Trust values must not
// share a text.
const char* TrustName(Trust t) {
  switch (t) {
    case Trust::Vendor:
      return "vendor";
    case Trust::Both:
      return "untrusted+vendor";
    case Trust::None:
      return "none";
    case Trust::Untrusted:
      return "untrusted";
  }
  // Reached only by a value outside the enum; the switch has no default, which lets compilers warn
  // when a new enumerator is not handled.
  return "?";
}

// The fixture table: every grant against both hardware IDs.
std::vector<GrantCase> GrantCases() {
  // The result when the grant was signed for the other machine. Rows that also lack the right
  // issuer still expect this error for the wrong machine: "valid-h1.grant" with only the untrusted
  // CA gives an x509 error for H1 but the rsa error for H2. The signature over the data is
  // therefore checked before the issuer.
  const Outcome kRSA = Error("rsa: verification error");
  // Only the "x509: " prefix is fixed here; the exact issuer messages are pinned by the
  // VerifySignInfo tests.
  const Outcome kIssuer = ErrorStarting("x509: ");
  // Rows that want the same error for both IDs fail on something that does not depend on the
  // machine, such as an empty certificate directory, a missing subject or a grant that can't be
  // decoded.
  return {
      {"valid-h1.grant", Trust::Vendor, Valid(), kRSA},
      {"valid-h1.grant", Trust::Both, Valid(), kRSA},
      {"valid-h1.grant", Trust::Untrusted, kIssuer, kRSA},
      {"valid-h1.grant", Trust::None, Error("invalid arguments"), Error("invalid arguments")},
      {"valid-h2.grant", Trust::Vendor, kRSA, Valid()},
      {"valid-h2.grant", Trust::Both, kRSA, Valid()},
      {"untrusted-issuer.grant", Trust::Vendor, kIssuer, kRSA},
      {"untrusted-issuer.grant", Trust::Both, Valid(), kRSA},
      {"untrusted-issuer.grant", Trust::Untrusted, Valid(), kRSA},
      {"sha1-certificate.grant", Trust::Vendor, Error("unsupported crypto algorithm"),
       Error("unsupported crypto algorithm")},
      {"no-signature-subject.grant", Trust::Vendor, Error("no signature found"), Error("no signature found")},
      {"range-past-body.grant", Trust::Vendor, ErrorStarting("invalid grant: subject \"signature\""),
       ErrorStarting("invalid grant: subject \"signature\"")},
      {"truncated.grant", Trust::Vendor, ErrorStarting("grant: "), ErrorStarting("grant: ")},
      {"empty.grant", Trust::Vendor, Error("signature empty"), Error("signature empty")},
  };
}

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as
// GrantCase. Without it, a failing parameter would be printed as raw bytes.
void PrintTo(const GrantCase& c, std::ostream* os) { *os << c.grant << " with " << TrustName(c.trust); }

class FixtureGrants : public ::testing::TestWithParam<GrantCase> {};

}  // namespace

// Both IDs are checked against the same grant bytes and the same directory, so a difference
// between the two results can come only from the ID.
TEST_P(FixtureGrants, VerifySignatureGivesTheExpectedOutcomeForBothMachines) {
  const auto& c = GetParam();
  CertDir certs(c.trust);
  const Bytes g = Fixture(c.grant);
  const std::string where = std::string(c.grant) + " with " + TrustName(c.trust);
  ExpectOutcome(signinfo::VerifySignature(g, kH1, certs.path()), c.for_h1, where + " for H1");
  ExpectOutcome(signinfo::VerifySignature(g, kH2, certs.path()), c.for_h2, where + " for H2");
}

// The last argument builds each test's name. gtest wants these names unique and made of letters,
// digits and underscores, so the trust set is added to tell apart rows that share a grant:
// "valid-h1.grant" with both CAs becomes "valid_h1_grant_untrusted_vendor". A new row must not
// repeat a grant and trust pair.
INSTANTIATE_TEST_SUITE_P(Table, FixtureGrants, ::testing::ValuesIn(GrantCases()),
                         [](const ::testing::TestParamInfo<GrantCase>& info) {
                           std::string name = std::string(info.param.grant) + "_" + TrustName(info.param.trust);
                           for (auto& ch : name) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char may hold.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The call with all arguments filled must succeed first. After that, each refusal can be blamed on
// the one argument that was emptied: the grant, the data or the certificate list.
TEST(VerifySignInfo, RefusesEmptyArguments) {
  const Bytes g = Fixture("valid-h1.grant");
  const std::vector<Bytes> certs = {*signinfo::FirstPEMBlock(FixtureText("vendor-ca.crt"))};
  const std::string data = kH1 + kH1;
  EXPECT_TRUE(signinfo::VerifySignInfo(certs, g, signinfo::AsBytes(data)));
  for (auto got : {signinfo::VerifySignInfo(certs, {}, signinfo::AsBytes(data)),
                   signinfo::VerifySignInfo(certs, g, {}), signinfo::VerifySignInfo({}, g, signinfo::AsBytes(data))}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "invalid arguments");
  }
}

// Each case pairs the untouched body of a good grant with a different header. The body is 1079
// bytes: the certificate at 0 to 822, then 256 bytes of signature from 823. A subject is given as
// name, offset and size, so {"signature", 823, 257} ends at 1080, one byte past the body.
TEST(VerifySignInfo, ChecksTheHeaderBeforeAnythingElse) {
  const std::vector<Bytes> certs = {*signinfo::FirstPEMBlock(FixtureText("vendor-ca.crt"))};
  const std::string data = kH1 + kH1;
  auto info = signinfo::DecodeSignInfo(Fixture("valid-h1.grant"));
  ASSERT_TRUE(info);
  const Bytes& body = info->body;
  struct Case {
    const char* what;
    Bytes stream;
    // Empty means that any refusal will do. The certificate cut to 822 bytes uses this, so its
    // message is left open.
    std::string error;
  } cases[] = {
      {"no header", [&] {
         // Put together from the lower-level writer calls, because this stream must have the body
         // message but no header before it; the other cases go through grant::Grant.
         Bytes s = grant::StandardTypes();
         grant::Append(s, grant::Message(65, grant::StructValue().ByteString(1, body).Done()));
         return s;
       }(),
       "invalid header"},
      {"no subjects", grant::Grant({}, body), "invalid header"},
      {"no certificate", grant::Grant({{"signature", 823, 256}}, body), "no certificate found"},
      {"no signature", grant::Grant({{"certificate", 0, 823}}, body), "no signature found"},
      {"certificate range negative", grant::Grant({{"certificate", -1, 823}, {"signature", 823, 256}}, body),
       "invalid grant: subject \"certificate\" lies outside the body"},
      {"signature past the body", grant::Grant({{"certificate", 0, 823}, {"signature", 823, 257}}, body),
       "invalid grant: subject \"signature\" lies outside the body"},
      {"certificate cut short", grant::Grant({{"certificate", 0, 822}, {"signature", 823, 256}}, body), ""},
  };
  for (const auto& c : cases) {
    auto got = signinfo::VerifySignInfo(certs, c.stream, signinfo::AsBytes(data));
    ASSERT_FALSE(got) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Text(), c.error) << c.what;
    }
  }
}

// The same signature bytes are present in both grants, and only the order of the two "signature"
// entries differs. The first grant lists the real range first and passes. The second lists the 8
// filler bytes at 1079 first and must fail, without the later, correct entry being tried.
TEST(VerifySignInfo, FirstSubjectOfANameCountsAndOthersAreIgnored) {
  const std::vector<Bytes> certs = {*signinfo::FirstPEMBlock(FixtureText("vendor-ca.crt"))};
  const std::string data = kH1 + kH1;
  auto info = signinfo::DecodeSignInfo(Fixture("valid-h1.grant"));
  ASSERT_TRUE(info);
  Bytes body = info->body;
  body.insert(body.end(), 8, 0x55);  // extra bytes nobody names
  // Subjects in another order, an unknown one, and a second "signature" that is not used.
  auto good = grant::Grant(
      {{"extra", 1079, 8}, {"signature", 823, 256}, {"certificate", 0, 823}, {"signature", 1079, 8}}, body);
  EXPECT_TRUE(signinfo::VerifySignInfo(certs, good, signinfo::AsBytes(data)));
  auto bad = grant::Grant({{"signature", 1079, 8}, {"signature", 823, 256}, {"certificate", 0, 823}}, body);
  EXPECT_FALSE(signinfo::VerifySignInfo(certs, bad, signinfo::AsBytes(data)));
}

// Certificates are tried in the order given, and a failure doesn't end the search. With {vendor,
// garbage} the parse error is reported; with {garbage, vendor} it is the vendor key's mismatch.
// The order of the list therefore decides which message a user sees.
TEST(VerifySignInfo, TheLastIssuerErrorIsReturned) {
  const std::string data = kH1 + kH1;
  const Bytes g = Fixture("untrusted-issuer.grant");
  const Bytes vendor = *signinfo::FirstPEMBlock(FixtureText("vendor-ca.crt"));
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  // A certificate that does not parse is passed over; with nothing after it, its error is the last one.
  auto got = signinfo::VerifySignInfo({vendor, garbage}, g, signinfo::AsBytes(data));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("x509: malformed certificate", 0), 0u) << got.error().Text();
  got = signinfo::VerifySignInfo({garbage, vendor}, g, signinfo::AsBytes(data));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "x509: certificate signature does not verify with the issuer's key");
  // The grant's own certificate is not a CA: it cannot issue anything, itself included.
  auto own = signinfo::DecodeSignInfo(Fixture("valid-h1.grant"));
  ASSERT_TRUE(own);
  // The first 823 bytes of the body are the grant's own certificate, passed here as if it were a
  // trusted one.
  Bytes leaf(own->body.begin(), own->body.begin() + 823);
  got = signinfo::VerifySignInfo({leaf}, Fixture("valid-h1.grant"), signinfo::AsBytes(data));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "x509: issuer certificate is not a CA");
}

TEST(VerifySignInfo, ACertificateWithADamagedIssuerSignatureIsRefused) {
  // Names and key identifiers still match the trusted CA and the grant's own signature over the
  // data is still good: only the CA's signature over the certificate tells it apart.
  const std::string data = kH1 + kH1;
  const std::vector<Bytes> certs = {*signinfo::FirstPEMBlock(FixtureText("vendor-ca.crt"))};
  auto info = signinfo::DecodeSignInfo(Fixture("valid-h1.grant"));
  ASSERT_TRUE(info);
  Bytes body = info->body;
  // The index is 812, and the certificate's last 256 bytes are 567 to 822. Flipping one bit keeps
  // every length as it was, so the certificate still parses and the ranges in the rebuilt header
  // stay right.
  body[822 - 10] ^= 0x01;  // inside the certificate's signature value, its last 256 bytes
  auto got = signinfo::VerifySignInfo(certs, grant::Grant({{"certificate", 0, 823}, {"signature", 823, 256}}, body),
                                      signinfo::AsBytes(data));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "x509: certificate signature does not verify with the issuer's key");
}

// The issuer rule on certificates made for the case: one CA key signs the grant's certificate
// (issuer name "CN=Grant Issuer", with an authority key identifier); each trusted certificate
// carries that same key with its own name, key identifier and extensions.
TEST(VerifySignInfo, TheIssuerRuleLooksAtTheKeyAndTheCAExtensionsOnly) {
  talvex::test::TempDir pki;
  // "set -e" stops at the first failing command. The function "ca" takes the file name as its
  // first argument and hands the rest to openssl, so all five trusted certificates are self-signed
  // with ca.key. The small req.cnf replaces the system configuration, which could add extensions
  // of its own; "no-constraints" depends on having no basicConstraints at all. The leaf is issued
  // under issuer.crt, and leaf.key then signs the H1 text written twice, the same bytes as data
  // below.
  const std::string script =
      "set -e; cd '" + pki.path().string() +
      "'\n"
      "printf '[req]\\ndistinguished_name=dn\\n[dn]\\n' > req.cnf\n"
      "openssl genrsa -out ca.key 2048 2>/dev/null\n"
      "openssl genrsa -out leaf.key 2048 2>/dev/null\n"
      "ca() { name=$1; shift; openssl req -new -x509 -config req.cnf -key ca.key -days 3650 -sha256 \"$@\" "
      "-out $name.crt; }\n"
      "ca issuer -subj '/CN=Grant Issuer' -addext basicConstraints=critical,CA:TRUE "
      "-addext subjectKeyIdentifier=hash\n"
      "ca other-name -subj '/CN=Another Name' -addext basicConstraints=critical,CA:TRUE "
      "-addext subjectKeyIdentifier=0102030405\n"
      "ca cert-sign -subj '/CN=Grant Issuer' -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign\n"
      "ca no-cert-sign -subj '/CN=Grant Issuer' -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,digitalSignature\n"
      "ca not-ca -subj '/CN=Grant Issuer' -addext basicConstraints=critical,CA:FALSE\n"
      "ca no-constraints -subj '/CN=Grant Issuer' -addext subjectKeyIdentifier=hash\n"
      "printf 'authorityKeyIdentifier=keyid:always\\n' > leaf.ext\n"
      "openssl req -new -config req.cnf -key leaf.key -subj '/CN=grant' -out leaf.csr\n"
      "openssl x509 -req -in leaf.csr -CA issuer.crt -CAkey ca.key -set_serial 7 -days 3650 -sha256 "
      "-extfile leaf.ext -outform DER -out leaf.der 2>/dev/null\n"
      "printf '%s%s' '" +
      kH1 + "' '" + kH1 + "' | openssl dgst -sha256 -sign leaf.key -out sig.bin\n";
  auto made = talvex::test::Run({"/bin/sh", "-c", script});
  // Stops here with the script's output, since the files read next exist only if all the commands
  // worked.
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string cert = talvex::test::Slurp(pki.path() / "leaf.der");
  const std::string sig = talvex::test::Slurp(pki.path() / "sig.bin");
  Bytes body(cert.begin(), cert.end());
  body.insert(body.end(), sig.begin(), sig.end());
  // The certificate is new on each run and its length can vary, so the ranges come from the actual
  // sizes instead of the fixed 823 and 256 used for the fixtures.
  const Bytes g = grant::Grant({{"certificate", 0, static_cast<int64_t>(cert.size())},
                                {"signature", static_cast<int64_t>(cert.size()), static_cast<int64_t>(sig.size())}},
                               body);
  const std::string data = kH1 + kH1;

  const std::pair<const char*, Outcome> cases[] = {
      {"issuer", Valid()},
      {"other-name", Valid()},  // another subject name and key identifier, the same key
      {"cert-sign", Valid()},
      {"no-cert-sign", Error("x509: issuer key usage does not allow certificate signing")},
      {"not-ca", Error("x509: issuer certificate is not a CA")},
      {"no-constraints", Error("x509: issuer certificate is not a CA")},
  };
  for (const auto& [name, want] : cases) {
    auto der = signinfo::FirstPEMBlock(talvex::test::Slurp(pki.path() / (std::string(name) + ".crt")));
    ASSERT_TRUE(der) << name;
    // One trusted certificate is passed at a time, so the error that comes back belongs to that
    // certificate and not to a later one in a list.
    ExpectOutcome(signinfo::VerifySignInfo({*der}, g, signinfo::AsBytes(data)), want, name);
  }
}

// In name order the directory holds a-directory.crt, b-ignored.pem, c-no-pem.crt,
// d-two-blocks.crt, untrusted-ca.crt and vendor-ca.crt. The first three give nothing and don't
// make the load fail, which leaves three certificates.
TEST(LoadTalvexCertificates, TakesFirstPEMBlockOfCrtFilesInNameOrder) {
  CertDir certs(Trust::Both);
  const std::string vendor = FixtureText("vendor-ca.crt");
  const std::string untrusted = FixtureText("untrusted-ca.crt");
  certs.dir().Write("b-ignored.pem", vendor);
  certs.dir().Write("c-no-pem.crt", "not a certificate\n");
  certs.dir().Write("d-two-blocks.crt", "text before\n" + vendor + untrusted);
  fs::create_directories(certs.path() / "a-directory.crt");
  auto loaded = signinfo::LoadTalvexCertificates(certs.path());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  const Bytes v = *signinfo::FirstPEMBlock(vendor);
  const Bytes u = *signinfo::FirstPEMBlock(untrusted);
  // An ASSERT, because the lines below index up to 2. The vendor certificate is counted twice,
  // from two files: duplicates are kept.
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0], v);  // d-two-blocks.crt: its first block only
  EXPECT_EQ((*loaded)[1], u);  // untrusted-ca.crt
  EXPECT_EQ((*loaded)[2], v);  // vendor-ca.crt
}

// The right certificate is there but under the extension ".pem", so it is not loaded. The error is
// the one VerifySignInfo gives for an empty certificate list.
TEST(LoadTalvexCertificates, NoCrtFileMeansInvalidArguments) {
  CertDir certs(Trust::None);
  certs.dir().Write("vendor-ca.pem", FixtureText("vendor-ca.crt"));
  auto got = signinfo::VerifySignature(Fixture("valid-h1.grant"), kH1, certs.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "invalid arguments");
}

// Unlike a directory without usable files, which loads as an empty list, an absent directory
// already fails in the loader, and VerifySignature fails with it.
TEST(LoadTalvexCertificates, MissingDirectoryIsAnError) {
  talvex::test::TempDir tmp;
  EXPECT_FALSE(signinfo::LoadTalvexCertificates(tmp.path() / "absent"));
  EXPECT_FALSE(signinfo::VerifySignature(Fixture("valid-h1.grant"), kH1, tmp.path() / "absent"));
}

// Calls VerifySignature without a directory, so the certificate must be found through
// DefaultCertificateDir under the prefix in TALVEX_SYSROOT. The refusal for H2 shows that the
// signature is still checked on this path.
TEST(VerifySignature, DefaultDirectoryFollowsTheRootPrefix) {
  talvex::test::TempDir root;
  root.Write("usr/share/ca-certificates/talvex/certs/vendor-ca.crt", FixtureText("vendor-ca.crt"));
  ::setenv("TALVEX_SYSROOT", root.path().c_str(), 1);
  EXPECT_EQ(signinfo::DefaultCertificateDir(), root.path() / "usr/share/ca-certificates/talvex/certs");
  EXPECT_TRUE(signinfo::VerifySignature(Fixture("valid-h1.grant"), kH1));
  EXPECT_FALSE(signinfo::VerifySignature(Fixture("valid-h1.grant"), kH2));
}
