/*
 * Stores a grant and a flag in two files and works out from them whether developer mode is on.
 * Both saves create the directory first and then go through SaveProtected, which holds the
 * exclusive lock for the whole change. NewDeveloperModeInfo takes a snapshot in which a verified
 * grant or the flag is enough. Info::IsEnabled falls back to the verifier device when the snapshot
 * says no, so that part of the answer can change between calls.
 */
#include "infrastructure/developermode/state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "infrastructure/base/file.h"
#include "infrastructure/base/sysroot.h"
#include "infrastructure/log/log.h"
#include "infrastructure/signinfo/signinfo.h"
#include "infrastructure/utils/file_attr.h"

namespace talvex::infrastructure::developermode {
namespace {

// Guards the grant and enabled files: writers hold it exclusively around lifting the immutable
// attribute, writing and setting it again; the grant is read under it shared.
std::shared_mutex& FilesLock() {
  // Local to the function, so it is built at the first call, whatever the order of static
  // initialisation.
  static std::shared_mutex mu;
  return mu;
}

bool MakeStateDir(const char* failure_text) {
  std::error_code ec;
  std::filesystem::create_directories(StateDir(), ec);
  if (ec) {
    // The text is a run-time value, so fmt cannot check it at compile time; it must hold one {}
    // for the message.
    TLOG_ERROR(fmt::runtime(failure_text), ec.message());
    return false;
  }
  ::chmod(StateDir().c_str(), 0755);
  return true;
}

void SaveProtected(const std::filesystem::path& path, std::string_view content, const char* failure_text) {
  std::unique_lock lock(FilesLock());
  // An immutable file can be neither written nor replaced by a rename, even by root, so the
  // attribute has to come off before the write.
  utils::ModifyFileAttr(path, "-i");
  if (auto st = base::WriteFileAtomic(path, content, 0644); !st) {
    TLOG_ERROR(fmt::runtime(failure_text), st.error().Text());
  }
  // Runs after a failed write too, so that a file left in place does not stay modifiable.
  utils::ModifyFileAttr(path, "+i");
}

}  // namespace

std::filesystem::path StateDir() { return base::SysPath("/var/lib/talvex/developer-mode"); }
std::filesystem::path SignaturePath() { return StateDir() / "signature"; }
std::filesystem::path EnabledPath() { return StateDir() / "enabled"; }
std::filesystem::path VerifierDevice() { return base::SysPath("/dev/elf_verifier"); }

void InitSignatureConf() {
  std::error_code ec;
  // An existing file is left alone, so a stored grant survives repeated calls.
  if (std::filesystem::exists(SignaturePath(), ec)) return;
  SaveSignatureConf("");
}

base::Result<std::string> ReadSignatureConf() {
  std::shared_lock lock(FilesLock());
  return base::ReadFile(SignaturePath());
}

void SaveSignatureConf(std::string_view grant) {
  if (!MakeStateDir("save signature mkdir failed {}")) return;
  SaveProtected(SignaturePath(), grant, "save signature config file failed {}");
}

void SaveEnabledConf() {
  if (!MakeStateDir("save enabled mkdir failed {}")) return;
  SaveProtected(EnabledPath(), "1", "save enabled config file failed {}");
}

bool ReadEnabledConf() {
  auto contents = base::ReadFile(EnabledPath());
  // The comparison is exact: "1" followed by a newline counts as off, and so does a file that
  // cannot be read.
  const bool enabled = contents && *contents == "1";
  TLOG_DEBUG("[ReadEnabledConf] contents={},err={}", contents ? *contents : std::string(),
             contents ? std::string("<nil>") : contents.error().Text());
  TLOG_DEBUG("{}", enabled ? "pass...." : "no pass....");
  TLOG_DEBUG("[ReadEnabledConf] enabled={}", enabled);
  return enabled;
}

base::Status VerifySignature(std::string_view grant, std::string_view hardware_id) {
  return signinfo::VerifySignature(signinfo::AsBytes(grant), hardware_id);
}

SignatureConf VerifySignatureConf(std::string_view hardware_id) {
  SignatureConf result;
  auto grant = ReadSignatureConf();
  // An empty file is what InitSignatureConf leaves, so it counts as no grant and is not passed to
  // verification.
  if (grant && !grant->empty() && VerifySignature(*grant, hardware_id)) {
    result.ok = true;
    result.grant = std::move(*grant);
  }
  TLOG_DEBUG("[VerifySignatureConf] isOk={}", result.ok);
  return result;
}

Info NewDeveloperModeInfo(std::string_view hardware_id) {
  Info info;
  // The flag file is read only when the grant does not verify.
  info.enabled = VerifySignatureConf(hardware_id).ok || ReadEnabledConf();
  return info;
}

bool Info::IsEnabled() const {
  if (enabled) return true;
  struct stat st {};
  // lstat examines the entry itself, so even a symbolic link without a target counts as a present
  // device.
  const int rc = ::lstat(VerifierDevice().c_str(), &st);
  // Saved before the logging below can change errno.
  const int err = rc == 0 ? 0 : errno;
  TLOG_DEBUG("[IsEnabled] err={},os.IsExist(err) ={}", rc == 0 ? std::string("<nil>") : std::strerror(err), false);
  // A present verifier means executables are checked: the mode is off. Without one (or when it
  // cannot be examined) nothing verifies executables, so the mode is on.
  return rc != 0;
}

}  // namespace talvex::infrastructure::developermode
