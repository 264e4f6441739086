/*
 * Checks the hardware record from its text parsers up to the assembled result. The parser tests
 * pass strings straight in, while the tests that read the system first create a Machine, either
 * bare or from a named fixture, and write extra files into it before the call. Together the
 * GetHardware tests fix the failure rule: without a hardware ID there is no record at all, while
 * the other unreadable sources leave zero, an empty string or the text "null" in their own fields.
 */
#include "infrastructure/hardware/hardware.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hardware/disk/disk.h"
#include "hardware/machine.h"

namespace talvex::infrastructure::hardware {
namespace {

using test::hw::Machine;
using test::hw::ReadFixture;

// The text is "Talvex ", then the type and a space, then the version. A missing type and the type
// Desktop both drop out together with their space, and an empty file still leaves "Talvex " with
// its trailing space.
TEST(OsTextFromVersionFile, ReleaseVersionAndType) {
  // Lines are trimmed as a whole but not around the "=". In the untrimmed row "Version = 20"
  // therefore stores the key "Version ", which is not found, and " Pro" keeps its space, giving
  // "Talvex  Pro " with two spaces and no version.
  struct Case {
    const char* what;
    const char* ini;
    const char* text;
  } cases[] = {
      {"professional", "[Release]\nVersion=20\nType=Professional\n", "Talvex Professional 20"},
      {"desktop", "[Release]\nVersion=20\nType=Desktop\n", "Talvex 20"},
      {"no type", "[Release]\nVersion=23\n", "Talvex 23"},
      {"nothing", "", "Talvex "},
      {"comments, blanks, lines before any section",
       "Version=1\n# [Release]\n\n  [Release]  \n  Version=24\t\n;x\nType=Server\n", "Talvex Server 24"},
      {"key and value untrimmed", "[Release]\nVersion = 20\nType= Pro\n", "Talvex  Pro "},
      {"brackets stripped", "[[Release]]\nVersion=7\n", "Talvex 7"},
      {"later section of the same name replaces", "[Release]\nVersion=1\nType=A\n[Other]\n[Release]\nVersion=2\n",
       "Talvex 2"},
      {"first = splits", "[Release]\nVersion=2=3\n", "Talvex 2=3"},
      {"CRLF", "[Release]\r\nVersion=5\r\n", "Talvex 5"},
  };
  // EXPECT keeps the loop going after a mismatch, so one run reports all failing rows, each by its
  // label.
  for (const auto& c : cases) EXPECT_EQ(OsTextFromVersionFile(c.ini), c.text) << c.what;
}

TEST(OsTextFromVersionFile, ReadingEndsAtAnOverlongLine) {
  // The filler is one line of 71680 characters. It starts with '#', so only its length can stop
  // the reader; what was read before it is kept.
  const std::string ini = "[Release]\nVersion=1\n" + std::string(70 * 1024, '#') + "\nVersion=2\n";
  EXPECT_EQ(OsTextFromVersionFile(ini), "Talvex 1");
}

TEST(HostnameFromFile, OneFinalNewlineRemoved) {
  EXPECT_EQ(HostnameFromFile("box\n"), "box");
  EXPECT_EQ(HostnameFromFile("box\n\n"), "box\n");
  EXPECT_EQ(HostnameFromFile("box"), "box");
  EXPECT_EQ(HostnameFromFile(""), "");
}

TEST(GetOsAndHostname, MissingFilesGiveEmptyTexts) {
  Machine machine;
  auto none = GetOsAndHostname();
  EXPECT_EQ(none.OS, "");
  EXPECT_EQ(none.Hostname, "");
  machine.WriteRoot("/etc/talvex-version", "[Release]\nVersion=20\nType=Professional\n");
  machine.WriteRoot("/etc/hostname", "talvex-pc\n");
  // The second call must see files written after the first one, so a result remembered from the
  // first call would fail here.
  auto both = GetOsAndHostname();
  EXPECT_EQ(both.OS, "Talvex Professional 20");
  EXPECT_EQ(both.Hostname, "talvex-pc");
}

TEST(HardwareBytes, KeysInOrderWithWireEscaping) {
  Hardware h;
  h.ID = "abc";
  h.Hostname = "h<1>";
  h.OS = "Talvex 20";
  h.CPU = "c\xff";
  h.Laptop = true;
  h.Memory = 8000000;
  h.DiskTotal = -1;
  // Both lists are strings that already hold JSON, so they are quoted and escaped once more inside
  // the record.
  h.NetworkCardList = "null";
  h.DiskList = R"([{"Name":"sda"}])";
  h.Dmi.BiosVendor = "A&B";
  // These three bytes are U+2028, which is written as an escape although JSON allows it raw.
  h.Dmi.ProductVersion = "\xE2\x80\xA8";
  EXPECT_EQ(h.Bytes(),
            R"({"id":"abc","hostname":"h\u003c1\u003e","username":"","os":"Talvex 20","cpu":"c\ufffd","laptop":true,)"
            R"("memory":8000000,"disk_total":-1,"network_cards":"null","disk_list":"[{\"Name\":\"sda\"}]",)"
            R"("dmi":{"bios_vendor":"A\u0026B","bios_version":"","bios_date":"","board_name":"","board_serial":"",)"
            R"("board_vendor":"","board_version":"","product_name":"","product_family":"","product_serial":"",)"
            R"("product_uuid":"","product_version":"\u2028"}})");
}

TEST(GetHardware, FillsTheRecordFromTheMachine) {
  Machine machine("network-pci-usb");
  machine.WriteRoot("/etc/hostname", "talvex-pc\n");
  machine.WriteRoot("/etc/talvex-version", "[Release]\nVersion=23\n");
  machine.WriteRoot("/proc/meminfo", "MemTotal:        8000000 kB\nMemFree: 1 kB\n");
  machine.WriteRoot("/sys/class/power_supply/BAT0/type", "Battery\n");
  machine.WriteRoot("/sys/class/power_supply/BAT0/uevent", "POWER_SUPPLY_NAME=BAT0\n");

  auto h = GetHardware();
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->ID, ReadFixture("network-pci-usb", "expected-id.txt"));
  EXPECT_EQ(h->Hostname, "talvex-pc");
  // Username stays empty here; the helper client fills it in from USER.
  EXPECT_EQ(h->Username, "");
  EXPECT_EQ(h->OS, "Talvex 23");
  EXPECT_EQ(h->CPU, "AMD Ryzen 5 5600G with Radeon Graphics");
  EXPECT_TRUE(h->Laptop);
  EXPECT_EQ(h->Memory, 8000000);
  // lsblk sizes are bytes and the total is in KiB: 286813151232 / 1024 = 280090968.
  EXPECT_EQ(h->DiskTotal, (256060514304 + 30752636928) / 1024);
  EXPECT_EQ(h->Dmi.ProductName, "B550M DS3H");
  EXPECT_EQ(h->Dmi.ProductFamily, "");
  EXPECT_EQ(h->Dmi.BiosVendor, "American Megatrends International, LLC.");  // the record keeps the BIOS members

  auto disks = talvex::hardware::disk::ParseLsblk(ReadFixture("network-pci-usb", "cmd/lsblk.json"));
  ASSERT_TRUE(disks);
  EXPECT_EQ(h->DiskList, talvex::hardware::disk::DiskListJSON(*disks));
  // The comparison above uses the same parser as the code under test, so this literal prefix pins
  // the format independently, including the padding spaces in the vendor.
  EXPECT_EQ(h->DiskList.rfind(R"([{"Name":"sda","Model":"KINGSTON SA400S37240G","Serial":"","Vendor":"ATA     ")", 0), 0u);

  // The card list is JSON text; the IP depends on the host running the test.
  auto cards = nlohmann::json::parse(h->NetworkCardList);
  ASSERT_TRUE(cards.is_array());
  ASSERT_EQ(cards.size(), 3u);
  // Key order is checked on the raw text because nlohmann::json sorts object keys when parsing.
  // Position 1 is directly after the opening bracket.
  EXPECT_EQ(h->NetworkCardList.find("{\"Name\":"), 1u);
  EXPECT_NE(h->NetworkCardList.find(R"("Vendor":"0bda","Product":"a811","Slot":"usb","Address":"00:e0:4c:81:1a:01","IP":")"),
            std::string::npos);
  EXPECT_EQ(cards[0]["Vendor"], "10EC");
  EXPECT_EQ(cards[2]["Product"], "B852");
}

TEST(GetHardware, FailedReadersLeaveTheirFieldsEmpty) {
  // file-method-virtio-nic: no DMI, the card list fails; no OS files, no meminfo, no batteries, lsblk gone.
  Machine machine("file-method-virtio-nic");
  std::filesystem::remove(machine.cmd() / "lsblk.json");
  auto h = GetHardware();
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->ID, ReadFixture("file-method-virtio-nic", "expected-id.txt"));
  EXPECT_EQ(h->OS, "");
  EXPECT_EQ(h->Hostname, "");
  EXPECT_EQ(h->CPU, "Intel Xeon Processor (Icelake)");
  EXPECT_FALSE(h->Laptop);
  EXPECT_EQ(h->Memory, 0);
  EXPECT_EQ(h->DiskTotal, 0);
  // A failed list is the JSON text "null", not an empty string, so the field still parses as JSON.
  EXPECT_EQ(h->NetworkCardList, "null");
  EXPECT_EQ(h->DiskList, "null");
  EXPECT_EQ(h->Dmi, DMI{});
}

TEST(GetHardware, EmptyDiskListGivesNoTotal) {
  Machine machine("dmi-escaping");
  // Here lsblk succeeds but lists no devices, which must look the same as a failed lsblk: "null"
  // and a total of 0.
  machine.WriteCmd("lsblk.json", R"({"blockdevices":[]})");
  auto h = GetHardware();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->DiskList, "null");
  EXPECT_EQ(h->DiskTotal, 0);
  EXPECT_EQ(h->ID, ReadFixture("dmi-escaping", "expected-id.txt"));
}

TEST(GetHardware, FailsOnlyWithTheHardwareID) {
  Machine machine;
  // A readable hostname shows that a partly filled record is not returned when the ID fails.
  machine.WriteRoot("/etc/hostname", "x\n");
  auto h = GetHardware();
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().IsErrno(ENOENT)) << h.error().Text();
}

}  // namespace
}  // namespace talvex::infrastructure::hardware
