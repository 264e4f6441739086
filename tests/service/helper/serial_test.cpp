/*
 * Checks how the serial number is found: a setting with four names is parsed into a D-Bus address,
 * the string property there is read, and its value goes into the registration. The parser and
 * settings tests need no bus. The reading tests start a mock service on a private system bus, add
 * properties to it and point the setting at it. The last two tests join this to LoadQVSId and show
 * that an unreadable serial stops the registration before anything is sent.
 */
#include "service/helper/serial.h"

#include <memory>

#include <gtest/gtest.h>

#include "infrastructure/config/settings.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/variant.h"
#include "service/helper/fixture.h"
#include "support/bus.h"
#include "support/process.h"

namespace talvex::service::helper::testing {
namespace {

namespace config = talvex::infrastructure::config;
namespace dbus_conn = talvex::infrastructure::dbus_conn;

constexpr char kMockName[] = "org.example.Platform";
constexpr char kMockPath[] = "/org/example/Platform";
constexpr char kMockInterface[] = "org.example.Platform";
// Has to name the same service, path and interface as the three constants above, or the reader
// would look past the mock.
constexpr char kSource[] = "org.example.Platform /org/example/Platform org.example.Platform Serial";

// A stand-in platform service on a private system bus: python3-dbusmock's generic mock object,
// given properties through its org.freedesktop.DBus.Mock interface.
class PlatformService {
 public:
  PlatformService() : bus_(talvex::test::TestBus::Kind::System) {
    bus_.Export();
    mock_ = std::make_unique<talvex::test::ChildProcess>(talvex::test::ChildProcess::Options{
        {"/usr/bin/python3", "-m", "dbusmock", "--system", kMockName, kMockPath, kMockInterface},
        {{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()}},
        {},
        {}});
    // The child needs time to start Python and claim its name; a call sent before that would find
    // no service. The constructor throws because ASSERT macros return from the function and can't
    // be used in a constructor.
    if (!talvex::test::WaitFor([&] { return bus_.HasOwner(kMockName); }, std::chrono::seconds(20))) {
      throw std::runtime_error("dbusmock did not start");
    }
  }
  void AddProperty(const std::string& name, const dbus_conn::Variant& value) {
    auto bus = dbus_conn::SystemBus();
    ASSERT_TRUE(bus);
    // The mock's method takes a variant as its third argument, so the value is boxed once more;
    // unboxed, a string would be sent as a plain string argument.
    auto r = (*bus)->Call(kMockName, kMockPath, "org.freedesktop.DBus.Mock", "AddProperty",
                          {dbus_conn::MakeString(kMockInterface), dbus_conn::MakeString(name),
                           dbus_conn::Variant::Box(value)});
    ASSERT_TRUE(r) << r.error().Text();
  }

 private:
  // Declared before mock_, so it is destroyed after it: the child ends while its bus still exists.
  talvex::test::TestBus bus_;
  std::unique_ptr<talvex::test::ChildProcess> mock_;
};

TEST(ParseSerialSource, TakesExactlyFourValidNames) {
  // Leading, trailing and repeated blanks and a tab are all separators and leave no empty names.
  auto ok = ParseSerialSource("  org.example.Platform\t/org/example/Platform  org.example.Platform Serial ");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->bus_name, "org.example.Platform");
  EXPECT_EQ(ok->path, "/org/example/Platform");
  EXPECT_EQ(ok->interface, "org.example.Platform");
  EXPECT_EQ(ok->property, "Serial");

