// The cloud-API request variant against devcloud.
#include "service/kvcloud/client/http.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/devcloud.h"
#include "devcloud/services.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "support/devcloud_test.h"
#include "support/temp_dir.h"

namespace talvex::service::kvcloud::client {
namespace {

namespace errno_ = infrastructure::errno_;
namespace log = infrastructure::log;
using nlohmann::json;
using tools::devcloud::DevCloud;
using tools::devcloud::Fault;
using tools::devcloud::Reply;

// Gives the tests a common starting point for the HTTP client's limits.
class CloudHttpCallTest : public test::DevCloudTest {
 protected:
  void SetUp() override {
    DevCloudTest::SetUp();
    Client().SetTimeout(std::chrono::milliseconds(0));
    // StallLimit lowers this to one second; setting it before each test keeps the others from
    // depending on that.
    Client().SetStallLimit(std::chrono::seconds(60));
  }
};

// Expected: a payload (code 0), a coded error (its code and message), or a plain error (code -1,
// the text; "" = any text).
struct Outcome {
  int code;
  std::string text;
};
Outcome Payload(std::string p) { return {0, std::move(p)}; }
// Takes the code and message by value, so the comparison is about what a caller sees and not about
// which error object was returned.
Outcome Coded(const errno_::_errSt& e) { return {e.Ret, e.Msg}; }
Outcome Plain(std::string text = "") { return {-1, std::move(text)}; }

// Returns void because the ASSERT macros need it. A fatal failure leaves this function only, so
// the loop in ExchangeOutcomes goes on with the next case.
void ExpectOutcome(const infrastructure::base::Result<std::string>& got, const Outcome& want) {
  if (want.code == 0) {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, want.text);
    return;
  }
  // The payload is printed only when the assertion fails, which is just when got holds one.
  ASSERT_FALSE(got.has_value()) << "payload " << *got;
  const errno_::_errSt* coded = errno_::AsCoded(got.error());
  if (want.code < 0) {
    // A plain error must not carry a code: callers that branch on codes would otherwise act on one
    // that has no meaning for this service.
    EXPECT_EQ(coded, nullptr) << got.error().Text();
    if (!want.text.empty()) {
      EXPECT_EQ(got.error().Text(), want.text);
    }
    return;
  }
  ASSERT_NE(coded, nullptr) << got.error().Text();
  EXPECT_EQ(coded->Ret, want.code);
  EXPECT_EQ(coded->Msg, want.text);
}

TEST_F(CloudHttpCallTest, ExchangeOutcomes) {
  struct Case {
    std::string name;
    std::function<void(DevCloud&)> setup;
    Outcome want;
  };
  // The setup functions hold a reference to this string, so it has to outlive the table.
  const std::string path = "/api/v0/refresh";
  // Three groups of results. Data comes back as JSON text with its members sorted at each level,
  // so "z" before "a" is returned as "a" before "z". Status 404 is a success with an empty
  // payload, while 401 and 503 become coded errors. Among the failure codes in the body, 2004 is
  // translated; 10016 and 10000 give the server's message as a plain error.
  const std::vector<Case> cases = {
      {"success with data", [&](DevCloud& c) { c.Respond("", path, Reply::Success(R"({"z":1,"a":{"y":2,"b":3}})")); },
       Payload(R"({"a":{"b":3,"y":2},"z":1})")},
      {"success without data", [&](DevCloud& c) { c.Respond("", path, Reply::Json(R"({"result":true})")); },
       Payload("")},
      {"401", [&](DevCloud& c) { c.InjectFault("", path, Fault::WithStatus(401)); }, Coded(errno_::ErrLoginExpired)},
      {"404 is an empty success", [&](DevCloud& c) { c.InjectFault("", path, Fault::WithStatus(404, "gone")); },
       Payload("")},
      {"unrouted path (404)", [&](DevCloud& c) { c.Respond("", "/elsewhere", Reply::Success()); }, Payload("")},
      {"503", [&](DevCloud& c) { c.InjectFault("", path, Fault::WithStatus(503)); }, Coded(errno_::ErrNetworkFail)},
      {"dropped connection", [&](DevCloud& c) { c.InjectFault("", path, Fault::Drop()); },
       Coded(errno_::ErrNetworkFail)},
      {"truncated body", [&](DevCloud& c) { c.InjectFault("", path, Fault::Truncated()); }, Plain()},
      {"garbage body", [&](DevCloud& c) { c.InjectFault("", path, Fault::Garbage()); }, Plain()},
      {"code 2004", [&](DevCloud& c) { c.Respond("", path, Reply::Failure(2004, "none")); },
       Coded(errno_::ErrRecordNotExist)},
      // The account server's codes mean nothing here: the server's message comes back.
      {"code 10016", [&](DevCloud& c) { c.Respond("", path, Reply::Failure(10016, "wrong", R"({"t":1})")); },
       Plain("wrong")},
      {"code 10000", [&](DevCloud& c) { c.Respond("", path, Reply::Failure(10000, "bad param")); },
       Plain("bad param")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fault left from the previous case could answer in place of the reply that this case sets
    // up.
    cloud_.ClearFaults();
    tc.setup(cloud_);
    ExpectOutcome(HTTPCall("GET", URL(path), nullptr, nullptr, nullptr), tc.want);
  }
}

TEST_F(CloudHttpCallTest, CannotConnect) {
  DevCloud gone;
  const std::string url = gone.BaseURL() + "/api/v0/refresh";
  // The address is taken while the server runs and used after it stopped, so it is well formed but
  // nothing listens there.
  gone.Stop();
  ExpectOutcome(HTTPCall("GET", url, nullptr, nullptr, nullptr), Coded(errno_::ErrNetworkFail));
}

TEST_F(CloudHttpCallTest, OnlyTheTokenHeaderIsACookieAndNoContentType) {
  // The names are written in different letter cases on purpose; the lookups below use one fixed
  // spelling for them.
  const StringMap headers = {{"Token", "tok-1"}, {"X-TalvexID-SessionID", "sid-1"}, {"x-machine-id", "hw"}};
  const json body = {{"code", "c"}};
  ASSERT_TRUE(HTTPCall("POST", URL("/devcloud/echo"), &headers, nullptr, &body).has_value());
  auto req = Last();
  EXPECT_EQ(req.body, R"({"code":"c"})");
  EXPECT_EQ(req.Header("Token"), "tok-1");
  EXPECT_EQ(req.Header("X-Talvexid-Sessionid"), "sid-1");
  EXPECT_EQ(req.Header("X-Machine-Id"), "hw");
  EXPECT_EQ(req.HeaderCount("Cookie"), 1u);
  // The cookie's name is lower-case "token" although the header was given as "Token"; the header
  // itself is sent too.
  EXPECT_EQ(req.Cookie("token"), "tok-1");
  // The session ID and machine ID stay headers and must not turn into cookies.
  EXPECT_EQ(req.cookies.size(), 1u);
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_FALSE(req.HasHeader("User-Agent"));

  // No header map at all: still no Content-Type, and no cookie.
  ASSERT_TRUE(HTTPCall("POST", URL("/devcloud/echo"), nullptr, nullptr, &body).has_value());
  // req holds the first request until it is assigned again; without this the checks below would
  // look at the old one.
  req = Last();
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_FALSE(req.HasHeader("Cookie"));
}

TEST_F(CloudHttpCallTest, QueryMerged) {
  const json query = {{"seq", 42}, {"a", "x y"}};
  ASSERT_TRUE(HTTPCall("GET", URL("/devcloud/echo?b=1"), nullptr, &query, nullptr).has_value());
  // The query in the address and the one given as JSON are merged and sorted by name, so b=1 lands
  // between a and seq. The number is written without quotes and the space becomes '+'.
  EXPECT_EQ(Last().raw_query, "a=x+y&b=1&seq=42");
}

TEST_F(CloudHttpCallTest, StallLimit) {
  // One second in place of the 60 from SetUp, so the stalled exchange ends soon. It is reported
  // like other network failures.
  Client().SetStallLimit(std::chrono::seconds(1));
  cloud_.InjectFault("", "/api/v0/msg/client", Fault::Stall());
  ExpectOutcome(HTTPCall("GET", URL("/api/v0/msg/client"), nullptr, nullptr, nullptr), Coded(errno_::ErrNetworkFail));
}

TEST_F(CloudHttpCallTest, TransportFailureLogsHeadersMasked) {
  test::TempDir dir;
  log::Options options;
  options.file = dir.path() / "cloud.log";
  options.level = log::Level::Debug;
  options.to_stdout = false;
  options.signal_watcher = false;
  log::InitWithOptions(options);

  // The common stem of all the secret values. Each place adds its own letter: s for the session
  // ID, q for the query, b for the request body and r for the reply. One search for the stem finds
  // a leak from any of them.
  const std::string secret = "T0kenValue";
  const StringMap headers = {{"token", secret}, {"X-TalvexID-SessionID", secret + "s"}, {"X-Machine-ID", "hw"}};
  const json query = {{"token", secret + "q"}};
  const json body = {{"refresh_token", secret + "b"}};
  // Two exchanges are needed to reach both log lines: the dropped one logs the failed request, the
  // answered one logs the reply.
  cloud_.InjectFault("", "/drop", Fault::Drop());
  cloud_.Respond("", "/ok", Reply::Success(json{{"token", secret + "r"}}.dump()));
  (void)HTTPCall("POST", URL("/drop"), &headers, &query, &body);
  (void)HTTPCall("POST", URL("/ok"), &headers, &query, &body);
  // The log has to be on disk before the file is read; otherwise the search for the secret could
  // pass on a file that is still incomplete.
  ASSERT_TRUE(log::Flush());
  const std::string text = test::Slurp(options.file);
  EXPECT_NE(text.find("http request do error:["), std::string::npos) << text;
  // Shows that the headers are logged at all, so the absence of the secret comes from masking and
  // not from leaving them out.
  EXPECT_NE(text.find("X-Machine-Id"), std::string::npos) << text;
  EXPECT_NE(text.find("response get data:["), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace
}  // namespace talvex::service::kvcloud::client
