/*
 * Runs the registration of a machine identity against a local account server and checks what is
 * sent, stored and returned. LoadQVSId answers from the identity file if there is one; otherwise
 * it reads the sources, fetches the public key, posts the encrypted plaintext and writes the
 * identity it gets back. The tests watch this path from three sides: the server's request log, the
 * registrations it decrypted, and the file with its directory. Because a stored file
 * short-circuits everything else, tests that need a fresh registration start without one or remove
 * it first. The last two tests check the plaintext layout and the UUID generator without a server.
 */
#include "service/helper/qvsid.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/base/sysroot.h"
#include "infrastructure/errno/coded_error.h"
#include "service/helper/fixture.h"

namespace talvex::service::helper::testing {
namespace {

namespace errno_ = talvex::infrastructure::errno_;
using devcloud::Reply;

// Permission bits of p, including set-user-ID, set-group-ID and sticky. A failed stat gives 0,
// which differs from the modes expected here, so a missing file fails the comparison.
mode_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The four time bytes follow the 16-byte UUID and its '@', so they start at offset 17.
std::string TimeField(const std::string& plaintext) { return plaintext.substr(17, 4); }
std::string UUIDField(const std::string& plaintext) { return plaintext.substr(0, 16); }

// Every entry of the identity directory (a leftover temporary file would show here).
std::set<std::string> IdentityDirEntries() {
  // The error_code form of the iterator yields an empty range when the directory can't be opened.
  // An identity directory that was not created therefore counts as empty, as the failure test
  // needs.
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base::SysPath(kQVSIdDir), ec)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

using QVSIdTest = AccountServerTest;

TEST_F(QVSIdTest, RegistrationSendsThe86BytePlaintextAndStoresTheIdentity) {
  // One day and 0.9 s after the reference instant: the field holds whole seconds.
  clock_->Set(Reference(std::chrono::milliseconds(86400 * 1000 + 900)));

  auto id = LoadQVSId(sources_);
  ASSERT_TRUE(id) << id.error().Text();

  const auto regs = bind_->Registrations();
  ASSERT_EQ(regs.size(), 1u);
  const std::string& p = regs[0].plaintext;
  ASSERT_EQ(p.size(), 86u);
  EXPECT_EQ(static_cast<unsigned char>(p[6]) >> 4, 4) << "version nibble";
  EXPECT_EQ(static_cast<unsigned char>(p[8]) & 0xc0, 0x80) << "variant bits";
  EXPECT_EQ(p[16], '@');
  // 86400 seconds is 0x00015180, stored with the highest byte first; the extra 900 ms are dropped.
  // The explicit length keeps the leading NUL in the string.
  EXPECT_EQ(TimeField(p), std::string("\x00\x01\x51\x80", 4));
  EXPECT_EQ(p[21], '@');
  EXPECT_EQ(p.substr(22), kMachineID);
  EXPECT_EQ(regs[0].name, "host-a");
  EXPECT_EQ(regs[0].serial, "SN-0042");

  // The identity has to agree in three places: the value returned, the server's record and the
  // file. The file holds it without an added newline.
  EXPECT_EQ(*id, regs[0].qvsid);
  EXPECT_EQ(talvex::test::Slurp(QVSIdPath()), regs[0].qvsid);
  EXPECT_EQ(Mode(QVSIdPath()), 0600u);
  EXPECT_EQ(Mode(base::SysPath(kQVSIdDir)), 0755u);
  EXPECT_EQ(IdentityDirEntries(), std::set<std::string>{"qvsid"});

  // The key is fetched, then the registration posted as JSON with its members in sorted order.
  const auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /api/key");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST /api/localbind/qvsid");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  const std::string& body = reqs[1].body;
  EXPECT_LT(body.find("\"MachineID\""), body.find("\"Name\""));
  EXPECT_LT(body.find("\"Name\""), body.find("\"SerialNumber\""));
}

TEST_F(QVSIdTest, TwoRegistrationsInOneSecondDifferOverEqualTimeFields) {
  // genQVSId is called directly because it registers on each call, whereas a second LoadQVSId
  // would be answered from the file. The fake clock stands still between the calls, which makes
  // the two time fields equal.
  ASSERT_TRUE(genQVSId(sources_));
  ASSERT_TRUE(genQVSId(sources_));

  const auto regs = bind_->Registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(TimeField(regs[0].plaintext), TimeField(regs[1].plaintext));
  EXPECT_NE(UUIDField(regs[0].plaintext), UUIDField(regs[1].plaintext));
  const auto posts = cloud_.RequestsTo("/api/localbind/qvsid");
  ASSERT_EQ(posts.size(), 2u);
  const auto cipher = [](const devcloud::Request& r) { return nlohmann::json::parse(r.body).at("MachineID"); };
  // With time and hardware ID the same, the fresh UUID alone makes the plaintexts differ, and the
  // encrypted members have to differ with them.
  EXPECT_NE(cipher(posts[0]), cipher(posts[1]));
  // The file holds the later identity.
  EXPECT_EQ(talvex::test::Slurp(QVSIdPath()), regs[1].qvsid);
}

TEST_F(QVSIdTest, AnExistingIdentityFileAnswersWithoutAnyRequest) {
  // The trailing newline shows that the content is not trimmed. The empty string shows that the
  // existence of the file decides, not whether it has content.
  for (const std::string& content : {std::string("qvs-kept\n"), std::string()}) {
    root_.Write("etc/talvex-talvexid-daemon/qvsid", content);
    // Called in both rounds and once more by the fixture's destructor, so Stop has to bear being
    // repeated.
    cloud_.Stop();  // not even reachable
    auto id = LoadQVSId(sources_);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, content);  // returned unchanged, an empty file as an empty identity
  }
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(QVSIdTest, ReplyMembersAreReadIgnoringLetterCase) {
  // The third case holds both spellings: the exact "QVSID" wins over "qvsid". A null member counts
  // like a missing one and gives an empty identity, which is still written to the file.
  struct Case {
    std::string data;
    std::string identity;
  } cases[] = {
      {R"({})", ""},  // no "QVSID": an empty identity is stored
      {R"({"qvsid":"qvs-lower"})", "qvs-lower"},
      {R"({"QVSID":"qvs-exact","qvsid":"other"})", "qvs-exact"},
      {R"({"QVSID":null})", ""},
  };
  for (const auto& c : cases) {
    // Without this the identity stored by the previous case would be returned and the new reply
    // would not be asked for. In the first round there is nothing to remove, which is not an
    // error.
    std::filesystem::remove(QVSIdPath());
    cloud_.Respond("POST", "/api/localbind/qvsid", Reply::Success(c.data));
    auto id = LoadQVSId(sources_);
    ASSERT_TRUE(id) << c.data << ": " << id.error().Text();
    EXPECT_EQ(*id, c.identity) << c.data;
    EXPECT_TRUE(std::filesystem::exists(QVSIdPath())) << c.data;
    EXPECT_EQ(talvex::test::Slurp(QVSIdPath()), c.identity) << c.data;
  }
}

TEST_F(QVSIdTest, AFailedRegistrationLeavesNoFile) {
  // A case with nullopt accepts whatever error comes back; the others also pin the code. The
  // server's 10001 has to arrive as ErrParamsFormat, and status 500 as ErrNetworkFail.
  struct Case {
    std::string what;
    Reply reply;
    std::optional<errno_::_errSt> coded;  // the expected coded error, if any
  } cases[] = {
      {"success without data", Reply::Success(), std::nullopt},
      {"data not an object", Reply::Success(R"("qvs-1")"), std::nullopt},
      {"identity of the wrong type", Reply::Success(R"({"QVSID":7})"), std::nullopt},
      {"identity with a NUL", Reply::Success(R"({"QVSID":"a\u0000b"})"), std::nullopt},
      {"identity too long", Reply::Success(nlohmann::json{{"QVSID", std::string(5000, 'q')}}.dump()), std::nullopt},
      {"server refusal", Reply::Failure(10001, "bad"), errno_::ErrParamsFormat},
      {"server error status", Reply::Status(500), errno_::ErrNetworkFail},
      {"not an envelope", Reply::Json("<html>"), std::nullopt},
  };
  for (const auto& c : cases) {
    cloud_.Respond("POST", "/api/localbind/qvsid", c.reply);
    auto id = LoadQVSId(sources_);
    ASSERT_FALSE(id) << c.what;
    if (c.coded) {
      EXPECT_TRUE(errno_::IsCoded(id.error(), *c.coded)) << c.what << ": " << id.error().Text();
    }
    // A file left by a failed attempt would be taken for a valid identity by the next call. The
    // directory check also catches a temporary file that was written but not renamed.
    EXPECT_FALSE(std::filesystem::exists(QVSIdPath())) << c.what;
    EXPECT_TRUE(IdentityDirEntries().empty()) << c.what;
  }
  // The next call starts again from the beginning.
  cloud_.Respond("POST", "/api/localbind/qvsid", Reply::Success(R"({"QVSID":"qvs-at-last"})"));
  // value_or turns an error into "?", so a failure shows as a plain mismatch.
  EXPECT_EQ(LoadQVSId(sources_).value_or("?"), "qvs-at-last");
}

TEST_F(QVSIdTest, AFailingSourceEndsTheRegistrationWithItsError) {
  struct Case {
    std::string what;
    std::function<void(IdentitySources&)> spoil;
    std::string error;
    // Shows the order of work. The three sources are read before anything is sent, hence 0
    // requests. The form of the hardware ID is checked when the plaintext is built, after the key
    // was fetched, hence 1.
    size_t requests;  // what reached the server before the failure
  } cases[] = {
      {"hardware ID", [](IdentitySources& s) { s.machine_id = [] { return base::Result<std::string>(base::Fail("no id")); }; },
       "no id", 0},
      {"serial", [](IdentitySources& s) { s.serial = [] { return base::Result<std::string>(base::Fail("no serial")); }; },
       "no serial", 0},
      {"host name",
       [](IdentitySources& s) { s.host_name = [] { return base::Result<std::string>(base::Fail("no host")); }; },
       "no host", 0},
      {"malformed hardware ID",
       [](IdentitySources& s) { s.machine_id = [] { return base::Result<std::string>(std::string(64, 'G')); }; },
       "the hardware ID is not 64 lowercase hexadecimal digits", 1},
  };
  for (const auto& c : cases) {
    // The count is per case, so the key request of an earlier case must not be included.
    cloud_.ClearRequests();
    // The case spoils a copy; the shared sources_ stay usable, and one spoiled source doesn't add
    // to the next.
    IdentitySources s = sources_;
    c.spoil(s);
    auto id = LoadQVSId(s);
    ASSERT_FALSE(id) << c.what;
    EXPECT_EQ(id.error().Text(), c.error) << c.what;
    EXPECT_EQ(cloud_.Requests().size(), c.requests) << c.what;
    EXPECT_FALSE(std::filesystem::exists(QVSIdPath())) << c.what;
  }
}

TEST_F(QVSIdTest, AClockBeforeTheReferenceInstantIsRefusedRatherThanWrapped) {
  // One second before the reference is -1, which would become 0xffffffff in an unsigned 32-bit
  // field, a time far in the future.
  clock_->Set(Reference(std::chrono::milliseconds(-1000)));
  auto id = LoadQVSId(sources_);
  ASSERT_FALSE(id);
  // Only the registration path is checked, so the test leaves open whether the key was fetched
  // first.
  EXPECT_TRUE(cloud_.RequestsTo("/api/localbind/qvsid").empty());
  EXPECT_FALSE(std::filesystem::exists(QVSIdPath()));

  clock_->Set(Reference(std::chrono::milliseconds(0)));  // the reference instant itself is time 0
  ASSERT_TRUE(LoadQVSId(sources_));
  // The refused attempt left no record, so index 0 belongs to the second call.
  EXPECT_EQ(TimeField(bind_->Registrations().at(0).plaintext), std::string(4, '\0'));
}

TEST_F(QVSIdTest, AKeyThatIsNotAPublicKeyFailsBeforeTheRegistration) {
  // The error texts are compared literally, so a change of wording in the library has to be made
  // here as well. The second entry has the PEM frame but no usable key inside, which separates the
  // parse error from the format error.
  struct Case {
    std::string what, pem, error;
  } cases[] = {
      {"no PEM block", "this is not pem", "公钥格式错误,不是pem格式"},
      {"not a public key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "公钥解析失败"},
  };
  for (const auto& c : cases) {
    cloud_.ClearRequests();
    // The server sends the key as a JSON string holding the Base64 of the PEM text. Base64 has no
    // characters that JSON must escape, so adding quotes is enough.
    cloud_.Respond("GET", "/api/key", Reply::Success("\"" + devcloud::ServerKey::Base64Encode(c.pem) + "\""));
    auto id = LoadQVSId(sources_);
    ASSERT_FALSE(id) << c.what;
    EXPECT_EQ(id.error().Text(), c.error) << c.what;
    EXPECT_TRUE(cloud_.RequestsTo("/api/localbind/qvsid").empty()) << c.what;
  }
}

TEST_F(QVSIdTest, AnUnwritableIdentityFileIsAnErrorNotAnIdentity) {
  // The identity directory's place is taken by a regular file.
  root_.Write("etc/talvex-talvexid-daemon", "in the way");
  // The identity can't be stored until the server has issued it, so this failure comes after the
  // registration. The caller gets the error and not the identity that was issued.
  auto id = LoadQVSId(sources_);
  ASSERT_FALSE(id);
  EXPECT_EQ(bind_->Registrations().size(), 1u);  // registered, but nothing to show for it
  EXPECT_EQ(talvex::test::Slurp(root_.path() / "etc/talvex-talvexid-daemon"), "in the way");
}

TEST_F(QVSIdTest, SimultaneousFirstCallsRegisterOnce) {
  constexpr int kCallers = 8;
  // Sized before the threads start, so the vector doesn't move while they run. Each thread writes
  // its own element, and the joins below come before the reads, so no lock is needed.
  std::vector<base::Result<std::string>> results(kCallers, base::Result<std::string>(base::Fail("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { results[i] = LoadQVSId(sources_); });
  }
  for (auto& t : threads) t.join();

  const auto regs = bind_->Registrations();
  ASSERT_EQ(regs.size(), 1u);
  // The callers that did not register must still get the identity the one registration produced,
  // not an error.
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, regs[0].qvsid);
  }
  EXPECT_EQ(cloud_.RequestsTo("/api/localbind/qvsid").size(), 1u);
}

TEST(QVSIDPlaintext, LaysOutUUIDTimeAndID) {
  std::array<uint8_t, 16> uuid{};
  // Gives 0xf0 to 0xff, so byte 6 is 0xf6 and not a version 4 value. QVSIDPlaintext copies the
  // UUID as it is; setting the version bits is the work of NewUUIDv4.
  for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<uint8_t>(0xf0 + i);
  auto p = QVSIDPlaintext(uuid, Reference(std::chrono::seconds(0x01020304)), kMachineID);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, std::string(reinterpret_cast<const char*>(uuid.data()), 16) + "@" + std::string("\x01\x02\x03\x04") +
                    "@" + kMachineID);
  // The largest instant the field holds, and the first one it does not.
  EXPECT_TRUE(QVSIDPlaintext(uuid, Reference(std::chrono::seconds(UINT32_MAX)), kMachineID));
  // The cast comes before the addition: UINT32_MAX + 1 in unsigned arithmetic would wrap to 0 and
  // test a valid instant.
  EXPECT_FALSE(QVSIDPlaintext(uuid, Reference(std::chrono::seconds(int64_t{UINT32_MAX} + 1)), kMachineID));
  // The first ID is one digit short with 63; the second has the full 64 characters but ends in a
  // capital letter.
  EXPECT_FALSE(QVSIDPlaintext(uuid, Reference(std::chrono::seconds(0)), std::string(kMachineID).substr(1)));
  EXPECT_FALSE(QVSIDPlaintext(uuid, Reference(std::chrono::seconds(0)), std::string(63, 'a') + "A"));
}

TEST(NewUUIDv4, SetsVersionAndVariantBitsOnFreshBytes) {
  std::set<std::array<uint8_t, 16>> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = NewUUIDv4();
    ASSERT_TRUE(u);
    EXPECT_EQ((*u)[6] >> 4, 4);
    EXPECT_EQ((*u)[8] & 0xc0, 0x80);
    seen.insert(*u);
  }
  // A set drops duplicates, so 64 entries mean that no two of the 64 draws were equal.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace talvex::service::helper::testing
