#pragma once
// An account server (devcloud with its key pair and the local-binding endpoints) and a root tree
// for the identity file, both fresh for each test.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "devcloud/devcloud.h"
#include "devcloud/localbind.h"
#include "devcloud/server_key.h"
#include "infrastructure/base/clock.h"
#include "infrastructure/config/settings.h"
#include "service/helper/qvsid.h"
#include "support/temp_dir.h"

namespace talvex::service::helper::testing {

namespace devcloud = talvex::tools::devcloud;

inline constexpr char kMachineID[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Unix time of the reference instant plus offset seconds.
inline base::Clock::time_point Reference(std::chrono::milliseconds offset) {
  return base::Clock::time_point(std::chrono::seconds(kReferenceUnixTime)) + offset;
}

class AccountServerTest : public ::testing::Test {
 protected:
  AccountServerTest()
      : key_(devcloud::InstallServerKey(cloud_)), bind_(devcloud::LocalBind::Install(cloud_, key_)) {
    ::setenv("TALVEX_SYSROOT", root_.path().c_str(), 1);
    infrastructure::config::SetDefault("TALVEXID_OAUTH_URI", cloud_.BaseURL());
    clock_ = std::make_shared<base::FakeClock>(Reference(std::chrono::hours(24 * 400)));
    sources_.machine_id = [] { return base::Result<std::string>(kMachineID); };
    sources_.serial = [] { return base::Result<std::string>("SN-0042"); };
    sources_.host_name = [] { return base::Result<std::string>("host-a"); };
    sources_.clock = clock_;
  }
  ~AccountServerTest() override {
    cloud_.Stop();
    ::unsetenv("TALVEX_SYSROOT");
    infrastructure::config::ResetForTest();
  }

  talvex::test::TempDir root_;
  devcloud::DevCloud cloud_;
  std::shared_ptr<devcloud::ServerKey> key_;
  std::shared_ptr<devcloud::LocalBind> bind_;
  std::shared_ptr<base::FakeClock> clock_;
  IdentitySources sources_;
};

}  // namespace talvex::service::helper::testing
