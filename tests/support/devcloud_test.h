#pragma once
// A test fixture with an embedded devcloud (its control endpoints installed) and the proxy
// variables of the environment cleared, so requests go straight to it. Header-only: the tests
// that use it link devcloud themselves.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "devcloud/devcloud.h"
#include "devcloud/services.h"

namespace talvex::test {

class DevCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"}) {
      ::unsetenv(v);
    }
    tools::devcloud::InstallControl(cloud_);
  }

  std::string URL(const std::string& path) const { return cloud_.BaseURL() + path; }

  // The last request devcloud received (a failed expectation when there is none).
  tools::devcloud::Request Last() const {
    auto r = cloud_.LastRequest();
    EXPECT_TRUE(r.has_value());
    return r.value_or(tools::devcloud::Request{});
  }

  tools::devcloud::DevCloud cloud_;
};

}  // namespace talvex::test
