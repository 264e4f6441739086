// Local-user binding through the account object: encrypted fields as devcloud decrypts them, and
// the quick-sync request of every check.
#include <nlohmann/json.hpp>

#include "service/sync/quick_queue.h"
#include "service/talvexid/account_fixture.h"

namespace talvex::service::talvexid::testing {
namespace {

constexpr char kParamInvalid[] = R"({"code":7501,"msg":"param invalid","data":null})";

// PopFor(0ms) gives up at once on an empty queue, which ends the loop. The queue belongs to the
// whole process and not to the fixture, so entries left by one test would be counted by the next.
void DrainQuickQueue() {
  while (sync::QuickQueue().PopFor(0ms)) {
  }
}

TEST_F(AccountTest, EmptyBindingArgumentsAre7501WithoutARequest) {
  StartObject();
  // With a session in place, the refusals below come from the empty argument and not from a
  // missing login.
  SignIn();
  EXPECT_EQ(Coded(Call("LocalBindCheck", {dc::MakeString("")})), kParamInvalid);
  EXPECT_EQ(Coded(Call("BindLocalUUid", {dc::MakeString(""), dc::MakeString("alice")})), kParamInvalid);
  EXPECT_EQ(Coded(Call("BindLocalUUid", {dc::MakeString("uuid-1"), dc::MakeString("")})), kParamInvalid);
  EXPECT_EQ(Coded(Call("UnBindLocalUUid", {dc::MakeString("")})), kParamInvalid);
  EXPECT_TRUE(AccountRequests().empty());
}

TEST_F(AccountTest, EveryBindCheckQueuesExactlyOneQuickSync) {
  StartObject();
  SignIn();
  DrainQuickQueue();
  // Counts the log lines that mark the end of a quick-sync request. The flush comes first so that
  // buffered lines are in the file before it is read; p + 1 moves the search past the hit just
  // counted.
  const auto finished = [this] {
    (void)infrastructure::log::Flush();
    std::string log = test::Slurp(dir_.path() / "account.log");
    size_t n = 0;
    for (size_t p = log.find("进入控制中心dbus接口信号触发结束...."); p != std::string::npos;
         p = log.find("进入控制中心dbus接口信号触发结束....", p + 1)) {
      ++n;
    }
    return n;
  };
  // An empty UUID, a good check and one the server refuses: one entry each.
  EXPECT_EQ(Coded(Call("LocalBindCheck", {dc::MakeString("")})), kParamInvalid);
  // The end of the request shows in the log, not in the reply, so the queue size is read after
  // that line has appeared.
  ASSERT_TRUE(test::WaitFor([&] { return finished() == 1; }, kWait));
  EXPECT_EQ(sync::QuickQueue().Size(), 1u);
  EXPECT_EQ(Str(Call("LocalBindCheck", {dc::MakeString("uuid-1")})), "");
  cloud_.InjectFault("POST", "/api/localbind/user/bindcheckuser", devcloud::Fault::WithStatus(500), 1);
  EXPECT_EQ(Coded(Call("LocalBindCheck", {dc::MakeString("uuid-1")})),
            R"({"code":7506,"msg":"network error","data":null})");
  // One entry each for the empty UUID, the good check and the failed one: 1 + 1 + 1 = 3. The
  // outcome of a check has no influence on the queueing.
  ASSERT_TRUE(test::WaitFor([&] { return finished() == 3; }, kWait));
  EXPECT_EQ(sync::QuickQueue().Size(), 3u);
  DrainQuickQueue();
}

TEST_F(AccountTest, BindCheckAndUnbindCarryTheHelpersIdentityEncrypted) {
  StartObject();
  SignIn();
  auto bound = Call("BindLocalUUid", {dc::MakeString("uuid-1"), dc::MakeString("alice")});
  const std::string ubid = Str(bound);
  // rfind with start position 0 can match at the very beginning and nowhere else, so this tests
  // the prefix.
  ASSERT_EQ(ubid.rfind("ubid-", 0), 0u) << ubid;
  auto bindings = manage_->Bindings();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].qvsid, helper_->qvsid);
  EXPECT_EQ(bindings[0].uuid, "uuid-1");
  EXPECT_EQ(bindings[0].name, "alice");
  EXPECT_EQ(bindings[0].uid, "10001");
  // On the wire: the identity and the UUID encrypted, the name as it is.
  auto body = nlohmann::json::parse(cloud_.RequestsTo("/api/localbind/user/bind").at(0).body);
  EXPECT_EQ(body["Name"], "alice");
  // Encrypting the same text twice gives different results, so the field is decrypted and compared
  // as plain text.
  EXPECT_EQ(key_->DecryptBase64(body["QVSID"].get<std::string>()), helper_->qvsid);
  EXPECT_EQ(key_->DecryptBase64(body["UUID"].get<std::string>()), "uuid-1");

  EXPECT_EQ(Str(Call("LocalBindCheck", {dc::MakeString("uuid-1")})), ubid);
  auto checks = manage_->Checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].first, helper_->qvsid);
  EXPECT_EQ(checks[0].second, "uuid-1");

  // The unbind answer is the id given.
  EXPECT_EQ(Str(Call("UnBindLocalUUid", {dc::MakeString(ubid)})), ubid);
  EXPECT_TRUE(manage_->Bindings().empty());
  auto unbind = nlohmann::json::parse(cloud_.RequestsTo("/api/localbind/user/unbind").at(0).body);
  EXPECT_EQ(key_->DecryptBase64(unbind["UBID"].get<std::string>()), ubid);
  // After the unbinding the check succeeds with an empty string, the same answer as for a UUID
  // that was never bound.
  EXPECT_EQ(Str(Call("LocalBindCheck", {dc::MakeString("uuid-1")})), "");
  // Unbinding again: the server no longer knows it.
  EXPECT_EQ(Coded(Call("UnBindLocalUUid", {dc::MakeString(ubid)})),
            R"({"code":7504,"msg":"record not exist","data":null})");
  // The two LocalBindCheck calls above left entries in the process-wide queue.
  DrainQuickQueue();
}

TEST_F(AccountTest, BindingWithoutTheHelperIsANetworkError) {
  helper_->qvsid = "unused";
  StartObject();
  SignIn();
  helper_.reset();  // the helper's name is gone from the bus
  helper_conn_.reset();
  EXPECT_EQ(Coded(Call("BindLocalUUid", {dc::MakeString("uuid-1"), dc::MakeString("alice")})),
            R"({"code":7506,"msg":"network error","data":null})");
  EXPECT_TRUE(AccountRequests().empty());
}

}  // namespace
}  // namespace talvex::service::talvexid::testing
