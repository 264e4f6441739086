#pragma once
// Developer-mode state: the accepted grant and the enabled flag in two root-owned files marked
// immutable, and the presence of the executable verifier device. Nothing is cached: every query
// reads the files again.
#include <filesystem>
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::developermode {

std::filesystem::path StateDir();        // /var/lib/talvex/developer-mode
std::filesystem::path SignaturePath();   // .../signature
std::filesystem::path EnabledPath();     // .../enabled
std::filesystem::path VerifierDevice();  // /dev/elf_verifier

// Creates an empty, immutable signature file when none exists.
void InitSignatureConf();

// The stored grant (empty until one was accepted).
base::Result<std::string> ReadSignatureConf();

// Replace the grant / write the enabled flag "1". Failures are logged only.
void SaveSignatureConf(std::string_view grant);
void SaveEnabledConf();

// True when the enabled file holds exactly the byte "1".
bool ReadEnabledConf();

// True when a grant is stored and verifies for this hardware ID; the grant is returned with it.
struct SignatureConf {
  bool ok = false;
  std::string grant;
};
SignatureConf VerifySignatureConf(std::string_view hardware_id);

// Verifies a grant for this machine against the installed vendor certificates.
base::Status VerifySignature(std::string_view grant, std::string_view hardware_id);

// The state computed from the files for one hardware ID.
struct Info {
  bool enabled = false;
  // On when a grant or the flag says so, or when there is no verifier device at all.
  bool IsEnabled() const;
};
Info NewDeveloperModeInfo(std::string_view hardware_id);

}  // namespace talvex::infrastructure::developermode
