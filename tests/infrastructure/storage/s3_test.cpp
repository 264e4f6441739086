// Versioned storage on the S3-compatible store: s3rver for the behaviour, devcloud's request log
// and botocore for the signatures.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud-blob/s3/s3.h"
#include "fixture.h"
#include "support/process.h"
#include "support/s3rver.h"

namespace storage = talvex::infrastructure::storage;
namespace blob = talvex::cloud_blob;
using talvex::infrastructure::base::Context;

namespace {

// Each test gets its own S3rver with the bucket "sync-bucket". SetS3 must come after the base
// SetUp, which creates sync_.
class S3StorageTest : public talvex::test::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    s3_ = std::make_unique<talvex::test::S3rver>("sync-bucket");
    sync_->SetS3({s3_->URL(), "sync-bucket"});
  }

  // Returns null after recording a failure, so callers assert on the result before using it.
  std::shared_ptr<storage::Storage> Open() {
    auto s = storage::NewStorage(Context::WithTimeout(std::chrono::seconds(30)), tokens_, "hw-1");
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  // Raw names in the bucket.
  std::vector<std::string> Names(const storage::Storage& s) {
    std::vector<std::string> out;
    auto it = s.Bucket->List(ctx_, "");
    while (true) {
      auto n = it.Next();
      EXPECT_TRUE(n) << n.error().Text();
      // Next has three outcomes: an error, an empty value at the end of the listing, or an object.
      // The first two both end the loop.
      if (!n || !*n) break;
      out.push_back((*n)->Key);
    }
    return out;
  }

  // The 60 seconds start when the fixture object is built, so they cover SetUp as well as the test
  // body.
  Context ctx_ = Context::WithTimeout(std::chrono::seconds(60));
  std::unique_ptr<talvex::test::S3rver> s3_;
};

// Versions are strings and compare in the order they were written, so "latest" must give v2. The
// unversioned write comes after v2 and returns an empty version; it must neither replace v2 as the
// latest nor be lost, as a Get without a version still reads it.
TEST_F(S3StorageTest, LatestAmongVersionsAndAnUnversionedObject) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto v1 = s->Set(ctx_, "appearance", R"({"theme":"light"})", {true});
  ASSERT_TRUE(v1) << v1.error().Text();
  auto v2 = s->Set(ctx_, "appearance", R"({"theme":"dark"})", {true});
  ASSERT_TRUE(v2) << v2.error().Text();
  ASSERT_LT(*v1, *v2);
  auto unversioned = s->Set(ctx_, "appearance", "plain", {false});
  ASSERT_TRUE(unversioned);
  EXPECT_EQ(*unversioned, "");
  // This key starts with "appearance" and is written last, so a search for the latest version by
  // the bare key as prefix could pick it up by mistake.
  ASSERT_TRUE(s->Set(ctx_, "appearance2", "other key", {true}));

  auto latest = s->Get(ctx_, "appearance", {"latest"});
  ASSERT_TRUE(latest) << latest.error().Text();
  EXPECT_EQ(latest->Version, *v2);
  EXPECT_EQ(latest->Content, R"({"theme":"dark"})");

  auto old = s->Get(ctx_, "appearance", {*v1});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Content, R"({"theme":"light"})");
  auto plain = s->Get(ctx_, "appearance");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Content, "plain");
  EXPECT_EQ(plain->Version, "");

  // Names exactly as stored: the user's prefix, the key, "." and the version.
  auto names = Names(*s);
  EXPECT_NE(std::find(names.begin(), names.end(), "42/appearance." + *v1), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "42/appearance"), names.end());
  EXPECT_EQ(s->ToPath("appearance", *v1), "42/appearance." + *v1);
  EXPECT_EQ(s->ToPath("background/files/3", *v1), "42/background/files/3." + *v1);

  // JSON settings travel as plain text.
  auto attrs = s->Bucket->GetAttributes(ctx_, "42/appearance." + *v2);
  ASSERT_TRUE(attrs) << attrs.error().Text();
  EXPECT_EQ(attrs->ContentType, "text/plain; charset=utf-8");
}

// The two ways of asking give different texts, as "latest" puts "Latest: " in front, yet
// IsNotFound must accept both. Callers should test with it and not compare texts.
TEST_F(S3StorageTest, MissingKeysGiveTheSharedNotFoundError) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto latest = s->Get(ctx_, "dock", {"latest"});
  ASSERT_FALSE(latest);
  EXPECT_TRUE(storage::IsNotFound(latest.error()));
  EXPECT_EQ(latest.error().Text(), "Latest: key or version does not Found");
  auto explicit_version = s->Get(ctx_, "dock", {"17000000000000"});
  ASSERT_FALSE(explicit_version);
  EXPECT_EQ(explicit_version.error().Text(), "key or version does not Found");
  EXPECT_TRUE(storage::IsNotFound(explicit_version.error()));
}

