/*
 * Runs lsblk, decodes its JSON and flattens the device tree into one Disk per top-level device.
 * ParseLsblk bounds the nesting, repairs the encoding and parses the text; DecodeDevices and
 * DecodeDevice then call each other to build a Device tree. Children do not appear in the result,
 * but they decide whether the disk holds the root file system and can supply a substitute serial.
 * DiskListJSON writes the finished list in wire form.
 */
#include "hardware/disk/disk.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hardware/utils/command.h"
#include "hardware/utils/text.h"
#include "infrastructure/base/json_wire.h"

namespace talvex::hardware::disk {
namespace {

using infrastructure::base::Error;
using infrastructure::base::Fail;
using infrastructure::base::Result;
using infrastructure::base::Status;
using Json = nlohmann::ordered_json;

// Counts list and object steps together. Device lists sit at depths 1, 3, 5 and so on, so the list
// at 199 is the last one accepted: 100 levels of devices.
constexpr int kMaxDepth = 200;

// A device as lsblk describes it.
struct Device {
  std::string name, serial, vendor, model, uuid, mountpoint;
  // Kept as raw JSON because the size may come as a number or a string; SizeOf sorts that out
  // later.
  Json size;
  std::vector<Device> children;
};

// Folds a key for the case-insensitive member match JSON decoders commonly apply.
std::string FoldKey(std::string_view key) {
  // Letters outside ASCII other than the two handled here are copied byte by byte, so they match
  // only themselves.
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    // compare() clamps its length at the end of the key, so a sequence cut short there simply does
    // not match. Together with the loop's own step, i moves past all three bytes.
    if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {  // KELVIN SIGN folds with k
      out += 'k';
      i += 2;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {  // LONG S folds with s
      out += 's';
      i += 1;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// The deepest nesting of arrays and objects, counted outside strings.
int NestingDepth(std::string_view text) {
  // For {"a":[{}]} the depth reaches 3. A surplus closing bracket can take it below zero, but such
  // text is not JSON and the parser rejects it afterwards.
  int depth = 0, max_depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string and brackets behind it stay uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      max_depth = std::max(max_depth, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max_depth;
}

// A string member: a string or null (empty); anything else is a decoding error.
Status TakeString(const Json& value, std::string_view key, std::string* out) {
  // Null leaves *out as it was, which is empty unless a differently cased spelling of the same key
  // was decoded earlier.
  if (value.is_null()) return {};
  if (!value.is_string()) return Fail(Error(fmt::format("lsblk: member \"{}\" is not a string", key)));
  *out = value.get<std::string>();
  return {};
}

// Declared ahead because the two decoders are mutually recursive.
Result<Device> DecodeDevice(const Json& j, int depth);

// A null list counts as empty. One bad device fails the whole list, so no partial tree gets out.
Result<std::vector<Device>> DecodeDevices(const Json& j, int depth) {
  std::vector<Device> devices;
  if (j.is_null()) return devices;
  if (!j.is_array()) return Fail("lsblk: device list is not an array");
  if (depth > kMaxDepth) return Fail("lsblk: devices nested too deeply");
  for (const auto& item : j) {
    auto device = DecodeDevice(item, depth + 1);
    if (!device) return Fail(device.error());
    devices.push_back(std::move(*device));
  }
  return devices;
}

Result<Device> DecodeDevice(const Json& j, int depth) {
  Device d;
  // A null entry becomes a device with empty fields and, at top level, still yields a Disk.
  if (j.is_null()) return d;
  if (!j.is_object()) return Fail("lsblk: device is not an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Members are matched by folded key, so "NAME" and "name" fill the same field and the later
    // one wins. Keys not listed below, such as "type", are ignored.
    const std::string key = FoldKey(it.key());
    Status st;
    if (key == "name") {
      st = TakeString(it.value(), key, &d.name);
    } else if (key == "serial") {
      st = TakeString(it.value(), key, &d.serial);
    } else if (key == "vendor") {
      st = TakeString(it.value(), key, &d.vendor);
    } else if (key == "model") {
      st = TakeString(it.value(), key, &d.model);
    } else if (key == "uuid") {
      st = TakeString(it.value(), key, &d.uuid);
    } else if (key == "mountpoint") {
      st = TakeString(it.value(), key, &d.mountpoint);
    } else if (key == "size") {
      d.size = it.value();
    } else if (key == "children") {
      auto children = DecodeDevices(it.value(), depth + 1);
      if (!children) return Fail(children.error());
      d.children = std::move(*children);
    }
    // The size and children branches leave st at its default, which is success, so this stops only
    // on a failed string member.
    if (!st) return Fail(st.error());
  }
  return d;
}

// Brings the size forms down to int64_t. Integers above the range are clamped to INT64_MAX, floats
// outside it give 0, and a string such as "1024" gives 1024. Null, booleans, arrays and objects
// give 0.
int64_t SizeOf(const Json& size) {
  // is_number_integer() is also true for unsigned values, so these are picked out inside, before a
  // signed read could wrap them.
  if (size.is_number_integer()) {
    if (size.is_number_unsigned()) {
      const auto v = size.get<uint64_t>();
      return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    }
    return size.get<int64_t>();
  }
  if (size.is_number_float()) {
    const double v = std::trunc(size.get<double>());
    // As a double the upper constant rounds up to 2^63, one past INT64_MAX, hence >=. The lower
    // one is exactly -2^63, which still fits, hence the strict <.
    if (!std::isfinite(v) || v >= 9223372036854775807.0 || v < -9223372036854775807.0) return 0;
    return static_cast<int64_t>(v);
  }
  if (size.is_string()) return utils::ParseDecimal(size.get<std::string>()).value_or(0);
  return 0;
}

// A child mounted at "/" gives true; the first child with children of its own ends the search with
// the result over its children.
bool ChildrenHoldRoot(const std::vector<Device>& children) {
  for (const auto& child : children) {
    if (child.mountpoint == "/") return true;
    if (!child.children.empty()) return ChildrenHoldRoot(child.children);
  }
  return false;
}

}  // namespace

Result<std::vector<Disk>> ParseLsblk(std::string_view text) {
  // Checked on the raw text before any JSON tree is built, so it also covers nesting inside
  // members that the decoders never visit.
  if (NestingDepth(text) > 2 * kMaxDepth) return Fail("lsblk: output nested too deeply");
  // Bytes that are not valid UTF-8 stand for U+FFFD, as a lenient decoder reads them.
  const std::string clean = utils::ToValidUtf8(text);
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before the value is used.
  Json root = Json::parse(clean, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return Fail("lsblk: output is not JSON");
  // A null document passes and gives an empty list, as does an object without "blockdevices".
  if (!root.is_null() && !root.is_object()) return Fail("lsblk: output is not a JSON object");

  std::vector<Device> devices;
  if (root.is_object()) {
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (FoldKey(it.key()) != "blockdevices") continue;
      auto decoded = DecodeDevices(it.value(), 1);
      if (!decoded) return Fail(decoded.error());
      devices = std::move(*decoded);
    }
  }

  std::vector<Disk> disks;
  disks.reserve(devices.size());
  for (const auto& device : devices) {
    Disk disk;
    disk.Name = device.name;
    disk.Model = device.model;
    disk.Serial = device.serial;
    disk.Vendor = device.vendor;
    disk.Size = SizeOf(device.size);
    disk.RootMounted = device.mountpoint == "/" || ChildrenHoldRoot(device.children);
    // Only direct children count, in lsblk's order: UUIDs "a", "" and "b" hash the text "a+b".
    // Another order gives another serial, and machine_id.cpp digests the root disk's serial. With
    // no UUID at all the serial stays empty.
    if (disk.Serial.empty()) {
      std::string joined;
      bool any = false;
      for (const auto& child : device.children) {
        if (child.uuid.empty()) continue;
        if (any) joined += '+';
        joined += child.uuid;
        any = true;
      }
      if (any) disk.Serial = utils::Sha256Hex(joined);
    }
    disks.push_back(std::move(disk));
  }
  return disks;
}

Result<std::vector<Disk>> GetDiskList() {
  auto output = utils::RunCommand(kLsblkCommand);
  if (!output) return Fail(output.error().Wrap("lsblk"));
  return ParseLsblk(*output);
}

std::string DiskListJSON(const std::vector<Disk>& disks) {
  if (disks.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < disks.size(); ++i) {
    if (i != 0) out += ',';
    infrastructure::base::json::ObjectWriter w;
    w.Field("Name", disks[i].Name)
        .Field("Model", disks[i].Model)
        .Field("Serial", disks[i].Serial)
        .Field("Vendor", disks[i].Vendor)
        .Field("Size", disks[i].Size)
        .Field("RootMounted", disks[i].RootMounted);
    // Finish() is called on the moved writer, so each disk gets a writer of its own.
    out += std::move(w).Finish();
  }
  out += ']';
  return out;
}

}  // namespace talvex::hardware::disk
