/*
 * Lists the physical network cards with their ids, readable name, hardware address and IPv4
 * address. GetNetworkList walks the interfaces in sysfs and skips virtual ones; ReadCardInfo then
 * uses the device's uevent to tell PCI from USB and asks lspci or lsusb for the name.
 * InterfaceIPv4 asks the kernel for the address. A card that cannot be identified fails the whole
 * list, which makes ComputeMachineID fall back to its last method.
 */
#include "hardware/network/network.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "hardware/utils/command.h"
#include "hardware/utils/text.h"
#include "infrastructure/base/file.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/base/sysroot.h"

namespace talvex::hardware::network {

namespace fs = std::filesystem;
using infrastructure::base::Error;
using infrastructure::base::Fail;
using infrastructure::base::Result;

// Stricter than the battery parser: a non-empty line without "=" fails the whole text. Only the
// first "=" splits, so values may contain more, and a repeated key keeps its last value.
Result<std::map<std::string, std::string>> ParseUevent(std::string_view text) {
  std::map<std::string, std::string> fields;
  for (std::string_view line : utils::Split(text, '\n')) {
    if (line.empty()) continue;
    const auto kv = utils::SplitFirst(line, '=');
    if (!kv) return Fail("invalid uevent line, no \"=\"");
    fields[std::string(kv->first)] = std::string(kv->second);
  }
  return fields;
}

Result<std::map<std::string, std::string>> ParseLspci(std::string_view text) {
  std::map<std::string, std::string> fields;
  for (std::string_view line : utils::Split(text, '\n')) {
    if (line.empty()) continue;
    const auto kv = utils::SplitFirst(line, ':');
    if (!kv) return Fail("invalid lspci line, no \":\"");
    // Splitting at the first colon keeps those in the value: "Slot: 00:1f.6" gives the key "Slot"
    // and the value "00:1f.6". The padding after the colon is trimmed.
    fields[std::string(kv->first)] = std::string(utils::TrimBlanks(kv->second));
  }
  return fields;
}

// Takes the text after the id on the first line that has one: "ID 0bda:8153 Some Adapter" gives
// "Some Adapter". Later devices in the output are ignored.
Result<std::string> ParseLsusbName(std::string_view text) {
  const size_t at = text.find("ID ");
  if (at == std::string_view::npos) return Fail("invalid lsusb output, no \"ID \"");
  std::string_view rest = text.substr(at + 3);
  rest = rest.substr(0, rest.find('\n'));
  const size_t blank = rest.find(' ');
  // An id with no text behind it is not an error; the name is just empty.
  if (blank == std::string_view::npos) return std::string();
  return std::string(rest.substr(blank + 1));
}

Result<std::pair<std::string, std::string>> UsbIds(std::string_view product) {
  const auto parts = utils::Split(product, '/');
  if (parts.size() < 3) return Fail("invalid uevent format, items < 3");
  // Three parts start with the vendor, while four carry an extra leading part that is skipped.
  // "bda/8153/3000" gives "0bda" and "8153", padded because the uevent leaves out leading zeros.
  const size_t first = parts.size() == 4 ? 1 : 0;
  return std::make_pair(utils::ZeroPad(parts[first], 4), utils::ZeroPad(parts[first + 1], 4));
}

namespace {

std::string Get(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

// The key serves only the error message. A missing uevent field arrives as an empty string and
// fails here.
Result<std::pair<std::string, std::string>> SplitId(const std::string& id, const char* key) {
  const auto parts = utils::Split(id, ':');
  if (parts.size() < 2) return Fail(fmt::format("invalid {} \"{}\"", key, id));
  return std::make_pair(std::string(parts[0]), std::string(parts[1]));
}

}  // namespace

// The presence of PCI_SLOT_NAME alone selects the PCI path; everything else is treated as USB and
// fails in UsbIds when PRODUCT is missing or too short.
Result<CardInfo> ReadCardInfo(const std::map<std::string, std::string>& uevent) {
  CardInfo card;
  if (auto slot = uevent.find("PCI_SLOT_NAME"); slot != uevent.end()) {
    auto ids = SplitId(Get(uevent, "PCI_ID"), "PCI_ID");
    if (!ids) return Fail(ids.error());
    // Nothing from the subsystem id is stored, but a missing or malformed one fails the card.
    auto subsys = SplitId(Get(uevent, "PCI_SUBSYS_ID"), "PCI_SUBSYS_ID");
    if (!subsys) return Fail(subsys.error());
    // The slot comes from file content and goes into a command line, so it is quoted to remain one
    // argument.
    auto output = utils::RunCommand("lspci -vmm -s " + utils::ShellQuote(slot->second));
    if (!output) return Fail(output.error().Wrap("lspci"));
    auto info = ParseLspci(*output);
    if (!info) return Fail(info.error());
    card.Vendor = ids->first;
    card.Product = ids->second;
    card.Slot = "pci";
    card.Name = Get(*info, "Vendor") + " " + Get(*info, "Device");
    return card;
  }
  auto ids = UsbIds(Get(uevent, "PRODUCT"));
  if (!ids) return Fail(ids.error());
  card.Vendor = ids->first;
  card.Product = ids->second;
  card.Slot = "usb";
  // The ids must already be padded here, since they are joined into the vendor:product form that
  // lsusb takes.
  auto output = utils::RunCommand("lsusb -d " + utils::ShellQuote(card.Vendor + ":" + card.Product));
  if (!output) return Fail(output.error().Wrap("lsusb"));
  auto name = ParseLsusbName(*output);
  if (!name) return Fail(name.error());
  card.Name = std::move(*name);
  return card;
}

std::string InterfaceIPv4(std::string_view name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "Failed to open socket: %s\n", std::strerror(errno));
    return {};
  }
  ifreq request{};
  // Leaves room for the terminating zero, which the zeroed request already supplies; longer names
  // are cut.
  const size_t len = std::min(name.size(), static_cast<size_t>(IFNAMSIZ - 1));
  std::memcpy(request.ifr_name, name.data(), len);
  request.ifr_addr.sa_family = AF_INET;
  // An interface without an IPv4 address leaves the zeroed address: 0.0.0.0.
  (void)::ioctl(fd, SIOCGIFADDR, &request);
  ::close(fd);
  sockaddr_in addr{};
  // Copies the bytes out rather than casting the pointer, which avoids reading a sockaddr through
  // an unrelated type.
  std::memcpy(&addr, &request.ifr_addr, sizeof addr);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) return "0.0.0.0";
  return text;
}

