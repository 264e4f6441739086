// The installed data of the daemon: the default settings file reads into usable settings, and the
// activation files and the user unit agree with each other and with the program's bus names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "infrastructure/config/settings.h"
#include "support/temp_dir.h"

namespace talvex::test::daemon {
namespace {

namespace fs = std::filesystem;
namespace config = infrastructure::config;

// Settings are checked as they stand in the source tree, while the unit, activation files and
// install script come from the build tree, so these tests need a configured build.
const fs::path kSource = fs::path(TALVEX_SOURCE_DIR) / "data/daemon";
const fs::path kBuilt = fs::path(TALVEX_BINARY_DIR) / "data/daemon";

// "key=value" lines of a desktop-entry-like file (sections ignored).
std::map<std::string, std::string> Entries(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::istringstream in(Slurp(file));
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=' only, so "Exec=/x --a=b" gives key "Exec" and value "/x --a=b".
    // Nothing is trimmed: "Name = x" would be stored under "Name " with the trailing space.
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
    // With sections ignored, a key that occurs twice keeps its last value.
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(DaemonData, DefaultSettingsAreComplete) {
  // The getters below take no file argument and read what this call loaded, so a failed load ends
  // the test here.
  ASSERT_TRUE(config::ReadInConfig(kSource / "settings.ini").has_value());
  for (const char* key : {"kvcloud.Server", "kvcloud.ClientID", "kvcloud.State", "kvcloud.CacheDir"}) {
    EXPECT_FALSE(config::TrimSpace(config::GetString(key)).empty()) << key;
  }
  EXPECT_FALSE(config::GetStringSlice("kvcloud.Scope").empty());
  for (const char* key : {"kvcloud.ClearCycle", "kvcloud.WhiteListCycle", "kvcloud.MsgPullCycle"}) {
    EXPECT_GT(config::GetInt64(key), 0) << key;
  }
  EXPECT_EQ(config::TrimSpace(config::GetString("kvcloud.ClientSecret")).size(), 32u);
  EXPECT_FALSE(config::GetString("kvcloud.LogLevel").empty());
  EXPECT_TRUE(config::GetString("kvcloud.Server").starts_with("https://"));
}

TEST(DaemonData, ActivationFilesStartTheOneUnit) {
  auto unit = Entries(kBuilt / "talvex-talvexid-daemon.service");
  // A missing key reads as an empty string through operator[], so it shows up as a failed
  // comparison.
  EXPECT_EQ(unit["Type"], "dbus");
  EXPECT_TRUE(unit["ExecStart"].ends_with("/talvex/talvex-talvexid-daemon")) << unit["ExecStart"];
  EXPECT_EQ(unit["PartOf"], "graphical-session.target");
  EXPECT_EQ(unit["WantedBy"], "graphical-session.target");
  bool bus_name_activated = false;
  for (const char* name : {"com.talvex.talvexid", "com.talvex.kvcloud.Daemon", "com.talvex.sync.Daemon"}) {
    auto service = Entries(kBuilt / (std::string(name) + ".service"));
    EXPECT_EQ(service["Name"], name);
    // Two missing values would compare equal here; the ExecStart suffix check above rules that
    // out.
    EXPECT_EQ(service["Exec"], unit["ExecStart"]) << name;
    EXPECT_EQ(service["SystemdService"], "talvex-talvexid-daemon.service") << name;
    // The unit has one BusName, so a match with any of the three names is enough.
    bus_name_activated |= unit["BusName"] == name;
  }
  EXPECT_TRUE(bus_name_activated) << unit["BusName"];
}

TEST(DaemonData, OnlyOwnedNamesAreActivated) {
  // The three objects' names, each owned by the daemon, are installed; nothing else.
  const std::string install = Slurp(kBuilt / "cmake_install.cmake");
  for (const char* name :
       {"com.talvex.talvexid.service", "com.talvex.kvcloud.Daemon.service", "com.talvex.sync.Daemon.service"}) {
    // The leading slash ties the match to the start of a file name.
    EXPECT_NE(install.find(std::string("/") + name), std::string::npos) << name;
  }
  // A path under "dbus-1/system-services/" does not match this text, so only a session-bus entry
  // for the helper fails the test.
  EXPECT_EQ(install.find("dbus-1/services/com.talvex.sync.Helper"), std::string::npos) << install;
}

}  // namespace
}  // namespace talvex::test::daemon