TEST_F(S3StorageTest, ListingAcrossPagesAndRemoveOfEveryVersion) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::vector<std::string> versions;
  for (int i = 0; i < 5; ++i) {
    auto v = s->Set(ctx_, "power", "p" + std::to_string(i), {true});
    ASSERT_TRUE(v) << v.error().Text();
    versions.push_back(*v);
  }
  ASSERT_TRUE(s->Set(ctx_, "power", "unversioned"));
  ASSERT_TRUE(s->Set(ctx_, "powerx", "other", {true}));
  // Pages of two objects (only versioned names: s3rver does not keep byte order between "k" and
  // "k.v", which its continuation tokens rely on).
  auto it = s->Bucket->List(ctx_, "42/power.", 2);
  int count = 0;
  while (true) {
    auto n = it.Next();
    ASSERT_TRUE(n) << n.error().Text();
    if (!*n) break;
    ++count;
  }
  // Five objects in pages of two take three pages, 2 + 2 + 1, so the count is right only if the
  // iterator goes on past the first page.
  EXPECT_EQ(count, 5) << testing::PrintToString(Names(*s));

  // One call must remove the five versions and the unversioned object. The second Remove below
  // reports "Not Found" because nothing is left under the key.
  ASSERT_TRUE(s->Remove(ctx_, "power"));
  auto after = s->Latest(ctx_, "power");
  ASSERT_FALSE(after);
  EXPECT_TRUE(storage::IsNotFound(after.error()));
  EXPECT_TRUE(s->Latest(ctx_, "powerx")) << "another key sharing the prefix stays";
  auto again = s->Remove(ctx_, "power");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Not Found");
}

// SetBackend names a bucket that the S3rver was not started with, while SetS3 gave "sync-bucket".
// Set and Get can work only if the latter is used.
TEST_F(S3StorageTest, TheCredentialsBucketWins) {
  sync_->SetBackend("42", {"minio", "some-other-bucket", "p/42"});
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Set(ctx_, "audio", "x", {true}));
  EXPECT_TRUE(s->Get(ctx_, "audio", {"latest"}));
}

TEST_F(S3StorageTest, SignaturesAgreeWithBotocore) {
  // Requests go to devcloud, which records them whole; s3rver does not look at signatures.
  blob::s3::Config config{cloud_.BaseURL(), "eu-west-3", "AKID EXAMPLE", "s3cr3t/k+y", "session-tok", "sig-bucket"};
  // Used directly for ListPaged, to send a page token chosen by the test; the Bucket has a second
  // driver with the same settings for the object calls.
  blob::s3::Driver driver(config);
  blob::Bucket bucket(std::make_shared<blob::s3::Driver>(config));
  // Spaces, a non-ASCII letter and characters such as "(", "*", "'" and "~" are where URL escaping
  // rules differ, and a signature fails if the two sides escape differently.
  const std::string keys[] = {"42/appearance.17000000000001", "42/dir/a b ü.json", "42/sp~e(c)i*al'!.txt"};
  // The results are dropped on purpose: only the requests recorded by devcloud matter, whether or
  // not the calls succeed.
  for (const auto& key : keys) {
    (void)bucket.WriteAll(ctx_, key, "data of " + key, {"", blob::MD5("data of " + key), {}});
    (void)bucket.ReadAll(ctx_, key);
    (void)bucket.GetAttributes(ctx_, key);
    (void)bucket.Delete(ctx_, key);
  }
  blob::share::ListPageOptions page{"42/ä ö", 2, "token with space/ü+="};
  (void)driver.ListPaged(ctx_, page);

  nlohmann::json spec = {{"access_key", config.AccessKeyID}, {"secret_key", config.SecretAccessKey},
                         {"session_token", config.SessionToken}, {"region", config.Region},
                         {"base", cloud_.BaseURL()}, {"requests", nlohmann::json::array()}};
  int puts = 0;
  for (const auto& r : cloud_.Requests()) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [k, v] : r.headers) headers[k] = v;
    nlohmann::json query = nlohmann::json::array();
    // Kept as a list of pairs, so that order and repeated names survive; a JSON object would hold
    // one value for each name.
    for (const auto& [k, v] : r.query) query.push_back({k, v});
    std::string hex;
    // The byte must be unsigned, or a value above 127 could give a negative index into digits. For
    // 0xab, the shift gives 10, "a", and the mask gives 11, "b".
    for (unsigned char c : r.body) {
      static const char* digits = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    // The path as sent, still escaped, goes along with r.path. Without a "?" find returns npos and
    // substr keeps the whole target.
    std::string raw_path = r.target.substr(0, r.target.find('?'));
    spec["requests"].push_back({{"method", r.method}, {"path", r.path}, {"raw_path", raw_path},
                                {"query", query}, {"headers", headers}, {"body_hex", hex}});
    puts += r.method == "PUT";
  }
  ASSERT_EQ(puts, 3);
  // Three keys with four calls each, plus one listing, make 13 requests; the three PUTs checked
  // above are one for each key.
  ASSERT_GE(spec["requests"].size(), 13u);
  talvex::test::TempDir dir;
  auto file = dir.Write("requests.json", spec.dump());
  auto run = talvex::test::Run({"/usr/bin/python3", std::string(TALVEX_SOURCE_DIR) +
                                "/tests/infrastructure/storage/sigv4_check.py", file.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  // A zero exit status alone would not show how many requests were compared, so the count in the
  // script's output is checked too. Adding a request above means changing this number.
  EXPECT_NE(run.output.find("ok 13"), std::string::npos) << run.output;
}

}  // namespace
