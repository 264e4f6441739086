/*
 * Obtains the device identity, from its file when that can be read and otherwise by registering
 * the machine. A registration gathers the local inputs, fetches the server's public key, builds
 * and encrypts the plaintext, posts it and writes the answer to the identity file before handing
 * it back. LoadQVSId and genQVSId both take the process-wide mutex before they enter
 * RegisterLocked, which does not lock by itself. The first step that fails ends the registration
 * with its error.
 */
#include "service/helper/qvsid.h"

#include <sys/utsname.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "hardware/machine_id.h"
#include "infrastructure/base/file.h"
#include "infrastructure/base/sysroot.h"
#include "infrastructure/bind_core/rsa_key.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/log/log.h"
#include "infrastructure/utils/http.h"
#include "lib/rsa/rsa.h"
#include "service/helper/reply.h"
#include "service/helper/serial.h"

namespace talvex::service::helper {

namespace config = talvex::infrastructure::config;
namespace utils = talvex::infrastructure::utils;
namespace bind_core = talvex::infrastructure::bind_core;

namespace {

// An identity travels as a D-Bus string and is kept in a small file: a server answer that cannot
// be one is refused.
constexpr size_t kMaxIdentitySize = 4096;

// One registration at a time in this process.
std::mutex& RegistrationMutex() {
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe.
  static std::mutex mu;
  return mu;
}

// An empty string passes, so the caller has to check the length as well.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The limit is inclusive: 4096 bytes pass, 4097 do not. An empty identity passes too.
base::Status CheckIdentity(const std::string& identity) {
  if (identity.size() > kMaxIdentitySize) {
    return base::Fail(fmt::format("identity of {} bytes, more than {}", identity.size(), kMaxIdentitySize));
  }
  if (identity.find('\0') != std::string::npos) return base::Fail("identity holds a NUL character");
  return {};
}

// Creates the identity directory (and missing parents) with mode 0755.
base::Status EnsureIdentityDir() {
  const std::filesystem::path dir = base::SysPath(kQVSIdDir);
  std::error_code ec;
  // An existing directory is accepted as it is, mode included.
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  // The process umask can narrow the mode of a newly created directory, so it is set explicitly.
  // Only the last directory gets it; missing parents keep the mode they were created with.
  std::filesystem::permissions(dir, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ec);
  if (ec) return base::Fail(fmt::format("chmod {}: {}", dir.string(), ec.message()));
  return {};
}

// Calling an empty std::function would throw, so an unset source goes to the fallback instead.
base::Result<std::string> Run(const std::function<base::Result<std::string>()>& source,
                              base::Result<std::string> (*fallback)()) {
  return source ? source() : fallback();
}

// Plain functions of the type that Run takes as its fallback; the second also selects the
// ReadSerial overload without arguments.
base::Result<std::string> DefaultMachineID() { return hardware::GenMachineID(); }
base::Result<std::string> DefaultSerial() { return ReadSerial(); }

// The registration itself; the caller holds RegistrationMutex.
base::Result<std::string> RegisterLocked(const IdentitySources& sources) {
  // The local inputs come first, so a failure among them returns before the public key is
  // requested.
  auto machine_id = Run(sources.machine_id, &DefaultMachineID);
  if (!machine_id) return base::Fail(machine_id.error());
  auto serial = Run(sources.serial, &DefaultSerial);
  if (!serial) return base::Fail(serial.error());
  auto host_name = Run(sources.host_name, &KernelHostName);
  if (!host_name) return base::Fail(host_name.error());

  const std::string address = config::GetString("TALVEXID_OAUTH_URI");
  auto key = bind_core::DoGetRSAKey(address);
  if (!key) return base::Fail(key.error());

  // Holding the shared pointer keeps the clock alive while encryptQVSID uses it by reference.
  const std::shared_ptr<const base::Clock> clock = sources.clock ? sources.clock : base::RealClock();
  auto encrypted = encryptQVSID(*machine_id, *clock, *key);
  if (!encrypted) return base::Fail(encrypted.error());

  const nlohmann::json body = {{"MachineID", *encrypted}, {"Name", *host_name}, {"SerialNumber", *serial}};
  auto payload = utils::HTTPCall("POST", address + "/api/localbind/qvsid", nullptr, nullptr, &body, nullptr);
  if (!payload) {
    TLOG_ERROR("get qvsid error:[{}]", payload.error().Text());
    return base::Fail(payload.error());
  }

  std::string identity;
  base::Status decoded = DecodeReplyMember(*payload, "QVSID", identity);
  // Runs only on a reply that decoded, so one branch below logs and returns either failure.
  if (decoded) decoded = CheckIdentity(identity);
  if (!decoded) {
    TLOG_ERROR("qvsid host response error:[{}]", decoded.error().Text());
    return base::Fail(decoded.error());
  }

  // The file is written before the identity is returned; otherwise a caller could hold an identity
  // that the next LoadQVSId does not find, and the machine would register again.
  if (auto st = EnsureIdentityDir(); !st) return base::Fail(st.error());
  if (auto st = base::WriteFileAtomic(QVSIdPath(), identity, 0600); !st) return base::Fail(st.error());
  return identity;
}

}  // namespace

std::filesystem::path QVSIdPath() { return base::SysPath(kQVSIdFile); }

base::Result<std::string> QVSIDPlaintext(const std::array<uint8_t, 16>& uuid, base::Clock::time_point now,
                                         std::string_view machine_id) {
  // Both tests are needed for the fixed layout: 16 + 1 + 4 + 1 + 64 gives the 86 bytes of
  // kQVSIDPlaintextSize.
  if (machine_id.size() != 64 || !IsLowerHex(machine_id)) {
    return base::Fail("the hardware ID is not 64 lowercase hexadecimal digits");
  }
  // Used only in the error message; the field itself is counted from kReferenceUnixTime.
  const int64_t unix_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Whole seconds truncated toward zero; an instant before the reference (a clock set wrong) or
  // past the 32-bit field would wrap around and tell the server a false time: refused.
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                         now - base::Clock::time_point(std::chrono::seconds(kReferenceUnixTime)))
                         .count();
  if (since < 0 || since > static_cast<int64_t>(UINT32_MAX)) {
    return base::Fail(fmt::format("the system clock ({} seconds since 1970) is outside the registration's time range",
                                  unix_seconds));
  }
  const auto elapsed = static_cast<uint32_t>(since);
  std::string out;
  out.reserve(kQVSIDPlaintextSize);
  out.append(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  out.push_back('@');
  // Most significant byte first: one day after the reference, elapsed is 86400 or 0x00015180,
  // written as 00 01 51 80.
  out.push_back(static_cast<char>((elapsed >> 24) & 0xff));
  out.push_back(static_cast<char>((elapsed >> 16) & 0xff));
  out.push_back(static_cast<char>((elapsed >> 8) & 0xff));
  out.push_back(static_cast<char>(elapsed & 0xff));
  out.push_back('@');
  out.append(machine_id);
  return out;
}

base::Result<std::array<uint8_t, 16>> NewUUIDv4() {
  std::array<uint8_t, 16> uuid{};
  // Any result other than 1 means the buffer must not be used as random data.
  if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return base::Fail(fmt::format("random UUID: {}", buf));
  }
  // The high half of byte 6 becomes 4, the version: 0xab turns into 0x4b.
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the variant: 0xff turns into 0xbf.
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);
  return uuid;
}

