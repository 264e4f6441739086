/*
 * Checks what turns developer mode on: an enabled file, a stored grant that fits the given machine
 * string, or the absence of the verifier device. The fixture builds a sysroot in which none of
 * these holds, and the tests then change one condition at a time. The saving functions are also
 * checked for content, mode and the immutable flag.
 */
#include "infrastructure/developermode/state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace dm = talvex::infrastructure::developermode;
using talvex::test::Slurp;
using talvex::test::TempDir;

namespace {

constexpr const char* kH1 = "dedcf0b5967f6cf3440022fdc31d3a54d703ffda7b4355c94f8d58a7a55b0ca9";
constexpr const char* kH2 = "72aa4808699abde67d504f246db7d1663f3ee878daf52d50d53d7186cd9858ac";

std::string Grant(const char* name) {
  return Slurp(std::filesystem::path(TALVEX_SOURCE_DIR) / "tests/infrastructure/signinfo/fixtures" / name);
}

class DeveloperModeState : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TALVEX_SYSROOT", root_.path().c_str(), 1);
    root_.Write("usr/share/ca-certificates/talvex/certs/vendor-ca.crt", Grant("vendor-ca.crt"));
    // A plain empty file is enough to stand in for the device. Without it the mode would be on
    // from the start and the checks for "off" would fail.
    root_.Write("dev/elf_verifier", "");
  }
  TempDir root_;
};

bool Immutable(const std::filesystem::path& p) {
  auto r = talvex::test::Run({"lsattr", "-d", p.string()});
  // lsattr prints the flags, a space, then the path. Cutting at the first space keeps an "i" in
  // the path from counting as the flag; a failed run counts as not immutable.
  return r.status == 0 && r.output.substr(0, r.output.find(' ')).find('i') != std::string::npos;
}

}  // namespace

TEST_F(DeveloperModeState, OffWithVerifierAndNoFiles) {
  EXPECT_FALSE(dm::NewDeveloperModeInfo(kH1).IsEnabled());
}

TEST_F(DeveloperModeState, OnWithoutVerifierDevice) {
  std::filesystem::remove(root_.path() / "dev/elf_verifier");
  EXPECT_TRUE(dm::NewDeveloperModeInfo(kH1).IsEnabled());
}

TEST_F(DeveloperModeState, EnabledFlagMustBeExactlyOne) {
  struct Case {
    const char* content;
    bool enabled;
  };
  // The whole content is compared, so even a trailing newline after the 1 leaves the mode off.
  for (const auto& c : {Case{"1", true}, Case{"1\n", false}, Case{"0", false}, Case{"", false}, Case{"11", false}}) {
    root_.Write("var/lib/talvex/developer-mode/enabled", c.content);
    EXPECT_EQ(dm::NewDeveloperModeInfo(kH1).IsEnabled(), c.enabled) << "content " << c.content;
  }
}

TEST_F(DeveloperModeState, StoredGrantCountsOnlyForItsMachine) {
  dm::SaveSignatureConf(Grant("valid-h1.grant"));
  EXPECT_TRUE(dm::VerifySignatureConf(kH1).ok);
  EXPECT_TRUE(dm::NewDeveloperModeInfo(kH1).IsEnabled());
  // The stored bytes are unchanged here; only the machine string differs, so the match is made
  // when the state is read.
  EXPECT_FALSE(dm::NewDeveloperModeInfo(kH2).IsEnabled());
}

TEST_F(DeveloperModeState, SavedFilesAreImmutableAndReplaced) {
  dm::InitSignatureConf();
  auto sig = dm::SignaturePath();
  ASSERT_TRUE(std::filesystem::exists(sig));
  EXPECT_EQ(std::filesystem::file_size(sig), 0u);
  EXPECT_TRUE(Immutable(sig));
  // The file is already immutable, and Linux refuses writes to such a file, so saving has to lift
  // the flag and set it again.
  dm::SaveSignatureConf("grant bytes");
  EXPECT_EQ(Slurp(sig), "grant bytes");
  EXPECT_TRUE(Immutable(sig));
  dm::InitSignatureConf();  // an existing file is kept
  EXPECT_EQ(Slurp(sig), "grant bytes");
  dm::SaveEnabledConf();
  EXPECT_EQ(Slurp(dm::EnabledPath()), "1");
  struct stat st {};
  ASSERT_EQ(::stat(dm::EnabledPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dm::StateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(DeveloperModeState, VerifySignatureOfFixtureGrants) {
  EXPECT_TRUE(dm::VerifySignature(Grant("valid-h1.grant"), kH1));
  auto empty = dm::VerifySignature("", kH1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "signature empty");
  EXPECT_FALSE(dm::VerifySignature(Grant("valid-h2.grant"), kH1));
}
