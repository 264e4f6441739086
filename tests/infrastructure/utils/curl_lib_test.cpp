// libcurl is opened at the first request, with a clear error when it cannot be.
#include "infrastructure/utils/curl_lib.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/utils/http_client.h"

namespace talvex::infrastructure::utils {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

bool CurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("/libcurl.so") != std::string::npos;
}

TEST(CurlLib, MissingLibraryIsAClearError) {
  auto lib = LoadCurl("libtalvex-no-such-curl.so.4");
  ASSERT_FALSE(lib.has_value());
  EXPECT_THAT(lib.error().Text(), StartsWith("libcurl cannot be loaded: libtalvex-no-such-curl.so.4"));
}

TEST(CurlLib, LibraryWithoutTheFunctionsIsAClearError) {
  auto lib = LoadCurl("libc.so.6");
  ASSERT_FALSE(lib.has_value());
  EXPECT_THAT(lib.error().Text(), StartsWith("libcurl cannot be loaded: libc.so.6 lacks curl_global_init"));
  EXPECT_THAT(lib.error().Text(), HasSubstr("curl_easy_perform"));
}

TEST(CurlLib, ComesWithTheFirstRequest) {
  // ctest runs each test in a process of its own; run together with others, an earlier request
  // may have loaded it already.
  if (CurlMapped()) GTEST_SKIP() << "an earlier test of this process made a request";
  HttpClient client;
  client.SetConnectTimeout(std::chrono::milliseconds(500));
  EXPECT_FALSE(CurlMapped());
  HttpRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:1/";  // refused: the exchange fails, the library is in use
  HttpResponse response = client.Do(request);
  EXPECT_FALSE(response.transport_ok);
  EXPECT_FALSE(response.error.empty());
  EXPECT_TRUE(CurlMapped());
  ASSERT_TRUE(Curl().has_value());
}

}  // namespace
}  // namespace talvex::infrastructure::utils
