// devdesktop's sign-in client on a private session bus, with devcloud minting the codes.
#include "devdesktop/sign_in_client.h"

#include <httplib.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/accounts.h"
#include "devcloud/devcloud.h"
#include "infrastructure/dbus_conn/connection.h"
#include "support/bus.h"

namespace talvex::tools::devdesktop {
namespace {

namespace dc = infrastructure::dbus_conn;
using namespace std::chrono_literals;

// What a registered application sees of the sign-in client.
class App : public dc::DBusProxy {
 public:
  // Unexports here because mu and calls are destroyed before the base class destructor runs; a
  // callback arriving in between would use dead members.
  ~App() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.talvex.test.App"; }
  std::string GetDBusName() const override { return "com.talvex.test.App"; }
  std::string GetDBusPath() const override { return "/com/talvex/test/App"; }
  std::vector<dc::MethodSpec> MakeMethods() override {
    return {dc::Method("OnAuthorized", this, &App::OnAuthorized), dc::Method("OnCancel", this, &App::OnCancel)};
  }
  // Puts both arguments into one string, so a test checks the code and the state with a single
  // comparison. Callbacks arrive while the test is waiting elsewhere, hence the lock.
  dc::Reply<> OnAuthorized(std::string code, std::string state) {
    std::lock_guard lock(mu);
    calls.push_back("OnAuthorized " + code + " " + state);
    return {};
  }
  dc::Reply<> OnCancel() {
    std::lock_guard lock(mu);
    calls.push_back("OnCancel");
    return {};
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// The app sits on the shared session connection and the client on a private one, so requests and
// callbacks travel over the bus in both directions.
class SignInClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_.Export();
    accounts_ = devcloud::InstallAccounts(cloud_);
    auto app_conn = dc::SessionBus();
    ASSERT_TRUE(app_conn.has_value());
    app_conn_ = *app_conn;
    // The app is exported before any test registers it, so a callback finds its methods in place.
    ASSERT_TRUE(dc::SetupDBus(app_conn_, app_).has_value());
    auto conn = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    ASSERT_TRUE(conn.has_value());
    Options options;
    // Codes are minted for account 10001, the uid that the login at the end of the first test must
    // return.
    options.codes = DevCloudCodes(cloud_.BaseURL(), "10001");
    client_ = std::make_unique<SignInClient>(options);
    ASSERT_TRUE(client_->Start(*conn).has_value());
  }
  // Destroys the client while the bus, the cloud and the app it talks to still exist.
  void TearDown() override { client_.reset(); }

  // Passes the coordinates that App reports for itself; its bus name and its interface are the
  // same string.
  base::Result<std::vector<dc::Variant>> Register(const std::string& client_id) {
    return app_conn_->Call(kName, kPath, kInterface, "Register",
                           {dc::MakeString(client_id), dc::MakeString("com.talvex.test.App"),
                            dc::MakeString("/com/talvex/test/App"), dc::MakeString("com.talvex.test.App")},
                           10s);
  }
  // Success means only that the request was accepted. The code, or the cancellation, comes later
  // as a call on App, so tests follow this with WaitCallbacks.
  base::Result<std::vector<dc::Variant>> Authorize(const std::string& client_id, const std::string& state) {
    return app_conn_->Call(kName, kPath, kInterface, "Authorize",
                           {dc::MakeString(client_id), dc::MakeStrings({"base"}),
                            dc::MakeString("http://x/oauth/callback"), dc::MakeString(state)},
                           10s);
  }

  test::TestBus bus_{test::TestBus::Kind::Session};
  devcloud::DevCloud cloud_;
  std::shared_ptr<devcloud::Accounts> accounts_;
  dc::Conn app_conn_;
  App app_;
  std::unique_ptr<SignInClient> client_;
};

TEST_F(SignInClientTest, CallsBackWithACodeTheCloudAccepts) {
  ASSERT_TRUE(Register("app-id").has_value());
  ASSERT_TRUE(Authorize("app-id", "st-1").has_value());
  ASSERT_TRUE(client_->WaitCallbacks(1));
  auto cb = client_->Callbacks().at(0);
  ASSERT_TRUE(cb.ok) << cb.error;
  EXPECT_EQ(cb.method, "OnAuthorized");
  {
    std::lock_guard lock(app_.mu);
    ASSERT_EQ(app_.calls.size(), 1u);
    // The code the app received must be the one the client noted, and the state must come back
    // unchanged.
    EXPECT_EQ(app_.calls[0], "OnAuthorized " + cb.code + " st-1");
  }
  httplib::Client http(cloud_.BaseURL());
  nlohmann::json body = {{"code", cb.code}, {"state", "st-1"}};
  // Spending the code on a real login proves that the cloud issued it; a made-up string with the
  // right shape would not pass.
  auto res = http.Post("/api/v0/login", httplib::Headers{{"X-Machine-ID", "hw-1"}}, body.dump(), "application/json");
  ASSERT_TRUE(res);
  auto reply = nlohmann::json::parse(res->body);
  EXPECT_EQ(reply["result"], true) << res->body;
  EXPECT_EQ(reply["data"]["uid"], "10001");
}

TEST_F(SignInClientTest, CancelRefuseAndUnregisteredClients) {
  // Comes before Register on purpose: an unknown client id must fail in the call itself, with a
  // readable reason.
  auto unregistered = Authorize("app-id", "st");
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_NE(unregistered.error().Text().find("not registered"), std::string::npos);

  ASSERT_TRUE(Register("app-id").has_value());
  // Refuse fails the Authorize call and makes no callback, whereas Cancel lets the call succeed
  // and then calls OnCancel. That is why the first callback seen below is already OnCancel.
  client_->SetAnswer(Answer::Refuse);
  EXPECT_FALSE(Authorize("app-id", "st").has_value());

  client_->SetAnswer(Answer::Cancel);
  ASSERT_TRUE(Authorize("app-id", "st").has_value());
  ASSERT_TRUE(client_->WaitCallbacks(1));
  EXPECT_EQ(client_->Callbacks().at(0).method, "OnCancel");
  std::lock_guard lock(app_.mu);
  EXPECT_EQ(app_.calls, (std::vector<std::string>{"OnCancel"}));
  // Counts the unregistered and the refused attempt as well as the cancelled one.
  EXPECT_EQ(client_->Authorizes().size(), 3u);
  EXPECT_EQ(client_->Registers().size(), 1u);
}

}  // namespace
}  // namespace talvex::tools::devdesktop
