// The emulator itself: routing, the request log, fault injection, stalls and the program form.
#include "devcloud/devcloud.h"

#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "devcloud/services.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace talvex::tools::devcloud {
namespace {

TEST(DevCloud, RoutesAndRequestLog) {
  DevCloud cloud;
  // The path pattern is a regular expression; its first group arrives as captures[0], here "ab12".
  cloud.Route("GET", "/machines/([0-9a-f]+)", [](const Request& req) {
    return Reply::Json(R"({"Online":true,"id":")" + req.captures.at(0) + "\"}");
  });
  httplib::Client http(cloud.BaseURL());
  // The escapes test both views of a query: raw_query keeps a%20b, Query("x") gives "a b", and the
  // encoded & in y does not split the parameters.
  auto res = http.Get("/machines/ab12?x=a%20b&y=%26", {{"Cookie", "token=t1; lang=zh"}, {"X-Machine-ID", "hw"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"Online":true,"id":"ab12"})");
  res = http.Get("/nowhere");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  auto log = cloud.Requests();
  // The unrouted request is logged too, hence two entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/machines/ab12");
  EXPECT_EQ(log[0].raw_query, "x=a%20b&y=%26");
  EXPECT_EQ(log[0].Query("x"), "a b");
  EXPECT_EQ(log[0].Query("y"), "&");
  EXPECT_EQ(log[0].Cookie("token"), "t1");
  EXPECT_EQ(log[0].Cookie("lang"), "zh");
  EXPECT_EQ(log[0].Header("x-machine-id"), "hw");
  EXPECT_EQ(cloud.RequestsTo("/nowhere").size(), 1u);
}

TEST(DevCloud, FaultsForACountThenTheRoute) {
  DevCloud cloud;
  cloud.Respond("POST", "/api/v0/login", Reply::Success(R"({"ok":1})"));
  // The count of 2 makes the first two posts answer 503 and lets the third reach the route
  // registered above.
  cloud.InjectFault("POST", "/api/v0/login", Fault::WithStatus(503, "busy"), 2);
  httplib::Client http(cloud.BaseURL());
  for (int i = 0; i < 2; ++i) {
    auto res = http.Post("/api/v0/login", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
  }
  auto res = http.Post("/api/v0/login", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"data":{"ok":1},"result":true})");
  // Faulted requests are logged as well: two 503s and one 200 make three.
  EXPECT_EQ(cloud.Requests().size(), 3u);

  // Dropped: no answer at all.
  cloud.InjectFault("", "/api/v0/login", Fault::Drop());
  // httplib's result is false when there was no response, so this is a lost connection and not an
  // error status. The empty method in the fault matched this POST.
  EXPECT_FALSE(http.Post("/api/v0/login", "{}", "application/json"));
}

TEST(DevCloud, StallUntilReleasedOrStopped) {
  auto cloud = std::make_unique<DevCloud>();
  cloud->Respond("GET", "/timeVersion", Reply::Json(R"({"version":"1"})"));
  cloud->InjectFault("GET", "/timeVersion", Fault::Stall(), 1);
  const std::string base = cloud->BaseURL();
  // The address is captured by value and each call opens its own client, so the lambda stays
  // usable on another thread after cloud is destroyed.
  auto get = [base] {
    httplib::Client http(base);
    auto res = http.Get("/timeVersion");
    return res ? res->body : std::string("no answer");
  };

  auto first = std::async(std::launch::async, get);
  // Waiting for the stalled count proves the request is inside the server before its lack of an
  // answer is measured; otherwise a slow thread start would look like a stall.
  ASSERT_TRUE(test::WaitFor([&] { return cloud->Stalled() == 1; }));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  cloud->ReleaseStalls();
  EXPECT_EQ(first.get(), R"({"version":"1"})");

  // A stalled request does not keep the server from stopping; its connection is dropped.
  cloud->InjectFault("GET", "/timeVersion", Fault::Stall());
  auto second = std::async(std::launch::async, get);
  ASSERT_TRUE(test::WaitFor([&] { return cloud->Stalled() == 1; }));
  cloud.reset();
  EXPECT_EQ(second.get(), "no answer");
}

TEST(DevCloud, ProgramPrintsItsAddressAndStopsOnSigterm) {
  test::TempDir dir;
  const auto out = dir.path() / "out";
  test::ChildProcess::Options options;
  options.argv = {TALVEX_BINARY_DIR "/tools/devcloud/devcloud"};
  options.output = out;
  test::ChildProcess child(options);
  std::string base;
  ASSERT_TRUE(test::WaitFor([&] {
    std::string text = test::Slurp(out);
    // The address counts once its newline is there, so a half-written line is not taken for it.
    if (text.find('\n') == std::string::npos) return false;
    base = text.substr(0, text.find('\n'));
    return true;
  }));
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;

  httplib::Client http(base);
  // Routes of a separate process cannot be set from here by a call, so the control route installs
  // the reply that the next GET fetches.
  auto res = http.Post("/devcloud/respond", R"({"method":"GET","path":"/api/key","body":"{\"k\":1}"})",
                       "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = http.Get("/api/key");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"k":1})");

  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace talvex::tools::devcloud
