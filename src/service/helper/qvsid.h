#pragma once
// The device identity: an opaque text the account server issues when the machine registers, kept
// in a root-owned file and reused from then on.
//
// Registration proves the hardware ID without sending it in the clear: an 86-byte plaintext
//   16 bytes  a fresh random version-4 UUID in binary form
//    1 byte   '@'
//    4 bytes  whole seconds since kReferenceUnixTime, unsigned 32-bit big-endian
//    1 byte   '@'
//   64 bytes  the hardware ID, lowercase hexadecimal
// is encrypted with the account server's public key (RSA PKCS#1 v1.5, fetched afresh) and posted
// in standard base64 with the host name and the serial string of the installed system.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "infrastructure/base/clock.h"
#include "infrastructure/base/error.h"

namespace talvex::service::helper {

namespace base = talvex::infrastructure::base;

// The identity file (below the root prefix) and its directory.
inline constexpr std::string_view kQVSIdDir = "/etc/talvex-talvexid-daemon";
inline constexpr std::string_view kQVSIdFile = "/etc/talvex-talvexid-daemon/qvsid";
std::filesystem::path QVSIdPath();

// Midnight at the start of 1 January 2021 in UTC+8.
inline constexpr int64_t kReferenceUnixTime = 1609430400;
inline constexpr size_t kQVSIDPlaintextSize = 86;

// Where a registration takes its inputs from. Every empty member means the system's own source:
// the hardware ID (hardware::GenMachineID), the serial string (ReadSerial of serial.h), the host
// name as the kernel reports it, the real clock.
struct IdentitySources {
  std::function<base::Result<std::string>()> machine_id;
  std::function<base::Result<std::string>()> serial;
  std::function<base::Result<std::string>()> host_name;
  std::shared_ptr<const base::Clock> clock;
};

// The registration plaintext for one UUID, one instant and one hardware ID. Errors: an ID that is
// not 64 lowercase hexadecimal digits; an instant before the reference instant or beyond the
// 32-bit field.
base::Result<std::string> QVSIDPlaintext(const std::array<uint8_t, 16>& uuid, base::Clock::time_point now,
                                         std::string_view machine_id);

// 16 random bytes from the system's cryptographic generator, with the version-4 and variant bits.
base::Result<std::array<uint8_t, 16>> NewUUIDv4();

// The plaintext for a fresh UUID and clock's present instant, encrypted with public_key_pem and
// written in standard base64.
base::Result<std::string> encryptQVSID(std::string_view machine_id, const base::Clock& clock,
                                       std::string_view public_key_pem);

// The identity: the file's content unchanged when it can be read, else a registration
// (genQVSId). Registrations of one process run one at a time; a caller that waited for another's
// registration gets the identity that one stored.
base::Result<std::string> LoadQVSId(const IdentitySources& sources = {});

// Registers the machine at the account server (TALVEXID_OAUTH_URI) and stores the identity it
// answers (an answer without "QVSID" stores an empty identity). The identity is returned only
// when the file was written; a failure leaves no file behind.
base::Result<std::string> genQVSId(const IdentitySources& sources = {});

// The host name as the kernel reports it.
base::Result<std::string> KernelHostName();

}  // namespace talvex::service::helper
