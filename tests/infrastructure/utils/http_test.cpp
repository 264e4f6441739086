// The account-server request variant and the request building it shares with the cloud-API
// variant, against devcloud.
#include "infrastructure/utils/http.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/devcloud.h"
#include "devcloud/services.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "support/devcloud_test.h"
#include "support/temp_dir.h"

namespace talvex::infrastructure::utils {
namespace {

using nlohmann::json;
using tools::devcloud::DevCloud;
using tools::devcloud::Fault;
using tools::devcloud::Reply;

class HttpCallTest : public test::DevCloudTest {
 protected:
  void SetUp() override {
    DevCloudTest::SetUp();
    // Cases that shorten the limits may run earlier in the same process.
    DefaultHttpClient().SetTimeout(std::chrono::milliseconds(0));
    // Both limits belong to the one client that HTTPCall uses, so a test that needs a short limit
    // sets it in its own body, after this has run.
    DefaultHttpClient().SetStallLimit(std::chrono::seconds(60));
  }
};

// What a call should give: a payload, a coded error (code and message), or a plain error (text,
// "" = any text).
struct Outcome {
  // The kind decides which fields count: code is read only for kCoded, and an empty text means
  // "any" only for kPlain.
  enum Kind { kPayload, kCoded, kPlain } kind;
  std::string text;
  int code = 0;
};
Outcome Payload(std::string p) { return {Outcome::kPayload, std::move(p)}; }
// Takes the wanted code and message from the error constant itself, so the tables below need not
// repeat either.
Outcome Coded(const errno_::_errSt& e) { return {Outcome::kCoded, e.Msg, e.Ret}; }
Outcome Plain(std::string text = "") { return {Outcome::kPlain, std::move(text)}; }

// A failed ASSERT here leaves only this function, and the calling test goes on with its next case.
// The asserts are still needed, because the lines after them read the value or the error.
void ExpectOutcome(const base::Result<std::string>& got, const Outcome& want) {
  switch (want.kind) {
    case Outcome::kPayload:
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, want.text);
      break;
    case Outcome::kCoded: {
      ASSERT_FALSE(got.has_value()) << "payload " << *got;
      // AsCoded returns null for an error without a code; that is what separates the coded kind
      // from the plain one.
      const errno_::_errSt* coded = errno_::AsCoded(got.error());
      ASSERT_NE(coded, nullptr) << got.error().Text();
      EXPECT_EQ(coded->Ret, want.code);
      EXPECT_EQ(coded->Msg, want.text);
      break;
    }
    case Outcome::kPlain:
      ASSERT_FALSE(got.has_value()) << "payload " << *got;
      EXPECT_EQ(errno_::AsCoded(got.error()), nullptr) << got.error().Text();
      // Failures whose wording is not fixed by the test, such as a truncated or garbage body,
      // leave the text empty and are checked only for being plain errors.
      if (!want.text.empty()) {
        EXPECT_EQ(got.error().Text(), want.text);
      }
      break;
  }
}

// n arrays, one inside the other.
std::string Nested(int n) { return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']'); }

// A successful envelope of exactly size bytes (at least its frame) whose data is a string.
std::string SizedEnvelope(size_t size) {
  const std::string head = R"({"result":true,"data":")", tail = R"("})";
  // The frame is 23 + 2 = 25 bytes, so a size of 100 gives 75 x's. Sizes are unsigned, so without
  // the comparison a size below 25 would wrap round to a huge count; with it, SizedEnvelope(0) is
  // the bare frame.
  return head + std::string(size > head.size() + tail.size() ? size - head.size() - tail.size() : 0, 'x') + tail;
}

