// Prints "name: value" lines: requests and wall time of writing 11 small versioned objects and
// reading each back as "latest" against s3rver (versions and credentials from devcloud), and the
// time of the same number of bare HTTP round trips to s3rver in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "devcloud/accounts.h"
#include "devcloud/sync_storage.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/storage/backend.h"
#include "infrastructure/storage/init_env.h"
#include "infrastructure/utils/http_exchange.h"
#include "support/s3rver.h"
#include "support/test_tokens.h"

namespace storage = talvex::infrastructure::storage;
namespace devcloud = talvex::tools::devcloud;
using talvex::infrastructure::base::Context;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the fraction: 1500 microseconds give 1.5.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() try {
  // With a proxy set, requests to the test servers could be sent through it, which would break
  // them or distort the times. Cleared before anything here makes a request.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(v);
  }
  constexpr int kObjects = 11;
  // kObjects also sets the array's size. Removing a name without lowering it would leave a null
  // pointer at the end, which the loops below would pass on.
  const char* modules[kObjects] = {"appearance", "background", "dock",  "launcher", "network", "peripherals",
                                   "power",      "screen_edge", "screensaver", "audio", "updater"};
  talvex::test::S3rver s3("bench-bucket");
  devcloud::DevCloud cloud;
  auto accounts = devcloud::InstallAccounts(cloud);
  auto sync = devcloud::InstallSyncStorage(cloud, accounts);
  // The uid must be the same in the account, the issued token and the token holder, and the bucket
  // name the same as the one given to s3rver.
  devcloud::Account a;
  a.uid = "42";
  accounts->AddAccount(a);
  sync->SetS3({s3.URL(), "bench-bucket"});
  talvex::infrastructure::config::SetDefault("kvcloud.Server", cloud.BaseURL());
  talvex::infrastructure::config::SetDefault(storage::kTalvexSyncServerAPI, cloud.BaseURL());
  auto tokens = std::make_shared<talvex::test::TestTokens>();
  tokens->Set(accounts->IssueToken("42", "hw"), "42");

  auto cs = storage::CloudConnect(tokens, "hw");
  if (!cs) {
    std::fprintf(stderr, "bench_storage: %s\n", cs.error().Text().c_str());
    return 1;
  }
  // Connecting may already have made requests. Clearing them here and starting the clock
  // afterwards limits both figures to the writes and reads.
  cloud.ClearRequests();
  auto start = Clock::now();
  for (const char* m : modules) {
    if (auto v = (*cs)->Set(m, R"({"key":"value","n":1})", {true}); !v) {
      std::fprintf(stderr, "bench_storage: %s\n", v.error().Text().c_str());
      return 1;
    }
  }
  // Starts after all the writes, so each module already has a version to find.
  for (const char* m : modules) {
    if (auto g = (*cs)->GetLatest(m); !g) {
      std::fprintf(stderr, "bench_storage: %s\n", g.error().Text().c_str());
      return 1;
    }
  }
  auto versioned = Clock::now() - start;
  // Per object: one version request, one PUT; per read: one listing, one GET.
  const int store_requests = kObjects * 3;
  // Only devcloud's requests are counted; those to s3rver are computed as 11 * 3 = 33. With one
  // version request per object the total is 11 + 33 = 44. If the backend's request pattern
  // changes, the factor 3 must change with it.
  const int api_requests = static_cast<int>(cloud.Requests().size());

  auto& client = talvex::infrastructure::utils::StoreHttpClient();
  const int bare_count = api_requests + store_requests;
  auto bare_start = Clock::now();
  for (int i = 0; i < bare_count; ++i) {
    talvex::infrastructure::utils::ExchangeRequest req;
    req.method = "GET";
    req.url = s3.URL() + "/";
    (void)client.Exchange(Context::Background(), req);
  }
  auto bare = Clock::now() - bare_start;

  std::printf("storage_11_objects_requests: %d\n", api_requests + store_requests);
  std::printf("storage_11_objects_api_requests: %d\n", api_requests);
  std::printf("storage_11_objects_write_read_ms: %.1f\n", Ms(versioned));
  // The count is part of the figure's name, so 44 trips print storage_bare_round_trips_44_ms and
  // another count prints another name.
  std::printf("storage_bare_round_trips_%d_ms: %.1f\n", bare_count, Ms(bare));
  return 0;
} catch (const std::exception& e) {
  // The servers and other locals of main are already destroyed when this handler runs, so it can
  // use only the exception.
  std::fprintf(stderr, "bench_storage: %s\n", e.what());
  return 1;
}
