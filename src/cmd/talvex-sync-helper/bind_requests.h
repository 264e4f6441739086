#pragma once
// The account-server requests behind the helper's device-identity and local-binding methods
// (QVSID, LocalBindCheck, SendResetCaptcha, VerifyResetCaptcha). The helper object checks the
// arguments and converts every error into the coded form; an implementation only runs the
// requests.
#include <cstdint>
#include <memory>
#include <string>

#include "infrastructure/base/error.h"

namespace talvex::cmd::talvex_sync_helper {

namespace base = infrastructure::base;

class BindRequests {
 public:
  virtual ~BindRequests() = default;
  // The device identity: the stored one, else a fresh registration.
  virtual base::Result<std::string> LoadQVSId() = 0;
  // Whether the account server knows the identity.
  virtual base::Result<bool> DoCheckQVSID(const std::string& qvsid) = 0;
  // The binding id of the local user on this machine.
  virtual base::Result<std::string> DoCheckBind(const std::string& qvsid, const std::string& uuid) = 0;
  virtual base::Result<int32_t> DoSendResetCaptcha(const std::string& ubid, const std::string& account) = 0;
  virtual base::Result<bool> DoVerifyResetCaptcha(const std::string& ubid, const std::string& account,
                                                  const std::string& code) = 0;
};

// The requests of the helper's request library (service/helper) against the account server.
std::shared_ptr<BindRequests> AccountServerBindRequests();

}  // namespace talvex::cmd::talvex_sync_helper