TEST_F(HttpCallTest, ExchangeOutcomes) {
  struct Case {
    std::string name;
    std::function<void(DevCloud&)> setup;
    Outcome want;
  };
  const std::string path = "/api/daemon/userinfo";
  // Payloads are encoded afresh: keys are sorted, <, > and & are escaped, and a large integer
  // keeps only a double's precision. The envelope is itself one level of nesting, so its data may
  // hold kMaxDepth - 1 arrays. At the size limit the payload is kDefaultMaxBody - 25 x's between
  // quotes.
  const std::vector<Case> cases = {
      {"success with data", [&](DevCloud& c) { c.Respond("", path, Reply::Success(R"({"b":[1,2.5],"a":"<&>"})")); },
       Payload(R"({"a":"\u003c\u0026\u003e","b":[1,2.5]})")},
      {"success without data", [&](DevCloud& c) { c.Respond("", path, Reply::Json(R"({"result":true})")); },
       Payload("")},
      {"success with null data", [&](DevCloud& c) { c.Respond("", path, Reply::Json(R"({"result":true,"data":null})")); },
       Payload("")},
      {"keys in other case", [&](DevCloud& c) { c.Respond("", path, Reply::Json(R"({"Result":true,"DATA":7})")); },
       Payload("7")},
      {"big integer through a double",
       [&](DevCloud& c) { c.Respond("", path, Reply::Success(R"({"id":12345678901234567891})")); },
       Payload(R"({"id":12345678901234567000})")},
      {"401", [&](DevCloud& c) { c.InjectFault("", path, Fault::WithStatus(401)); }, Coded(errno_::ErrLoginExpired)},
      {"404", [&](DevCloud& c) { c.InjectFault("", path, Fault::WithStatus(404)); }, Coded(errno_::ErrNetworkFail)},
      {"500 with an envelope body",
       [&](DevCloud& c) { c.InjectFault("", path, Fault::WithStatus(500, R"({"result":true})")); },
       Coded(errno_::ErrNetworkFail)},
      {"302 is not followed", [&](DevCloud& c) { c.InjectFault("", path, Fault::WithStatus(302)); },
       Coded(errno_::ErrNetworkFail)},
      {"dropped connection", [&](DevCloud& c) { c.InjectFault("", path, Fault::Drop()); },
       Coded(errno_::ErrNetworkFail)},
      {"truncated body", [&](DevCloud& c) { c.InjectFault("", path, Fault::Truncated()); }, Plain()},
      {"garbage body", [&](DevCloud& c) { c.InjectFault("", path, Fault::Garbage()); }, Plain()},
      {"empty body", [&](DevCloud& c) { c.Respond("", path, Reply::Json("")); }, Plain()},
      {"array body", [&](DevCloud& c) { c.Respond("", path, Reply::Json("[1]")); }, Plain()},
      {"result of the wrong type", [&](DevCloud& c) { c.Respond("", path, Reply::Json(R"({"result":"yes"})")); },
       Plain()},
      {"object without result", [&](DevCloud& c) { c.Respond("", path, Reply::Json(R"({"x":1})")); }, Plain("")},
      {"data nested to the limit",
       [&](DevCloud& c) { c.Respond("", path, Reply::Success(Nested(base::json::kMaxDepth - 1))); },
       Payload(Nested(base::json::kMaxDepth - 1))},
      {"data nested 100,000 deep",
       [&](DevCloud& c) { c.Respond("", path, Reply::Json(R"({"result":true,"data":)" + Nested(100000) + "}")); },
       Plain("invalid JSON: nested deeper than " + std::to_string(base::json::kMaxDepth) + " levels")},
      {"body at the size limit",
       [&](DevCloud& c) { c.Respond("", path, Reply::Json(SizedEnvelope(kDefaultMaxBody))); },
       Payload('"' + std::string(kDefaultMaxBody - SizedEnvelope(0).size(), 'x') + '"')},
      {"body one byte past the size limit",
       [&](DevCloud& c) { c.Respond("", path, Reply::Json(SizedEnvelope(kDefaultMaxBody + 1))); },
       Plain("response body larger than " + std::to_string(kDefaultMaxBody) + " bytes")},
      {"endless body",
       [&](DevCloud& c) { c.Respond("", path, Reply::Json(SizedEnvelope(16u << 20))); },
       Plain("response body larger than " + std::to_string(kDefaultMaxBody) + " bytes")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Faults set without a count stay in force, so the 401 of one case would otherwise be able to
    // answer the cases after it.
    cloud_.ClearFaults();
    tc.setup(cloud_);
    ExpectOutcome(HTTPCall("GET", URL(path), nullptr, nullptr, nullptr, nullptr), tc.want);
  }
}

TEST_F(HttpCallTest, CannotConnect) {
  // A second emulator is started only to get an address that was just in use; once it is stopped,
  // nothing listens there.
  DevCloud gone;
  const std::string url = gone.BaseURL() + "/api/daemon/userinfo";
  gone.Stop();
  ExpectOutcome(HTTPCall("GET", url, nullptr, nullptr, nullptr, nullptr), Coded(errno_::ErrNetworkFail));
}

TEST_F(HttpCallTest, ServerCodes) {
  struct Case {
    int server_code;
    Outcome want;
  };
  // Several server codes share one error, and the server's own message is then replaced by that
  // error's. The last two, 10012 and 0, have no error of their own and pass the server's message
  // on as a plain error.
  const std::vector<Case> cases = {
      {2004, Coded(errno_::ErrRecordNotExist)},      {9999, Coded(errno_::ErrNetworkFail)},
      {10004, Coded(errno_::ErrNetworkFail)},        {10000, Coded(errno_::ErrParamInvalid)},
      {10002, Coded(errno_::ErrParamInvalid)},       {10005, Coded(errno_::ErrParamInvalid)},
      {10008, Coded(errno_::ErrParamInvalid)},       {10009, Coded(errno_::ErrParamInvalid)},
      {10001, Coded(errno_::ErrParamsFormat)},       {10003, Coded(errno_::ErrParamsFormat)},
      {10006, Coded(errno_::ErrCodeCheck)},          {10007, Coded(errno_::ErrCaptchaTooFast)},
      {10011, Coded(errno_::ErrNicknameIllegal)},    {10021, Coded(errno_::ErrNicknameOncePerDay)},
      {10012, Plain("server says no")},              {0, Plain("server says no")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.server_code);
    cloud_.Respond("POST", "/api/daemon/checkpwd", Reply::Failure(tc.server_code, "server says no"));
    ExpectOutcome(HTTPCall("POST", URL("/api/daemon/checkpwd"), nullptr, nullptr, nullptr, nullptr), tc.want);
  }
}

TEST_F(HttpCallTest, ServerCodesWithData) {
  struct Case {
    int server_code;
    std::string data;
    int code;
    std::string msg;
    std::string payload;
  };
  // The data is re-encoded on the way: keys are sorted and 1.0 becomes 1. The last case has no
  // data at all.
  const std::vector<Case> cases = {
      {10016, R"({"times":3})", 7520, "password error", R"({"times":3})"},
      {10022, R"({"phone":"138","z":1.0,"a":null})", 7519, "phone or email exist", R"({"a":null,"phone":"138","z":1})"},
      {10016, "", 7520, "password error", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.server_code);
    cloud_.Respond("POST", "/api/daemon/updatephoneemail", Reply::Failure(tc.server_code, "ignored", tc.data));
    auto got = HTTPCall("POST", URL("/api/daemon/updatephoneemail"), nullptr, nullptr, nullptr, nullptr);
    ASSERT_FALSE(got.has_value());
    const errno_::_errSt* coded = errno_::AsCoded(got.error());
    ASSERT_NE(coded, nullptr) << got.error().Text();
    EXPECT_EQ(coded->Ret, tc.code);
    // The server sent "ignored" as its message, so this shows that the text comes from the
    // client's own table.
    EXPECT_EQ(coded->Msg, tc.msg);
    // Absent data is kept as JSON null inside the error, while ErrorPayload turns it into an empty
    // string.
    EXPECT_EQ(coded->Data, tc.payload.empty() ? "null" : tc.payload);
    EXPECT_EQ(ErrorPayload(got.error()), tc.payload);
  }
  // The D-Bus form carries the data.
  cloud_.Respond("POST", "/api/daemon/checkpwd", Reply::Failure(10016, "x", R"({"times":3})"));
  auto got = HTTPCall("POST", URL("/api/daemon/checkpwd"), nullptr, nullptr, nullptr, nullptr);
  ASSERT_FALSE(got.has_value());
  // The data stands in the message as a JSON object, not as a quoted string, so a receiver parses
  // the whole only once.
  EXPECT_EQ(errno_::GenErrorByErr(got.error()).message, R"({"code":7520,"msg":"password error","data":{"times":3}})");
}

TEST_F(HttpCallTest, ContentTypeOnlyForPostWithoutHeaderMap) {
  struct Case {
    std::string name;
    std::string method;
    // No map and an empty map are different cases: nullopt is passed as a null pointer and gets
    // the default type, while an empty map counts as the caller's choice and gets none.
    std::optional<StringMap> headers;
    std::optional<std::string> want;  // nullopt: no Content-Type at all
  };
  const std::vector<Case> cases = {
      {"POST without header map", "POST", std::nullopt, "application/json"},
      {"POST with empty header map", "POST", StringMap{}, std::nullopt},
      {"POST with only X-Machine-ID", "POST", StringMap{{"X-Machine-ID", "abc"}}, std::nullopt},
      {"POST with its own Content-Type", "POST", StringMap{{"content-type", "text/plain"}}, "text/plain"},
      {"GET without header map", "GET", std::nullopt, std::nullopt},
      {"PUT without header map", "PUT", std::nullopt, std::nullopt},
  };
  const json body = {{"k", "v"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = HTTPCall(tc.method, URL("/devcloud/echo"), tc.headers ? &*tc.headers : nullptr, nullptr, &body,
                        nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    auto req = Last();
    EXPECT_EQ(req.method, tc.method);
    if (tc.method != "GET") {  // the emulator does not read a GET's body
      EXPECT_EQ(req.body, R"({"k":"v"})");
    }
    // Presence is checked apart from the value, so a Content-Type sent with an empty value would
    // not pass as absent.
    EXPECT_EQ(req.HasHeader("Content-Type"), tc.want.has_value());
    if (tc.want) {
      EXPECT_EQ(req.Header("Content-Type"), *tc.want);
    }
  }
}

TEST_F(HttpCallTest, HeadersAndCookies) {
  const StringMap headers = {{"X-TalvexID-SessionID", "sid-1"}, {"token", "tok-1"}, {"x-machine-id", "hw"},
                             {"Referer", "https://example.com/"}};
  const StringMap cookies = {{"lang", "zh_CN"}, {"spaced", "a b"}};
  ASSERT_TRUE(HTTPCall("GET", URL("/devcloud/echo"), &headers, nullptr, nullptr, &cookies).has_value());
  auto req = Last();

  // Names go out in canonical form.
  std::vector<std::string> names;
  // Names are collected as they arrived, because the lookups by name further down find them in
  // another case and so could not show the spelling.
  for (const auto& [name, value] : req.headers) names.push_back(name);
  for (const char* want : {"X-Talvexid-Sessionid", "Token", "X-Machine-Id", "Referer"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  EXPECT_EQ(req.Header("X-TalvexID-SessionID"), "sid-1");
  EXPECT_EQ(req.Header("Token"), "tok-1");

  // One Cookie header: the two session headers under their exact names, then the cookie map.
  EXPECT_EQ(req.HeaderCount("Cookie"), 1u);
  EXPECT_EQ(req.Cookie("X-TalvexID-SessionID"), "sid-1");
  EXPECT_EQ(req.Cookie("token"), "tok-1");
  EXPECT_EQ(req.Cookie("lang"), "zh_CN");
  // A cookie value with a space in it is sent between double quotes.
  EXPECT_EQ(req.Cookie("spaced"), "\"a b\"");
  // Two come from the session headers and two from the cookie map; the machine id and Referer stay
  // headers only.
  EXPECT_EQ(req.cookies.size(), 4u);

  // No user agent of our own, nothing curl would add on its own.
  EXPECT_FALSE(req.HasHeader("User-Agent"));
  EXPECT_FALSE(req.HasHeader("Accept"));
  EXPECT_FALSE(req.HasHeader("Expect"));
}

TEST_F(HttpCallTest, TokenHeaderInAnyCaseIsAlsoTheTokenCookie) {
  // The header lookup ignores case, but the cookies get fixed names: TOKEN becomes the cookie
  // "token".
  const StringMap headers = {{"TOKEN", "t"}, {"x-talvexid-sessionid", "s"}};
  ASSERT_TRUE(HTTPCall("GET", URL("/devcloud/echo"), &headers, nullptr, nullptr, nullptr).has_value());
  auto req = Last();
  EXPECT_EQ(req.Cookie("token"), "t");
  EXPECT_EQ(req.Cookie("X-TalvexID-SessionID"), "s");
}

TEST_F(HttpCallTest, InvalidHeaderIsANetworkErrorBeforeSending) {
  // The line break inside the value would otherwise end this header and begin a second one,
  // "Injected: 1".
  const StringMap headers = {{"X-Bad", "a\r\nInjected: 1"}};
  ExpectOutcome(HTTPCall("GET", URL("/devcloud/echo"), &headers, nullptr, nullptr, nullptr),
                Coded(errno_::ErrNetworkFail));
  // No request was recorded, so the refusal came before sending and not from a server's answer.
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(HttpCallTest, QueryIsMergedSortedAndEncoded) {
  // Numbers and booleans are turned into text, while the space, the slash, the ampersand and the
  // non-ASCII letter need escaping.
  const json query = {{"b", "c&d"}, {"a", 5}, {"f", 1.5}, {"t", true}, {"u", "ü /"}};
  ASSERT_TRUE(HTTPCall("GET", URL("/devcloud/echo?z=1&b=x%20y&bad=%zz"), nullptr, &query, nullptr, nullptr));
  auto req = Last();
  // The URL's own query is decoded and encoded again, so x%20y becomes x+y. The pair bad=%zz has a
  // broken escape and is dropped. For the shared key b, the URL's value comes before the map's.
  EXPECT_EQ(req.raw_query, "a=5&b=x+y&b=c%26d&f=1.5&t=true&u=%C3%BC+%2F&z=1");
  EXPECT_EQ(req.Query("u"), "ü /");

  // Without a query map the URL goes out as given.
  ASSERT_TRUE(HTTPCall("GET", URL("/devcloud/echo?z=1&b=x%20y"), nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(Last().raw_query, "z=1&b=x%20y");
}

TEST(HttpBuild, MergeQuery) {
  struct Case {
    std::string url;
    json query;
    std::string want;
  };
  // Keys are sorted, values of one key keep the URL's first, a pair containing ";" is dropped, a
  // bare "?" disappears and the fragment stays last. Numbers change to exponent form at 1e21,
  // whose plus sign is then escaped, while 1e20 is written out in full. A null value leaves the
  // key with nothing after the "=".
  const std::vector<Case> cases = {
      {"https://h/p", json::object(), "https://h/p"},
      {"https://h/p?", json::object(), "https://h/p"},
      {"https://h/p?b=2&a=1#frag", {{"c", 3}}, "https://h/p?a=1&b=2&c=3#frag"},
      {"https://h/p?a=1", {{"a", "0"}}, "https://h/p?a=1&a=0"},
      {"https://h/p?a;b=1&c=2", json::object(), "https://h/p?c=2"},
      {"https://h/p", {{"n", -7}, {"x", 1e21}, {"y", 0.00001}, {"z", 1e20}, {"nil", nullptr}},
       "https://h/p?n=-7&nil=&x=1e%2B21&y=1e-05&z=100000000000000000000"},
      {"https://h/p", {{"k~-._", "a+b"}}, "https://h/p?k~-._=a%2Bb"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(MergeQuery(tc.url, tc.query), tc.want) << tc.url << " " << tc.query.dump();
  }
}

TEST(HttpBuild, CanonicalHeaderKey) {
  // The first letter and each letter after a dash become upper case, the others lower case. A key
  // with a space or a non-ASCII letter comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"token", "Token"},
      {"x-talvexid-sessionid", "X-Talvexid-Sessionid"},
      {"X-MACHINE-ID", "X-Machine-Id"},
      {"content-type", "Content-Type"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"with space", "with space"},
      {"ümlaut", "ümlaut"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(HttpBuild, CookieHeaderSanitisesValues) {
  // In values, the semicolon and the double quote are dropped, so x;y"z becomes xyz, and a comma
  // makes the value quoted. In names, CR and LF each become a dash, which turns d\r\n into d--.
  EXPECT_EQ(CookieHeader({{"a", "1"}, {"b", "x;y\"z"}, {"c", "p,q"}, {"d\r\n", ""}}), "a=1; b=xyz; c=\"p,q\"; d--=");
}

TEST_F(HttpCallTest, StallLimitEndsASilentServer) {
  // One second in place of the 60 from SetUp, so the silent server is given up quickly.
  DefaultHttpClient().SetStallLimit(std::chrono::seconds(1));
  cloud_.InjectFault("", "/api/daemon/userinfo", Fault::Stall());
  ExpectOutcome(HTTPCall("POST", URL("/api/daemon/userinfo"), nullptr, nullptr, nullptr, nullptr),
                Coded(errno_::ErrNetworkFail));
  // One recorded request means that the failed POST was not sent again.
  EXPECT_EQ(cloud_.RequestsTo("/api/daemon/userinfo").size(), 1u);
}

TEST_F(HttpCallTest, StallLimitDoesNotCutASlowTransferThatKeepsMoving) {
  DefaultHttpClient().SetStallLimit(std::chrono::seconds(1));
  cloud_.Respond("", "/slow", Reply::Success(R"({"k":1})"));
  // Pauses of 40 ms are far below the one-second limit, which measures time without progress and
  // not the length of the transfer.
  cloud_.InjectFault("", "/slow", Fault::Trickle(std::chrono::milliseconds(40)));
  ExpectOutcome(HTTPCall("GET", URL("/slow"), nullptr, nullptr, nullptr, nullptr), Payload(R"({"k":1})"));
}

TEST_F(HttpCallTest, WholeRequestLimit) {
  // The stall limit is still 60 seconds here, so it is this limit that ends the calls below.
  DefaultHttpClient().SetTimeout(std::chrono::milliseconds(500));
  cloud_.InjectFault("", "/api/localbind/qvsid", Fault::Stall());
  ExpectOutcome(HTTPCall("GET", URL("/api/localbind/qvsid"), nullptr, nullptr, nullptr, nullptr),
                Coded(errno_::ErrNetworkFail));
  // A slow but moving answer is cut as well: the limit covers the whole exchange.
  cloud_.ClearFaults();
  cloud_.Respond("", "/slow", Reply::Success(R"({"k":1})"));
  cloud_.InjectFault("", "/slow", Fault::Trickle(std::chrono::milliseconds(40)));
  // The same slow answer that succeeds under the stall limit alone fails here.
  ExpectOutcome(HTTPCall("GET", URL("/slow"), nullptr, nullptr, nullptr, nullptr), Coded(errno_::ErrNetworkFail));
}

TEST_F(HttpCallTest, ProxyFromTheEnvironment) {
  // libcurl reads this variable itself; the emulator's address in it makes the emulator act as the
  // proxy.
  setenv("ALL_PROXY", cloud_.BaseURL().c_str(), 1);
  // Names under .invalid are reserved and do not resolve, so this request can arrive only by way
  // of the proxy.
  auto got = HTTPCall("GET", "http://account.example.invalid/api/key", nullptr, nullptr, nullptr, nullptr);
  ExpectOutcome(got, Coded(errno_::ErrNetworkFail));  // the emulator has no such route: 404
  auto req = Last();
  EXPECT_EQ(req.Header("Host"), "account.example.invalid");
  // A proxy is sent the whole URL in the request line, where a server reached directly gets only
  // the path.
  EXPECT_EQ(req.target, "http://account.example.invalid/api/key");
}

TEST_F(HttpCallTest, ConnectionsAreReused) {
  // The calls run one after another, so the connection used by one is free again for the next.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(HTTPCall("GET", URL("/devcloud/echo"), nullptr, nullptr, nullptr, nullptr).has_value());
  }
  // Every request arrived over the same connection (same client port).
  auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remote_port, reqs[2].remote_port);
}

TEST_F(HttpCallTest, ConcurrentCalls) {
  cloud_.Respond("", "/n", Reply::Success(R"({"ok":1})"));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // The lambda uses ok and the fixture by reference, so the threads have to be joined before the
    // test returns.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto got = HTTPCall("GET", URL("/n"), nullptr, nullptr, nullptr, nullptr);
        if (got == std::string(R"({"ok":1})")) {
          ++ok;
        } else {
          // Records the failure and lets the thread go on, so one bad answer does not hide the
          // others.
          ADD_FAILURE() << (got ? *got : got.error().Text());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 10 calls each.
  EXPECT_EQ(ok.load(), 80);
}

TEST_F(HttpCallTest, SecretsNeverReachTheLog) {
  test::TempDir dir;
  log::Options options;
  options.file = dir.path() / "http.log";
  options.level = log::Level::Debug;
  options.to_stdout = false;
  options.signal_watcher = false;
  log::InitWithOptions(options);

  // One marker goes into each place a secret can travel: headers, cookies, query, body and answer.
  // The suffixes differ, so a failure shows which one leaked, while a search for the common part
  // covers them all.
  const std::string secret = "S3cr3tValue";
  const StringMap headers = {{"token", secret + "h"}, {"X-TalvexID-SessionID", secret + "s"}};
  const StringMap cookies = {{"token", secret + "c"}};
  const json query = {{"access_token", secret + "q"}, {"code", secret + "code"}};
  const json body = {{"password", secret + "b"}, {"nested", {{"sessionId", secret + "n"}}}};
  // Sent back as the answer's data, so that secrets coming from the server are covered as well as
  // those sent to it.
  const std::string echo_data = json{{"token", secret + "r"}, {"session_id", secret + "r2"}}.dump();

  // Debug lines with the URL and the answer; error lines for a server failure, a bad status and
  // a transport failure.
  cloud_.Respond("", "/ok", Reply::Success(echo_data));
  cloud_.Respond("", "/fail", Reply::Failure(1, "failed", echo_data));
  cloud_.InjectFault("", "/status", Fault::WithStatus(500));
  cloud_.InjectFault("", "/drop", Fault::Drop());
  // Each path reaches a different log line: success, a failure envelope, a bad status and a
  // dropped connection. The results are not needed, only what the calls log.
  for (const char* path : {"/ok", "/fail", "/status", "/drop"}) {
    (void)HTTPCall("POST", URL(path), &headers, &query, &body, &cookies);
  }
  // Lines still waiting to be written would be missing from the file, and the search for the
  // secret would then prove nothing.
  ASSERT_TRUE(log::Flush());
  const std::string text = test::Slurp(options.file);
  // These three checks come first to show that the lines in question were logged; an empty log
  // would also contain no secret.
  EXPECT_NE(text.find("parse response body url:["), std::string::npos) << text;
  EXPECT_NE(text.find("http response code:[500]"), std::string::npos) << text;
  EXPECT_NE(text.find("request request error"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace
}  // namespace talvex::infrastructure::utils