  // In order: nothing at all, three names, five names, a bus name without a dot, a path without
  // its leading slash, a path ending in a slash, an interface without a dot, and a property name
  // containing one.
  for (const char* bad : {"", "org.example.Platform /org/example/Platform org.example.Platform",
                          "org.example.Platform /org/example/Platform org.example.Platform Serial extra",
                          "nodots /org/example/Platform org.example.Platform Serial",
                          "org.example.Platform org/example org.example.Platform Serial",
                          "org.example.Platform /org/example/ org.example.Platform Serial",
                          "org.example.Platform /org/example/Platform nodots Serial",
                          "org.example.Platform /org/example/Platform org.example.Platform Se.rial"}) {
    EXPECT_FALSE(ParseSerialSource(bad)) << bad;
  }
}

TEST(CurrentSerialSource, TheSettingOverridesTheDefault) {
  // Settings belong to the process, not to a test, so values set by an earlier test have to go
  // first.
  config::ResetForTest();
  auto def = CurrentSerialSource();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->bus_name, "org.freedesktop.hostname1");
  config::SetDefault(kSerialSourceKey, kSource);
  EXPECT_EQ(CurrentSerialSource().value_or(SerialSource{}).bus_name, kMockName);
  config::SetDefault(kSerialSourceKey, "half a setting");
  // A setting that can't be parsed is an error and does not fall back to the default source.
  EXPECT_FALSE(CurrentSerialSource());
}

TEST(CurrentSerialSource, TheInstalledSettingsFileNamesTheDefault) {
  config::ResetForTest();
  ASSERT_TRUE(config::ReadInConfig(std::string(TALVEX_SOURCE_DIR) + "/data/daemon/settings.ini"));
  // Keeps the shipped settings file and the built-in default in step; changing one without the
  // other fails here.
  EXPECT_EQ(config::TrimSpace(config::GetString(kSerialSourceKey)), kDefaultSerialSource);
  EXPECT_TRUE(CurrentSerialSource());
}

TEST(ReadSerial, ReadsTheStringPropertyAndRefusesEverythingElse) {
  PlatformService platform;
  platform.AddProperty("Serial", dbus_conn::MakeString("SN-A1B2-C3"));
  platform.AddProperty("Number", dbus_conn::MakeInt32(7));
  auto source = ParseSerialSource(kSource).value();

  auto serial = ReadSerial(source);
  ASSERT_TRUE(serial) << serial.error().Text();
  EXPECT_EQ(*serial, "SN-A1B2-C3");

  // From here one part of the source is changed at a time: a property of type int32, then a
  // property that doesn't exist.
  source.property = "Number";
  EXPECT_FALSE(ReadSerial(source));
  source.property = "Missing";
  EXPECT_FALSE(ReadSerial(source));
  // Put back before the bus name is changed, so that the absent service is the sole reason for the
  // last failure.
  source.property = "Serial";
  source.bus_name = "org.example.Absent";
  auto absent = ReadSerial(source);
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().Text().find("org.example.Absent"), std::string::npos) << absent.error().Text();
}

using SerialRegistrationTest = AccountServerTest;

TEST_F(SerialRegistrationTest, RegistrationSendsTheConfiguredSerial) {
  PlatformService platform;
  platform.AddProperty("Serial", dbus_conn::MakeString("SN-A1B2-C3"));
  config::SetDefault(kSerialSourceKey, kSource);
  // With no function given, LoadQVSId reads the serial from the configured source, replacing the
  // fixture's fixed "SN-0042".
  sources_.serial = nullptr;  // the system's own source

  auto id = LoadQVSId(sources_);
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_EQ(bind_->Registrations().size(), 1u);
  EXPECT_EQ(bind_->Registrations()[0].serial, "SN-A1B2-C3");
}

TEST_F(SerialRegistrationTest, AnUnreadableSerialFailsTheRegistrationBeforeAnyRequest) {
  PlatformService platform;  // has no "Serial" property
  config::SetDefault(kSerialSourceKey, kSource);
  sources_.serial = nullptr;

  auto id = LoadQVSId(sources_);
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().Text().find("Serial"), std::string::npos) << id.error().Text();
  // The serial is read ahead of the key request, so even the key endpoint sees nothing.
  EXPECT_TRUE(cloud_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(QVSIdPath()));
}

}  // namespace
}  // namespace talvex::service::helper::testing
