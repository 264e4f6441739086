#include "cmd/talvex-sync-helper/bind_requests.h"

namespace talvex::cmd::talvex_sync_helper {
namespace {

class Unavailable final : public BindRequests {
 public:
  base::Result<std::string> LoadQVSId() override { return Missing(); }
  base::Result<bool> DoCheckQVSID(const std::string&) override { return Missing(); }
  base::Result<std::string> DoCheckBind(const std::string&, const std::string&) override { return Missing(); }
  base::Result<int32_t> DoSendResetCaptcha(const std::string&, const std::string&) override { return Missing(); }
  base::Result<bool> DoVerifyResetCaptcha(const std::string&, const std::string&, const std::string&) override {
    return Missing();
  }

 private:
  static tl::unexpected<base::Error> Missing() { return base::Fail("local binding requests are not available"); }
};

}  // namespace

std::shared_ptr<BindRequests> UnavailableBindRequests() { return std::make_shared<Unavailable>(); }

}  // namespace talvex::cmd::talvex_sync_helper