Result<std::vector<Network>> GetNetworkList() {
  const fs::path class_dir = infrastructure::base::SysPath("/sys/class/net");
  const fs::path virtual_dir = infrastructure::base::SysPath("/sys/devices/virtual/net");
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(class_dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) names.clear();  // an unlistable directory gives no cards
  std::sort(names.begin(), names.end());

  std::vector<Network> cards;
  for (const auto& name : names) {
    std::error_code exists_ec;
    // Interfaces such as lo appear under the virtual directory and have no hardware behind them,
    // so they are dropped before their device uevent is read; its absence would fail the list.
    if (fs::exists(fs::symlink_status(virtual_dir / name, exists_ec))) continue;
    auto uevent_text = infrastructure::base::ReadFile(class_dir / name / "device" / "uevent");
    if (!uevent_text) return Fail(uevent_text.error());
    auto uevent = ParseUevent(*uevent_text);
    if (!uevent) return Fail(uevent.error());
    auto info = ReadCardInfo(*uevent);
    if (!info) return Fail(info.error());
    Network card;
    // Assigns only the CardInfo base part; Address and IP are filled separately below.
    static_cast<CardInfo&>(card) = std::move(*info);
    // Unlike the uevent, an unreadable address is tolerated and leaves the field empty.
    if (auto address = infrastructure::base::ReadFile(class_dir / name / "address")) {
      card.Address = std::string(utils::TrimTrailingNewlines(*address));
    }
    card.IP = InterfaceIPv4(name);
    cards.push_back(std::move(card));
  }
  return cards;
}

// Writes the cards in list order; an empty list gives "null" rather than "[]", as DiskListJSON
// does.
std::string NetworkListJSON(const std::vector<Network>& cards) {
  if (cards.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < cards.size(); ++i) {
    if (i != 0) out += ',';
    namespace json = infrastructure::base::json;
    json::ObjectWriter w;
    w.Field("Name", cards[i].Name)
        .Field("Vendor", cards[i].Vendor)
        .Field("Product", cards[i].Product)
        .Field("Slot", cards[i].Slot)
        .Field("Address", cards[i].Address)
        .Field("IP", cards[i].IP);
    out += std::move(w).Finish();
  }
  out += ']';
  return out;
}

}  // namespace talvex::hardware::network
