// The cloud event queue and the cloud API base address.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/config/settings.h"
#include "service/core/api.h"
#include "service/core/msg.h"

namespace talvex::service::core {
namespace {

using namespace std::chrono_literals;

TEST(CloudEventQueue, HoldsOneHundredFiftyEventsInOrder) {
  auto& q = CloudEventQueue();
  // Each call returns the same queue, so the test must leave it empty for a later test in the same
  // process.
  EXPECT_EQ(&q, &CloudEventQueue());
  for (int64_t i = 0; i < 150; ++i) ASSERT_TRUE(q.TryPush({MsgSyncTime, i})) << i;
  EXPECT_FALSE(q.TryPush({MsgBackendCfg, {}}));  // full: a post would wait
  for (int64_t i = 0; i < 150; ++i) {
    auto m = q.PopFor(0ms);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (MsgSt{MsgSyncTime, i}));
  }
  // A wait of 0 ms returns at once with nothing, which also shows that the refused 151st event was
  // not queued.
  EXPECT_FALSE(q.PopFor(0ms));
  ASSERT_TRUE(PostMsg({MsgLoginSucc, std::string("m-1")}));
  EXPECT_EQ(q.PopFor(0ms), (MsgSt{MsgLoginSucc, std::string("m-1")}));
}

TEST(CloudEventQueue, DescribeShowsTypeAndFieldsAndHidesTheToken) {
  EXPECT_EQ(Describe({7, {}}), "core.MsgSt{IType:7, Data:<nil>}");
  EXPECT_EQ(Describe({2, std::string("m-\"1\"")}), R"(core.MsgSt{IType:2, Data:"m-\"1\""})");
  EXPECT_EQ(Describe({MsgSyncTime, int64_t{1714557600}}), "core.MsgSt{IType:4, Data:1714557600}");
  // The payload of this type is replaced by asterisks, so the token does not appear in the
  // description.
  EXPECT_EQ(Describe({MsgSessionClear, std::string("tok-secret")}), R"(core.MsgSt{IType:1, Data:"***"})");
}

TEST(KVCloudServerAPI, TrimsTheSettingAndAppendsTheVersion) {
  infrastructure::config::SetDefault("kvcloud.Server", " \thttps://cloud.example:8443 \n");
  EXPECT_EQ(KVCloudServerAPI(), "https://cloud.example:8443/api/v0");
  // The second call sees the new value, so the address is not kept from the first; an empty
  // setting leaves just the path.
  infrastructure::config::SetDefault("kvcloud.Server", "");
  EXPECT_EQ(KVCloudServerAPI(), "/api/v0");
}

}  // namespace
}  // namespace talvex::service::core
