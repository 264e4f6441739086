#pragma once
// Network cards, from /sys/class/net, lspci and lsusb.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/base/error.h"

namespace talvex::hardware::network {

// The card part of a network card.
struct CardInfo {
  std::string Name;     // lspci vendor and device names, or lsusb's description
  std::string Vendor;   // vendor id ("10EC", "0bda")
  std::string Product;  // device id
  std::string Slot;     // "pci" or "usb"

  bool operator==(const CardInfo&) const = default;
};

// JSON members in this order: "Name", "Vendor", "Product", "Slot", "Address", "IP".
struct Network : CardInfo {
  std::string Address;  // MAC address
  std::string IP;       // IPv4 address text

  bool operator==(const Network&) const = default;
};

// KEY=VALUE lines of a device uevent, split at the first "="; empty lines are skipped and a line
// without "=" is an error.
infrastructure::base::Result<std::map<std::string, std::string>> ParseUevent(std::string_view text);

// "Key:<blanks>value" lines of "lspci -vmm" output (key as is, value trimmed); empty lines are
// skipped and a line without ":" is an error.
infrastructure::base::Result<std::map<std::string, std::string>> ParseLspci(std::string_view text);

// The description of "lsusb -d vendor:product" output: the text after "ID ", the id pair and one
// blank, up to the end of that line ("" when there is no blank after the ids); an error without "ID ".
infrastructure::base::Result<std::string> ParseLsusbName(std::string_view text);

// The USB vendor and product ids of a uevent's PRODUCT value ("3/bda/a811/200" -> "0bda", "a811";
// "bda/a811/200" likewise), zero-padded to four characters; fails with
// "invalid uevent format, items < 3" when it has fewer than three parts.
infrastructure::base::Result<std::pair<std::string, std::string>> UsbIds(std::string_view product);

// The card part of a device from its uevent, running lspci or lsusb.
infrastructure::base::Result<CardInfo> ReadCardInfo(const std::map<std::string, std::string>& uevent);

// The IPv4 address of an interface ("0.0.0.0" when it has none).
std::string InterfaceIPv4(std::string_view name);

// The physical network cards in name order, afresh; fails when any card cannot be described.
infrastructure::base::Result<std::vector<Network>> GetNetworkList();

// The cards as a JSON array (the wire form), or "null" when there are none.
std::string NetworkListJSON(const std::vector<Network>& cards);

}  // namespace talvex::hardware::network
