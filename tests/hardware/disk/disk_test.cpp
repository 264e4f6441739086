/*
 * Checks the path from lsblk's JSON output to disk records and on to the JSON written from them.
 * Most tests hand ParseLsblk() a literal or a recorded fixture to pin down serials, the root disk,
 * sizes and tolerance for odd input. The last one runs GetDiskList() against a prepared Machine,
 * which supplies the command's output and logs the call.
 */
#include "hardware/disk/disk.h"

#include <gtest/gtest.h>

#include "hardware/machine.h"
#include "hardware/utils/text.h"

namespace talvex::hardware::disk {
namespace {

using test::hw::ReadFixture;

TEST(ParseLsblk, FixtureOutputsRootDiskAndSerials) {
  struct Case {
    const char* fixture;
    std::vector<std::string> names;
    std::string root;  // name of the RootMounted disk, "" for none
    std::string root_serial;
  } cases[] = {
      {"disk-product-serial-none", {"loop0", "sda", "nvme0n1"}, "nvme0n1", "S5H9NS0N987654  "},
      {"network-pci-usb", {"sda", "sdb"}, "sda", ""},  // its own uuid does not count
      {"file-method-virtio-nic", {"vda"}, "", ""},
  };
  for (const auto& c : cases) {
    auto disks = ParseLsblk(ReadFixture(c.fixture, "cmd/lsblk.json"));
    ASSERT_TRUE(disks) << c.fixture << ": " << disks.error().Text();
    std::vector<std::string> names;
    std::string root, root_serial;
    for (const auto& d : *disks) {
      names.push_back(d.Name);
      if (d.RootMounted) {
        // At most one disk of a fixture may be marked as root; a second one would otherwise
        // silently overwrite the first.
        EXPECT_TRUE(root.empty()) << c.fixture;
        root = d.Name;
        root_serial = d.Serial;
      }
    }
    EXPECT_EQ(names, c.names) << c.fixture;
    EXPECT_EQ(root, c.root) << c.fixture;
    EXPECT_EQ(root_serial, c.root_serial) << c.fixture;
  }
}

TEST(ParseLsblk, FieldsAsReported) {
  auto disks = ParseLsblk(ReadFixture("disk-product-serial-none", "cmd/lsblk.json"));
  ASSERT_TRUE(disks);
  const Disk& sda = (*disks)[1];
  // The padding blanks that lsblk reports are part of the expected value; the parser does not trim
  // them.
  EXPECT_EQ(sda.Vendor, "ATA     ");
  EXPECT_EQ(sda.Model, "Samsung SSD 860 EVO 500GB");
  EXPECT_EQ(sda.Serial, "S3Z9NB0K123456W");
  EXPECT_EQ(sda.Size, 500107862016);
  const Disk& loop = (*disks)[0];
  EXPECT_EQ(loop.Vendor, "");
  EXPECT_EQ(loop.Serial, "");  // no serial, no partitions
}

// A disk without a serial gets a hash of its partitions' uuids as a substitute.
TEST(ParseLsblk, SerialFromPartitionUuids) {
  auto disks = ParseLsblk(R"({"blockdevices":[{"name":"vda","serial":null,"children":[
      {"name":"vda1","uuid":"u1"},{"name":"vda2","uuid":null},{"name":"vda3","uuid":""},{"name":"vda4","uuid":"u2",
       "children":[{"name":"lv","uuid":"deep"}]}]}]})");
  ASSERT_TRUE(disks);
  // The null and empty uuids are left out without leaving an extra "+", and "deep" is ignored
  // because it sits one level below the partitions.
  EXPECT_EQ((*disks)[0].Serial, utils::Sha256Hex("u1+u2"));
  // The virtio fixture disk: one partition.
  auto vda = ParseLsblk(ReadFixture("file-method-virtio-nic", "cmd/lsblk.json"));
  ASSERT_TRUE(vda);
  // With a single partition the hash covers the bare uuid, with no separator.
  EXPECT_EQ((*vda)[0].Serial, utils::Sha256Hex("6e7f8091-a2b3-4c4d-9e5f-60718293a4b5"));
}

// Children are searched in order, and the first one with a non-empty children list ends the
// search, whether or not root is found inside it. In the first case sda1 holds just /home, so the
// "/" on sda2 is never reached and the disk is not marked.
TEST(ParseLsblk, RootSearchEndsAtTheFirstChildWithChildren) {
  struct Case {
    const char* what;
    const char* json;
    bool root;
  } cases[] = {
      {"root on the second partition after a volume group",
       R"({"blockdevices":[{"name":"sda","children":[
            {"name":"sda1","children":[{"name":"vg-home","mountpoint":"/home"}]},
            {"name":"sda2","mountpoint":"/"}]}]})",
       false},
      {"root inside the volume group",
       R"({"blockdevices":[{"name":"sda","children":[
            {"name":"sda1","children":[{"name":"vg-root","mountpoint":"/"}]},{"name":"sda2"}]}]})",
       true},
      {"root before the volume group",
       R"({"blockdevices":[{"name":"sda","children":[
            {"name":"sda1","mountpoint":"/"},{"name":"sda2","children":[{"name":"x"}]}]}]})",
       true},
      {"device itself", R"({"blockdevices":[{"name":"sda","mountpoint":"/"}]})", true},
      {"mount point not exactly /", R"({"blockdevices":[{"name":"sda","mountpoint":"/ "}]})", false},
      {"empty children list does not stop the search",
       R"({"blockdevices":[{"name":"sda","children":[{"name":"a","children":[]},{"name":"b","mountpoint":"/"}]}]})",
       true},
  };
  for (const auto& c : cases) {
    auto disks = ParseLsblk(c.json);
    ASSERT_TRUE(disks) << c.what;
    EXPECT_EQ((*disks)[0].RootMounted, c.root) << c.what;
  }
}

