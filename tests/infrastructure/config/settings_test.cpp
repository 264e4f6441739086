/*
 * Checks how the settings file is found, read as INI and turned into the kvcloud record. The
 * fixture points TALVEX_SYSROOT at a new temporary directory and resets the settings store and the
 * kept record before each test, since both live as long as the process. ReadInConfig fills a file
 * layer that lies over the values given to SetDefault. InitKVCloudConf finds the file itself and
 * keeps its record until a reset.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/config/kvcloud_conf.h"
#include "infrastructure/config/settings.h"
#include "support/temp_dir.h"

namespace config = talvex::infrastructure::config;
namespace fs = std::filesystem;

namespace {

// Has no leading slash because it is joined to the temporary root.
constexpr const char* kDir = "usr/share/talvex-talvexid-daemon/settings";

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TALVEX_SYSROOT", root_.path().c_str(), 1);
    config::ResetForTest();
    config::ResetKVCloudConfForTest();
  }
  // Returns the full path, which tests can hand straight to ReadInConfig.
  fs::path Write(const std::string& name, const std::string& content) {
    return root_.Write(std::string(kDir) + "/" + name, content);
  }
  talvex::test::TempDir root_;
};

TEST_F(Settings, SearchTakesExtensionsInOrderThenTheBareName) {
  const std::vector<std::string> expected = {"settings.json",   "settings.toml",  "settings.yaml", "settings.yml",
                                             "settings.properties", "settings.props", "settings.prop", "settings.hcl",
                                             "settings.dotenv", "settings.env",   "settings.ini",  "settings"};
  for (const auto& name : expected) Write(name, "");
  // These two extensions are not in the search list. They remain after the twelve expected files
  // are removed, so the last search must fail even though the directory is not empty.
  Write("settings.conf", "");
  Write("settings.cfg", "");
  // Each pick is removed in turn: the next pick shows the next extension in line.
  for (const auto& name : expected) {
    auto found = config::FindSettingsFile();
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->filename(), name);
    fs::remove(*found);
  }
  auto none = config::FindSettingsFile();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("settings"), std::string::npos);
}

TEST_F(Settings, SearchSkipsADirectoryWithAKnownName) {
  // A directory named settings.json would win by order, so finding settings.ini shows that only
  // files are taken.
  fs::create_directories(root_.path() / kDir / "settings.json");
  Write("settings.ini", "");
  auto found = config::FindSettingsFile();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "settings.ini");
}

TEST_F(Settings, AnyExtensionIsParsedAsIniAndRecordReadsAsTheTableSays) {
  // The name says YAML but the content is INI, and it is read as INI all the same.
  Write("settings.yaml",
        "; installed settings\n"
        "[kvcloud]\n"
        "Server =   https://cloud.example/api/v0   \n"
        "ClientID = client-1\n"
        "Scope = base    user:read \t  sync\n"
        "State = st\n"
        "CacheDir = /var/cache/x\n"
        "ClearCycle = 24\n"
        "WhiteListCycle = ten\n"
        "MsgPullCycle = 30s\n"
        "LogLevel = DEBUG\n");
  auto conf = config::InitKVCloudConf();
  ASSERT_TRUE(conf) << conf.error().Text();
  EXPECT_EQ(conf->KVCloudServerAddr, "https://cloud.example/api/v0");
  EXPECT_EQ(conf->KVCloudClientID, "client-1");
  // Any run of spaces and tabs separates two scopes.
  EXPECT_EQ(conf->KVCloudScope, (std::vector<std::string>{"base", "user:read", "sync"}));
  EXPECT_EQ(conf->KVCloudState, "st");
  EXPECT_EQ(conf->KVCloudCacheDir, "/var/cache/x");
  EXPECT_EQ(conf->KVCloudClearCycle, 24);
  // Numbers that do not parse become 0 without failing the whole record. The value 30s also gives
  // 0, not 30.
  EXPECT_EQ(conf->KVCloudWhiteCycle, 0);
  EXPECT_EQ(conf->KVCloudMsgPullCycle, 0);
  EXPECT_EQ(conf->LogLevel, "DEBUG");
}

TEST_F(Settings, MissingKeysGiveEmptyValues) {
  Write("settings.ini", "[other]\nx = 1\n");
  auto conf = config::InitKVCloudConf();
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->KVCloudServerAddr, "");
  EXPECT_TRUE(conf->KVCloudScope.empty());
  EXPECT_EQ(conf->KVCloudMsgPullCycle, 0);
  EXPECT_EQ(conf->LogLevel, "");
}

TEST_F(Settings, MissingOrUnparsableFileIsAnError) {
  auto missing = config::InitKVCloudConf();
  ASSERT_FALSE(missing);
  // Makes the next call read afresh, whatever the failed one left behind.
  config::ResetKVCloudConfForTest();
  Write("settings.ini", "[kvcloud\nServer = x\n");
  auto broken = config::InitKVCloudConf();
  ASSERT_FALSE(broken);
  // The section header on the first line is never closed, and the error names that line.
  EXPECT_NE(broken.error().Text().find("line 1"), std::string::npos) << broken.error().Text();
}

TEST_F(Settings, RecordIsReadOncePerProcess) {
  auto file = Write("settings.ini", "[kvcloud]\nServer = https://first\n");
  ASSERT_EQ(config::InitKVCloudConf()->KVCloudServerAddr, "https://first");
  Write("settings.ini", "[kvcloud]\nServer = https://second\n");
  // The file has changed on disk, but the kept record is returned until the reset below.
  EXPECT_EQ(config::InitKVCloudConf()->KVCloudServerAddr, "https://first");
  config::ResetKVCloudConfForTest();
  EXPECT_EQ(config::InitKVCloudConf()->KVCloudServerAddr, "https://second");
}

TEST_F(Settings, KeysAreCaseInsensitive) {
  // Section and key are written in another case than the lookups below, and defaults follow the
  // same rule.
  auto file = Write("settings.ini", "[KVCloud]\nSERVER = https://x\nscope = a b\n");
  ASSERT_TRUE(config::ReadInConfig(file));
  EXPECT_EQ(config::GetString("kvcloud.server"), "https://x");
  EXPECT_EQ(config::GetString("KVCLOUD.Server"), "https://x");
  EXPECT_EQ(config::GetStringSlice("kvcloud.Scope"), (std::vector<std::string>{"a", "b"}));
  config::SetDefault("Talvex_Sync_Server_API", "https://d");
  EXPECT_EQ(config::GetString("TALVEX_SYNC_SERVER_API"), "https://d");
}

TEST_F(Settings, ReadingAnotherFileReplacesTheFileLayerAndKeepsDefaults) {
  config::SetDefault("TALVEX_SYNC_SERVER_API", "https://default");
  // The same key gets a default and a file value, so the checks can tell which layer answers.
  config::SetDefault("kvcloud.Server", "https://default-server");
  auto first = Write("settings.ini", "[kvcloud]\nServer = https://from-file\n");
  auto second = root_.Write("etc/os-version", "[Version]\nSystemName=Talvex\n");
  ASSERT_TRUE(config::ReadInConfig(first));
  EXPECT_EQ(config::GetString("kvcloud.Server"), "https://from-file");
  ASSERT_TRUE(config::ReadInConfig(second));
  EXPECT_EQ(config::GetString("Version.SystemName"), "Talvex");
  // The second file has no kvcloud section. Its layer replaces the first file's as a whole, so the
  // default shows through again.
  EXPECT_EQ(config::GetString("kvcloud.Server"), "https://default-server");
  EXPECT_EQ(config::GetString("TALVEX_SYNC_SERVER_API"), "https://default");
  // A file that fails to parse leaves the layer as it was.
  auto bad = root_.Write("etc/bad", "[broken\n");
  EXPECT_FALSE(config::ReadInConfig(bad));
  EXPECT_EQ(config::GetString("Version.SystemName"), "Talvex");
}

TEST_F(Settings, LinesPastTheReadersBufferAreRefusedNotSplit) {
  // "Scope = " is 8 bytes: the longest line the reader takes whole is 199 bytes.
  const std::string fits = "Scope = " + std::string(100, 'a') + " " + std::string(90, 'b');
  ASSERT_EQ(fits.size(), 199u);
  auto good = Write("settings.ini", "[kvcloud]\n" + fits + "\nServer = https://x\n");
  ASSERT_TRUE(config::ReadInConfig(good));
  EXPECT_EQ(config::GetString("kvcloud.Scope"), fits.substr(8));
  EXPECT_EQ(config::GetString("kvcloud.Server"), "https://x");

  // One byte more, here with the rest of the line looking like a setting of its own.
  const std::string too_long = "Scope = " + std::string(173, 'a') + "Server=https://evil";
  ASSERT_EQ(too_long.size(), 200u);
  // The long line stands in the middle of the file, then at its end without a newline, then as a
  // comment with CRLF endings: comments are held to the same limit.
  for (const std::string& text : {"[kvcloud]\n" + too_long + "\n", "[kvcloud]\nServer = https://y\n" + too_long,
                                  "[kvcloud]\r\n" + std::string(300, ';') + "\r\n"}) {
    auto bad = Write("settings.ini", text);
    auto st = config::ReadInConfig(bad);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("is longer than 199 bytes"), std::string::npos) << st.error().Text();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the path.
    EXPECT_EQ(st.error().Text().rfind("parse settings file " + bad.string() + ": line ", 0), 0u)
        << st.error().Text();
    // Nothing of it was taken.
    EXPECT_EQ(config::GetString("kvcloud.Server"), "https://x");
  }
}

// The whole text must be a decimal number with at most one sign; blanks around it are ignored. The
// largest int64 is accepted, and one more gives 0 instead of being held at the maximum.
TEST_F(Settings, Int64ReadsANumberAndAnythingElseAsZero) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"30", 30},   {"-5", -5},  {"+7", 7}, {" 12 ", 12}, {"", 0}, {"ten", 0}, {"30s", 0}, {"1.5", 0},
      {"0x10", 0},  {"+-3", 0},  {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    // No file is read in this test, so the default is the value that GetInt64 sees.
    config::SetDefault("kvcloud.MsgPullCycle", c.text);
    EXPECT_EQ(config::GetInt64("kvcloud.MsgPullCycle"), c.want) << "'" << c.text << "'";
  }
  EXPECT_EQ(config::GetInt64("absent.key"), 0);
}

}  // namespace
