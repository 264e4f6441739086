#include "hardware/network/network.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "hardware/machine.h"

namespace talvex::hardware::network {
namespace {

using test::hw::Machine;

TEST(ParseUevent, KeyValueLinesSplitAtTheFirstEquals) {
  auto f = ParseUevent("DRIVER=r8169\n\nMODALIAS=a=b\nEMPTY=\n");
  ASSERT_TRUE(f);
  // Three entries: the blank line adds none, and EMPTY counts although its value is empty.
  EXPECT_EQ(f->size(), 3u);
  EXPECT_EQ((*f)["MODALIAS"], "a=b");
  EXPECT_EQ((*f)["EMPTY"], "");
  EXPECT_FALSE(ParseUevent("DRIVER=x\nno equals sign\n"));
  EXPECT_TRUE(ParseUevent(""));
}

// The split is at the first colon, so "03:00.0" and "A: B" keep theirs, and blanks around the
// value are dropped.
TEST(ParseLspci, TrimsValuesSkipsBlankLinesRefusesLinesWithoutColon) {
  auto f = ParseLspci("Slot:\t03:00.0\nVendor:\tRealtek Semiconductor Co., Ltd.\nDevice:\tA: B \n\n");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["Slot"], "03:00.0");
  EXPECT_EQ((*f)["Vendor"], "Realtek Semiconductor Co., Ltd.");
  EXPECT_EQ((*f)["Device"], "A: B");
  EXPECT_FALSE(ParseLspci("Vendor:\tX\npciutils warning\n"));
}

TEST(ParseLsusbName, TextAfterTheIdPair) {
  EXPECT_EQ(ParseLsusbName("Bus 001 Device 005: ID 0bda:a811 Realtek Semiconductor Corp. RTL8811AU\n"),
            "Realtek Semiconductor Corp. RTL8811AU");
  EXPECT_EQ(ParseLsusbName("Bus 001 Device 005: ID 0bda:a811\n"), "");
  // The name ends with its line, so the following line is not taken for it. An id pair without a
  // name gives an empty name, while text without an id pair is a failure.
  EXPECT_EQ(ParseLsusbName("Bus 001 Device 005: ID 0bda:a811\nnext line\n"), "");
  auto none = ParseLsusbName("nothing here\n");
  EXPECT_FALSE(none);
  EXPECT_FALSE(ParseLsusbName(""));
}

// With four parts the first is skipped, so "3/bda/a811/200" gives bda and a811. The cases with
// three or five parts take the first two. Short ids are padded with zeros to four characters, even
// empty ones as in "//", and longer ones are not cut.
TEST(UsbIds, PartsAndPadding) {
  struct Case {
    const char* product;
    const char* vendor;
    const char* device;
  } cases[] = {{"3/bda/a811/200", "0bda", "a811"},
               {"bda/a811/200", "0bda", "a811"},
               {"1/2/3/4/5", "0001", "0002"},
               {"//", "0000", "0000"},
               {"12345/6/7", "12345", "0006"}};
  for (const auto& c : cases) {
    auto ids = UsbIds(c.product);
    ASSERT_TRUE(ids) << c.product;
    EXPECT_EQ(ids->first, c.vendor) << c.product;
    EXPECT_EQ(ids->second, c.device) << c.product;
  }
  for (const char* bad : {"", "bda/a811", "virtio:d00000001v00001AF4"}) {
    auto ids = UsbIds(bad);
    ASSERT_FALSE(ids) << bad;
    EXPECT_EQ(ids.error().Text(), "invalid uevent format, items < 3");
  }
}

TEST(GetNetworkList, PciAndUsbCardsInNameOrderWithoutVirtualOnes) {
  Machine machine("network-pci-usb");
  auto cards = GetNetworkList();
  ASSERT_TRUE(cards) << cards.error().Text();
  // Must stop the test on a mismatch, since the loop below indexes exactly three cards.
  ASSERT_EQ(cards->size(), 3u);
  struct Want {
    const char *name, *vendor, *product, *slot, *address;
  } want[] = {
      {"Realtek Semiconductor Co., Ltd. RTL8111/8168/8411 PCI Express Gigabit Ethernet Controller", "10EC", "8168",
       "pci", "a8:5e:45:12:34:56"},
      {"Realtek Semiconductor Corp. RTL8811AU 802.11a/b/g/n/ac WLAN Adapter", "0bda", "a811", "usb",
       "00:e0:4c:81:1a:01"},
      {"Realtek Semiconductor Co., Ltd. RTL8852BE PCIe 802.11ax Wireless Network Controller", "10EC", "B852", "pci",
       "5c:80:b6:aa:bb:cc"},
  };
  for (size_t i = 0; i < 3; ++i) {
    const auto& c = (*cards)[i];
    EXPECT_EQ(c.Name, want[i].name);
    EXPECT_EQ(c.Vendor, want[i].vendor);
    EXPECT_EQ(c.Product, want[i].product);
    EXPECT_EQ(c.Slot, want[i].slot);
    EXPECT_EQ(c.Address, want[i].address);
    // No fixed address can be expected, as IPv4 addresses depend on the host that runs the test.
    EXPECT_FALSE(c.IP.empty());
  }
  // One command per card, in list order. The USB vendor id is already padded to "0bda" when it
  // reaches lsusb.
  EXPECT_EQ(machine.Calls(), "lspci -vmm -s 0000:03:00.0\nlsusb -d 0bda:a811\nlspci -vmm -s 0000:02:00.0\n");
}

TEST(GetNetworkList, DeviceWithoutPciSlotOrUsbProductFailsTheList) {
  Machine machine("file-method-virtio-nic");
  auto cards = GetNetworkList();
  ASSERT_FALSE(cards);
  // This is the error of UsbIds, so a device without a PCI slot is taken for a USB one. One such
  // device fails the whole list instead of being left out.
  EXPECT_EQ(cards.error().Text(), "invalid uevent format, items < 3");
}

TEST(GetNetworkList, FailuresOfTheDescriptionFailTheList) {
  struct Case {
    const char* what;
    const char* uevent;
  } cases[] = {
      {"lspci fails", "PCI_ID=1:2\nPCI_SUBSYS_ID=3:4\nPCI_SLOT_NAME=0000:09:00.0\n"},
      {"PCI id without colon", "PCI_ID=10EC8168\nPCI_SUBSYS_ID=3:4\nPCI_SLOT_NAME=0000:03:00.0\n"},
      {"subsystem id missing", "PCI_ID=10EC:8168\nPCI_SLOT_NAME=0000:03:00.0\n"},
      {"lsusb fails", "PRODUCT=dead/beef/1\n"},
      {"uevent line without =", "PCI_SLOT_NAME=0000:03:00.0\ngarbage\n"},
  };
  for (const auto& c : cases) {
    // A fresh Machine per case restores the fixture's tree, so no case sees the uevent of the one
    // before.
    Machine machine("dmi-placeholder-name");  // enp3s0 is PCI 0000:03:00.0, lspci output present
    machine.WriteRoot("/sys/class/net/enp3s0/device/uevent", c.uevent);
    EXPECT_FALSE(GetNetworkList()) << c.what;
  }
  Machine unreadable("dmi-placeholder-name");
  std::filesystem::remove(unreadable.root() / "sys/class/net/enp3s0/device/uevent");
  EXPECT_FALSE(GetNetworkList());
}

// The slot name contains shell syntax. Unquoted, the shell would end the command at the semicolon,
// the log would stop after "-s x", and touch would create the file "pwned".
TEST(GetNetworkList, HostileSlotNameStaysOneArgument) {
  Machine machine("dmi-placeholder-name");
  machine.WriteRoot("/sys/class/net/enp3s0/device/uevent",
                    "PCI_ID=1:2\nPCI_SUBSYS_ID=3:4\nPCI_SLOT_NAME=x; touch \"$HW_CMD_DIR/pwned\" #\n");
  EXPECT_FALSE(GetNetworkList());
  EXPECT_FALSE(std::filesystem::exists(machine.cmd() / "pwned"));
  EXPECT_EQ(machine.Calls(), "lspci -vmm -s x; touch \"$HW_CMD_DIR/pwned\" #\n");
}

// The tree has no sys/class/net at all, which counts as no cards and not as an error.
TEST(GetNetworkList, NoInterfacesGiveAnEmptyList) {
  Machine machine;
  auto cards = GetNetworkList();
  ASSERT_TRUE(cards);
  EXPECT_TRUE(cards->empty());
}

TEST(NetworkListJSON, MembersInOrder) {
  // An empty list is written as null, not [].
  EXPECT_EQ(NetworkListJSON({}), "null");
  Network n;
  n.Name = "A & B";
  n.Vendor = "10EC";
  n.Product = "8168";
  n.Slot = "pci";
  n.Address = "a8:a1";
  n.IP = "0.0.0.0";
  EXPECT_EQ(NetworkListJSON({n}),
            R"([{"Name":"A \u0026 B","Vendor":"10EC","Product":"8168","Slot":"pci","Address":"a8:a1","IP":"0.0.0.0"}])");
}

TEST(InterfaceIPv4, UnknownInterfaceGivesZeroAddress) {
  EXPECT_EQ(InterfaceIPv4("hw-test-none0"), "0.0.0.0");
  // Forty characters are more than a Linux interface name can hold, and this too must give the
  // zero address.
  EXPECT_EQ(InterfaceIPv4(std::string(40, 'x')), "0.0.0.0");
  EXPECT_EQ(InterfaceIPv4("lo"), "127.0.0.1");
}

}  // namespace
}  // namespace talvex::hardware::network
