// The hardware ID against the fixture machines, and the properties that keep it stable.
#include "hardware/machine_id.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hardware/machine.h"
#include "hardware/utils/text.h"

namespace talvex::hardware {
namespace {

namespace fs = std::filesystem;
using test::hw::Machine;
using test::hw::ReadFixture;

// Gives the word that a fixture's case.txt holds before its first colon, so that method and
// fixture compare as text. Leaving out a default lets compilers that check switches over enums
// report a new enumerator without a case.
std::string MethodName(IDMethod m) {
  switch (m) {
    case IDMethod::kDMI: return "dmi";
    case IDMethod::kDisk: return "disk";
    case IDMethod::kNetwork: return "network";
    case IDMethod::kFile: return "file";
  }
  return "?";
}

// The parameter is the name of a fixture directory, so a new directory is picked up by both tests
// without a change here.
class FixtureID : public ::testing::TestWithParam<std::string> {};

TEST_P(FixtureID, GivesTheExpectedIDByTheExpectedMethod) {
  Machine machine(GetParam());
  const std::string expected = ReadFixture(GetParam(), "expected-id.txt");
  const std::string case_text = ReadFixture(GetParam(), "case.txt");
  const std::string method = case_text.substr(0, case_text.find(':'));
  // ReadFixture keeps a final newline, so expected-id.txt must hold exactly the 64 hex digits of a
  // SHA-256 digest and nothing after them.
  ASSERT_EQ(expected.size(), 64u);

  auto computed = ComputeMachineID();
  ASSERT_TRUE(computed) << computed.error().Text();
  EXPECT_EQ(computed->id, expected);
  EXPECT_EQ(MethodName(computed->method), method);

  // GenMachineID, which remembers its result, must agree with the fresh computation above.
  auto id = GenMachineID();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, expected);
}

TEST_P(FixtureID, IsKeptForTheLifeOfTheProcess) {
  Machine machine(GetParam());
  auto first = GenMachineID();
  ASSERT_TRUE(first);
  // The machine changes under the running process: the remembered ID stays.
  fs::remove_all(machine.root());
  // With both the files and the canned command outputs gone, a new computation would have nothing
  // to read, so an equal ID can only come from memory.
  fs::remove_all(machine.cmd());
  auto second = GenMachineID();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

INSTANTIATE_TEST_SUITE_P(Hwid, FixtureID, ::testing::ValuesIn(test::hw::FixtureCases()),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names, so "network-pci-usb" becomes "network_pci_usb".
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// The files are changed before the first GenMachineID call. After it, the remembered ID would hide
// whether they count.
TEST(MachineID, BiosVendorVersionAndDateDoNotCount) {
  Machine machine("dmi-placeholder-name");
  machine.WriteRoot("/sys/class/dmi/id/bios_vendor", "Other Firmware Ltd\n");
  machine.WriteRoot("/sys/class/dmi/id/bios_version", "9.99\n");
  machine.WriteRoot("/sys/class/dmi/id/bios_date", "01/01/2030\n");
  auto id = GenMachineID();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, ReadFixture("dmi-placeholder-name", "expected-id.txt"));
}

// Uses board_version as the example. It reads as empty in this fixture and is not among the four
// members that Identifies looks at, so DMI still qualifies while the digest changes.
TEST(MachineID, AnyOtherDmiMemberCounts) {
  Machine machine("dmi-placeholder-name");
  machine.WriteRoot("/sys/class/dmi/id/board_version", "1.1\n");
  auto id = GenMachineID();
  ASSERT_TRUE(id);
  EXPECT_NE(*id, ReadFixture("dmi-placeholder-name", "expected-id.txt"));
}

// dmi-placeholder-name decides by DMI; a placeholder product serial sends it to the disk method.
class PlaceholderSerial : public ::testing::TestWithParam<const char*> {};

TEST_P(PlaceholderSerial, DisqualifiesDmi) {
  Machine machine("dmi-placeholder-name");
  machine.WriteRoot("/sys/class/dmi/id/product_serial", std::string(GetParam()) + "\n");
  auto computed = ComputeMachineID();
  ASSERT_TRUE(computed);
  EXPECT_EQ(computed->method, IDMethod::kDisk);
}

// The last two values end up in the file as one and three newlines. Trailing newlines are removed
// on reading, so both become the empty string, which is as invalid as "None".
INSTANTIATE_TEST_SUITE_P(MachineID, PlaceholderSerial,
                         ::testing::Values("None", "NONE", "nOnE", "unknown", "UNKNOWN", "Null", "", "\n\n"));

// Swaps the two names by way of "tmp", since renaming straight onto a name in use would replace it
// or fail. The cards are then listed in another order, but the ID holds because the digested lists
// are sorted.
TEST(MachineID, SwappingTwoCardsInTheInterfaceListKeepsTheID) {
  Machine machine("network-pci-usb");
  const fs::path net = machine.root() / "sys/class/net";
  fs::rename(net / "eth0", net / "tmp");
  fs::rename(net / "wlan0", net / "eth0");
  fs::rename(net / "tmp", net / "wlan0");
  auto computed = ComputeMachineID();
  ASSERT_TRUE(computed);
  EXPECT_EQ(computed->method, IDMethod::kNetwork);
  EXPECT_EQ(computed->id, ReadFixture("network-pci-usb", "expected-id.txt"));
}

TEST(MachineID, MachineIdWithoutFinalNewlineGivesAnotherID) {
  Machine machine("file-method-virtio-nic");
  std::string content = ReadFixture("file-method-virtio-nic", "root/etc/machine-id");
  ASSERT_EQ(content.back(), '\n');
  content.pop_back();
  machine.WriteRoot("/etc/machine-id", content);
  auto computed = ComputeMachineID();
  ASSERT_TRUE(computed);
  EXPECT_EQ(computed->method, IDMethod::kFile);
  EXPECT_NE(computed->id, ReadFixture("file-method-virtio-nic", "expected-id.txt"));
  // The digest covers a JSON object with the file content exactly as read. Without the newline the
  // content needs no escaping here, so it can be pasted between the quotes.
  EXPECT_EQ(computed->id, utils::Sha256Hex("{\"ID\":\"" + content + "\"}"));
}

TEST(MachineID, NothingReadableFailsAndRemembersNothing) {
  Machine machine;  // empty tree, every command fails
  auto id = GenMachineID();
  ASSERT_FALSE(id);
  // The failure carries the errno of a missing file. Because it is not remembered, the same
  // process gets an ID as soon as /etc/machine-id appears.
  EXPECT_TRUE(id.error().IsErrno(ENOENT)) << id.error().Text();
  machine.WriteRoot("/etc/machine-id", "0123\n");
  auto later = GenMachineID();
  ASSERT_TRUE(later) << later.error().Text();
  // In the digested text the newline is the two characters backslash and n, as JSON writes it,
  // hence the doubled backslash.
  EXPECT_EQ(*later, utils::Sha256Hex("{\"ID\":\"0123\\n\"}"));
}

TEST(MachineID, DiskWithoutSerialFallsThroughToTheNetwork) {
  // network-pci-usb: sda holds "/" itself but has neither serial nor partitions.
  Machine machine("network-pci-usb");
  auto computed = ComputeMachineID();
  ASSERT_TRUE(computed);
  EXPECT_EQ(computed->method, IDMethod::kNetwork);
}

TEST(MachineID, FailingLsblkSkipsTheDiskMethod) {
  Machine machine("disk-product-serial-none");
  fs::remove(machine.cmd() / "lsblk.json");
  auto computed = ComputeMachineID();
  ASSERT_TRUE(computed);
  EXPECT_EQ(computed->method, IDMethod::kNetwork);
}

TEST(MachineID, DiskMethodDigestsTheDmiAsReadWithBiosEmptied) {
  // Unreadable DMI: the disk method digests twelve empty strings and the serial.
  Machine machine("disk-product-serial-none");
  fs::remove_all(machine.root() / "sys/class/dmi");
  auto computed = ComputeMachineID();
  ASSERT_TRUE(computed);
  EXPECT_EQ(computed->method, IDMethod::kDisk);
  // Member names and their order are part of the digested text, so renaming or reordering them
  // would change existing IDs. The two blanks at the end of the serial count as well: it is not
  // trimmed.
  EXPECT_EQ(computed->id,
            utils::Sha256Hex("{\"bios_vendor\":\"\",\"bios_version\":\"\",\"bios_date\":\"\",\"board_name\":\"\","
                             "\"board_serial\":\"\",\"board_vendor\":\"\",\"board_version\":\"\","
                             "\"product_name\":\"\",\"product_family\":\"\",\"product_serial\":\"\","
                             "\"product_uuid\":\"\",\"product_version\":\"\",\"DiskSerial\":\"S5H9NS0N987654  \"}"));
}

TEST(MachineID, NetworkObjectWritesNullListsWithoutCards) {
  dmi::DMI d;
  d.ProductName = "<x>";
  const std::string text = NetworkObjectJSON(d, "cpu\x01\xff", {});
  EXPECT_NE(text.find("\"product_name\":\"\\u003cx\\u003e\""), std::string::npos) << text;
  EXPECT_NE(text.find(",\"CPU\":\"cpu\\u0001\\ufffd\",\"ProductList\":null,\"VendorList\":null,\"AddressList\":null}"),
            std::string::npos)
      << text;
}

TEST(MachineID, NetworkListsAreSortedEachOnItsOwn) {
  std::vector<network::Network> cards(2);
  cards[0].Vendor = "b";
  cards[0].Product = "B852";
  cards[0].Address = "2";
  cards[1].Vendor = "a";
  cards[1].Product = "a811";
  cards[1].Address = "3";
  const std::string text = NetworkObjectJSON({}, "c", cards);
  // Sorting goes by byte value, so "B852" comes before "a811". As each list is sorted alone, equal
  // positions no longer belong to one card: "B852" now stands beside vendor "a", though its card
  // has vendor "b".
  EXPECT_NE(text.find("\"ProductList\":[\"B852\",\"a811\"],\"VendorList\":[\"a\",\"b\"],\"AddressList\":[\"2\",\"3\"]}"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace talvex::hardware
