/*
 * Forwards the identity and binding requests to the free functions of the same names in
 * service/helper, passing arguments and results through unchanged. The adapter keeps no state, and
 * callers get it only as the abstract interface.
 */
#include "cmd/talvex-sync-helper/bind_requests.h"

#include "service/helper/bind.h"
#include "service/helper/qvsid.h"

namespace talvex::cmd::talvex_sync_helper {
namespace {

namespace requests = talvex::service::helper;

class AccountServer final : public BindRequests {
 public:
  // The requests:: prefix matters here: inside the class the bare name finds this member first,
  // and the call would recurse without end.
  base::Result<std::string> LoadQVSId() override { return requests::LoadQVSId(); }
  base::Result<bool> DoCheckQVSID(const std::string& qvsid) override { return requests::DoCheckQVSID(qvsid); }
  base::Result<std::string> DoCheckBind(const std::string& qvsid, const std::string& uuid) override {
    return requests::DoCheckBind(qvsid, uuid);
  }
  base::Result<int32_t> DoSendResetCaptcha(const std::string& ubid, const std::string& account) override {
    return requests::DoSendResetCaptcha(ubid, account);
  }
  base::Result<bool> DoVerifyResetCaptcha(const std::string& ubid, const std::string& account,
                                          const std::string& code) override {
    return requests::DoVerifyResetCaptcha(ubid, account, code);
  }
};

}  // namespace

std::shared_ptr<BindRequests> AccountServerBindRequests() { return std::make_shared<AccountServer>(); }

}  // namespace talvex::cmd::talvex_sync_helper