TEST(ParseLsblk, SizeForms) {
  // Numbers may come bare or as strings, but a string must be entirely numeric: "20G" and " 7"
  // give 0. A fraction is cut off, so 1.9 gives 1. An integer too large for int64_t is held at
  // INT64_MAX, whereas 1e300 gives 0.
  struct Case {
    const char* size;
    int64_t want;
  } cases[] = {{"1024", 1024},   {"\"2048\"", 2048}, {"\"20G\"", 0},         {"1.9", 1},
               {"true", 0},      {"null", 0},        {"[1]", 0},             {"1e300", 0},
               {"-5", -5},       {"\" 7\"", 0},      {"18446744073709551615", INT64_MAX}};
  for (const auto& c : cases) {
    // The size is inserted as raw JSON, so the quotes in the table decide whether the parser sees
    // a string or a number.
    auto disks = ParseLsblk(std::string(R"({"blockdevices":[{"name":"d","size":)") + c.size + "}]}");
    ASSERT_TRUE(disks) << c.size;
    EXPECT_EQ((*disks)[0].Size, c.want) << c.size;
  }
}

TEST(ParseLsblk, HostileOutputFailsCleanly) {
  // 100000 open brackets would exhaust the stack of a parser that recursed for each one without a
  // limit.
  const std::string deep = std::string(R"({"blockdevices":[)") + std::string(100000, '[');
  for (const std::string& text : {std::string(), std::string("lsblk: error"), std::string("[]"),
                                 std::string(R"({"blockdevices":{}})"), std::string(R"({"blockdevices":[1]})"),
                                 std::string(R"({"blockdevices":[{"name":5}]})"),
                                 std::string(R"({"blockdevices":[{"children":"x"}]})"),
                                 std::string(R"({"blockdevices":[]} trailing)"), deep}) {
    // Only the first 60 characters are printed, as the nested input is huge.
    EXPECT_FALSE(ParseLsblk(text)) << text.substr(0, 60);
  }
}

TEST(ParseLsblk, LenientWhereADecoderIs) {
  // A null document or a missing device list means no disks, in contrast to a list of the wrong
  // type, which is an error.
  auto none = ParseLsblk("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto missing = ParseLsblk(R"({"other":1})");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // Member names match regardless of letter case; stray bytes read as U+FFFD; nulls read as empty.
  auto odd = ParseLsblk("{\"BlockDevices\":[null,{\"NAME\":\"sd\xff\",\"Serial\":\"S\"}]}");
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 2u);
  // A null entry is kept as a blank disk, so the positions of later entries do not shift.
  EXPECT_EQ((*odd)[0], Disk{});
  EXPECT_EQ((*odd)[1].Name, "sd\xEF\xBF\xBD");
  EXPECT_EQ((*odd)[1].Serial, "S");
}

TEST(DiskListJSON, MembersInOrderWithWireEscaping) {
  // An empty list is written as null, not as [].
  EXPECT_EQ(DiskListJSON({}), "null");
  Disk d{"sda", "M<1>", "S&\"", "V\x01", 512, true};
  EXPECT_EQ(DiskListJSON({d, Disk{}}),
            R"([{"Name":"sda","Model":"M\u003c1\u003e","Serial":"S\u0026\"","Vendor":"V\u0001","Size":512,)"
            R"("RootMounted":true},{"Name":"","Model":"","Serial":"","Vendor":"","Size":0,"RootMounted":false}])");
}

TEST(GetDiskList, RunsLsblkAndFailsWithIt) {
  test::hw::Machine machine("dmi-escaping");
  auto disks = GetDiskList();
  ASSERT_TRUE(disks) << disks.error().Text();
  ASSERT_EQ(disks->size(), 1u);
  // The whole command line is compared, so changing the requested columns or their order means
  // updating this string.
  EXPECT_EQ(machine.Calls(), "lsblk -J -bno NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID\n");

  // With its recorded output gone the command exits with 1, and GetDiskList() has to pass that on
  // as an error instead of returning an empty list.
  std::filesystem::remove(machine.cmd() / "lsblk.json");
  auto failed = GetDiskList();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "lsblk: exit status 1");
}

}  // namespace
}  // namespace talvex::hardware::disk