base::Result<std::string> encryptQVSID(std::string_view machine_id, const base::Clock& clock,
                                       std::string_view public_key_pem) {
  auto uuid = NewUUIDv4();
  if (!uuid) return base::Fail(uuid.error());
  auto plaintext = QVSIDPlaintext(*uuid, clock.Now(), machine_id);
  if (!plaintext) return base::Fail(plaintext.error());
  // PKCS#1 v1.5 padding takes at least 11 bytes, so the 86-byte plaintext needs a key of at least
  // 97 bytes (776 bits).
  auto ciphertext = lib::rsa::Encrypt(*plaintext, public_key_pem);
  if (!ciphertext) return base::Fail(ciphertext.error());
  return lib::rsa::Base64Encode(*ciphertext);
}

base::Result<std::string> KernelHostName() {
  struct utsname u {};
  if (uname(&u) != 0) return base::Fail(base::Error::FromErrno("uname", errno));
  return std::string(u.nodename);
}

// Does not look at the file first, so a successful call replaces an identity that is already
// stored.
base::Result<std::string> genQVSId(const IdentitySources& sources) {
  std::lock_guard lock(RegistrationMutex());
  return RegisterLocked(sources);
}

base::Result<std::string> LoadQVSId(const IdentitySources& sources) {
  // Reading before taking the lock spares the usual caller from waiting behind a registration. Any
  // read failure counts as having no identity, while a readable empty file is returned as it is.
  if (auto content = base::ReadFile(QVSIdPath())) return std::move(*content);
  std::lock_guard lock(RegistrationMutex());
  // Another call may have registered while this one waited.
  if (auto content = base::ReadFile(QVSIdPath())) return std::move(*content);
  return RegisterLocked(sources);
}

}  // namespace talvex::service::helper
