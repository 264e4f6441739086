// The vendor drivers and the back-end factory against devcloud's signing service and emulated
// UCloud and UpYun stores; the mends of the cloud store.
#include <gtest/gtest.h>

#include "cloud-blob/share/share.h"
#include "cloud-blob/upyun/upyun.h"
#include "fixture.h"

namespace storage = talvex::infrastructure::storage;
namespace blob = talvex::cloud_blob;
namespace share = talvex::cloud_blob::share;
namespace devcloud = talvex::tools::devcloud;
using talvex::infrastructure::base::Context;

namespace {

// Each test gets its own ctx_, whose 30 second deadline starts when the fixture is built and is
// shared by all calls that use it. A step that has to run into a deadline makes a shorter context
// of its own.
class VendorTest : public talvex::test::StorageTest {
 protected:
  // Registers the back end for account 42 before asking the factory for a store, because the
  // factory learns from the service which driver to build. A failure is recorded without ending
  // the test and gives a null pointer, so a caller has to assert the result before using it.
  std::shared_ptr<storage::Storage> Open(const devcloud::BackendConfig& b) {
    sync_->SetBackend("42", b);
    auto s = storage::NewStorage(ctx_, tokens_, "hw-1");
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  Context ctx_ = Context::WithTimeout(std::chrono::seconds(30));
};

TEST_F(VendorTest, UCloudObjectsLiveBelowThePrefixAndReadBack) {
  auto s = Open({"ucloud", "b1", "p/7"});
  ASSERT_TRUE(s);
  // With {true} the write goes to a new object named key, dot, version, and the call returns that
  // version. Without it, as in the "dock" tests, the object carries the bare key.
  auto v1 = s->Set(ctx_, "appearance", R"({"a":1})", {true});
  ASSERT_TRUE(v1) << v1.error().Text();
  auto v2 = s->Set(ctx_, "appearance", R"({"a":2})", {true});
  ASSERT_TRUE(v2) << v2.error().Text();
  auto got = s->Get(ctx_, "appearance", {"latest"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Version, *v2);
  EXPECT_EQ(got->Content, R"({"a":2})");
  auto objects = sync_->UCloudObjects("b1");
  // A versioned write adds an object and leaves the older one in place, so two writes of one key
  // make two objects.
  ASSERT_EQ(objects.size(), 2u);
  for (const auto& [k, o] : objects) {
    // rfind with start position 0 can match only at the beginning, which makes this a "starts
    // with" check.
    EXPECT_EQ(k.rfind("p/7/", 0), 0u) << k;
    EXPECT_EQ(o.content_type, "text/plain; charset=utf-8");
  }
  for (const auto& r : cloud_.Requests()) {
    if (r.method == "POST" && r.path.rfind("/p/7/", 0) == 0) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      // An MD5 digest is 16 bytes, so 32 characters means it was sent as hex; base64 would give
      // 24.
      EXPECT_EQ(r.Header("Content-MD5").size(), 32u);
    }
  }
  // The whole-object read asks for the range from 0.
  auto gets = cloud_.RequestsTo("/p/7/appearance." + *v2);
  // The path may also have seen the upload of this version, so the read is picked out by its
  // method.
  auto get = std::find_if(gets.begin(), gets.end(), [](const auto& r) { return r.method == "GET"; });
  ASSERT_NE(get, gets.end());
  EXPECT_EQ(get->Header("Range"), "bytes=0-");
  // Removing by the bare key takes away both versions, as the empty bucket on the next line shows.
  EXPECT_TRUE(s->Remove(ctx_, "appearance"));
  EXPECT_TRUE(sync_->UCloudObjects("b1").empty());
}

TEST_F(VendorTest, UCloudErrorsAndRanges) {
  auto s = Open({"ucloud", "b1", "p"});
  ASSERT_TRUE(s);
  // Written without a version, so the object sits at exactly p/dock, the path the faults below are
  // set on.
  ASSERT_TRUE(s->Set(ctx_, "dock", "x"));
  // The last argument lets the fault hit one request only, so each step below meets its own fault
  // and not the one before. RetCode 10 and ErrMsg x come back as "API: 10: x".
  cloud_.InjectFault("GET", "/p/dock", devcloud::Fault::WithStatus(400, R"({"RetCode":10,"ErrMsg":"x"})"), 1);
  auto r = s->Get(ctx_, "dock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ReadAll: API: 10: x");
  // An error status whose body is not JSON has no code to report, so the failure to parse the body
  // is reported instead.
  cloud_.InjectFault("GET", "/p/dock", devcloud::Fault::WithStatus(500, "<html>"), 1);
  r = s->Get(ctx_, "dock");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Parse RespError"), std::string::npos) << r.error().Text();
  // Reads ask for a range, and a plain 200 means the server ignored that. The driver refuses the
  // answer even though the body arrived whole.
  cloud_.InjectFault("GET", "/p/dock", devcloud::Fault::WithStatus(200, "whole"), 1);
  r = s->Get(ctx_, "dock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ReadAll: Range no support");
  // Listing requests go to the root path, with the bucket's prefix not in the path, so the fault
  // is set on "/".
  cloud_.InjectFault("GET", "/", devcloud::Fault::Garbage(), 1);
  auto l = s->Latest(ctx_, "dock");
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Text().find("Parse list"), std::string::npos) << l.error().Text();
  auto missing = s->Get(ctx_, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "key or version does not Found");
}

TEST_F(VendorTest, UCloudListingFollowsNextMarker) {
  auto s = Open({"ucloud", "b1", "p"});
  ASSERT_TRUE(s);
  for (int i = 0; i < 25; ++i) {
    // The zero keeps each version at 14 digits: i = 7 gives 17000000000007 and i = 24 gives
    // 17000000000024. With equal lengths, text order and number order agree.
    sync_->PutUCloudObject("b1", "p/k.170000000000" + std::string(i < 10 ? "0" : "") + std::to_string(i), {"d", "", {}, {}});
  }
  auto v = s->Latest(ctx_, "k");
  ASSERT_TRUE(v) << v.error().Text();
  // The highest version is also the last in key order, so the listing has to be followed to its
  // end to find it.
  EXPECT_EQ(*v, "17000000000024");
  EXPECT_GE(cloud_.RequestsTo("/").size(), 2u) << "more than one page";
}

TEST_F(VendorTest, UpyunWritesReadsAndTellsNotFound) {
  auto s = Open({"upyun", "ub", "u/42"});
  ASSERT_TRUE(s);
  // A new user: no directory yet; the listing is empty and the key simply has no object.
  auto none = s->Get(ctx_, "index", {"latest"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Latest: key or version does not Found");
  auto v = s->Set(ctx_, "index", R"({"modules":[]})", {true});
  ASSERT_TRUE(v) << v.error().Text();
  auto got = s->Get(ctx_, "index", {"latest"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Content, R"({"modules":[]})");
  // UpYun paths start with the bucket, then the prefix and the object name; the UCloud paths above
  // start at the prefix.
  auto puts = cloud_.RequestsTo("/ub/u/42/index." + *v);
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts.front().method, "PUT");
  EXPECT_EQ(puts.front().Header("Content-MD5"), share::Hex(blob::MD5(R"({"modules":[]})")));
  EXPECT_EQ(puts.front().Header("Content-Type"), "text/plain; charset=utf-8");

  // The bucket lies below the layer that adds the prefix, so the full key is given here.
  auto attrs = s->Bucket->GetAttributes(ctx_, "u/42/missing");
  ASSERT_FALSE(attrs);
  EXPECT_TRUE(share::IsNotExist(attrs.error()));
}

// A signer whose answers the stores do not accept.
struct BadSigner final : share::Authorizer {
  // Gives the same two well-formed headers whatever is asked, so a request fails on the
  // signature's value and not on a missing header.
  talvex::infrastructure::base::Result<share::HeaderList> Authorization(const share::AuthOptions&) override {
    return share::HeaderList{{"Authorization", "forged"}, {"Date", "Mon, 02 Jan 2006 15:04:05 GMT"}};
  }
};

TEST_F(VendorTest, UpyunRefusedSignature) {
  // The driver is opened directly, without the factory, so that the test can choose the signer.
  auto b = blob::upyun::OpenUpyunBucket("ub", std::make_shared<BadSigner>(), devcloud::SyncStorage::UpyunEndpoint(cloud_));
  ASSERT_TRUE(b);
  auto attrs = (*b)->GetAttributes(ctx_, "k");
  ASSERT_FALSE(attrs);
  EXPECT_EQ(attrs.error().Text(), "API: 40100005: signature error");
}

TEST_F(VendorTest, UpyunListingOfADirectoryWithPagesAndAFilter) {
  auto b = blob::upyun::OpenUpyunBucket("ub", std::make_shared<storage::talvexSyncAuth>("upyun", "hw-1", tokens_),
                                        devcloud::SyncStorage::UpyunEndpoint(cloud_));
  ASSERT_TRUE(b);
  // Pages that the name filter empties come first; the listing goes on past them.
  for (int i = 0; i < 6; ++i) sync_->PutUpyunObject("ub", "a/b/x" + std::to_string(i), {"d", "", {}, {}});
  // Two bytes long, while the other objects have one, so the size check below also proves that the
  // right entry was returned.
  sync_->PutUpyunObject("ub", "a/b/c1", {"dd", "", {}, {}});
  // Has a c in its name but not at the start, so a filter that looked for c anywhere would wrongly
  // return it.
  sync_->PutUpyunObject("ub", "a/b/zc", {"d", "", {}, {}});
  blob::Bucket bucket(std::shared_ptr<share::Driver>(std::move(*b)));
  // The prefix is split at its last slash: the directory a/b/ is what gets listed, and names in it
  // must start with c. The 2 becomes the page size sent as X-List-Limit.
  auto it = bucket.List(ctx_, "a/b/c", 2);
  std::vector<std::string> keys;
  while (true) {
    auto n = it.Next();
    ASSERT_TRUE(n) << n.error().Text();
    // Next has three results: an error, an empty value at the end of the listing, or an entry.
    if (!*n) break;
    keys.push_back((*n)->Key);
    EXPECT_EQ((*n)->Size, 2);
  }
  EXPECT_EQ(keys, std::vector<std::string>{"a/b/c1"});
  auto lists = cloud_.RequestsTo("/ub/a/b/");
  ASSERT_GE(lists.size(), 2u);
  EXPECT_EQ(lists.front().Header("X-List-Limit"), "2");
  // A follow-up page carries the iterator from the page before; without it the first page would be
  // asked for again.
  EXPECT_EQ(lists.back().HasHeader("X-List-Iter"), true);
}

TEST_F(VendorTest, BackendEdgeCases) {
  sync_->SetBackend("42", {"Minio", "", "42"});
  auto s = storage::NewStorage(ctx_, tokens_, "hw-1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Unknown service");

  cloud_.Respond("GET", "/api/v1/backend", devcloud::Reply::Json(R"({"error":{"code":7,"msg":"x"}})"));
  auto b = storage::Backend(ctx_, *tokens_);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "Backend: x(7)");

  // The canned error from the step above is still set, so the different text shows that the empty
  // token is noticed before that answer can matter.
  tokens_->Set("", "42");
  b = storage::Backend(ctx_, *tokens_);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "Backend get Token empty");
}

TEST_F(VendorTest, SignerHeaders) {
  storage::talvexSyncAuth auth("upyun", "hw-1", tokens_);
  auto h = auth.Authorization({"b", "GET", "/b/k", "", "", ""});
  ASSERT_TRUE(h) << h.error().Text();
  // With no content type and no MD5 there are just these two headers. The PUT below supplies both
  // and gets four.
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].first, "Authorization");
  EXPECT_EQ((*h)[1].first, "Date");
  auto req = cloud_.RequestsTo("/api/v1/upyun/signature").back();
  // Compared as exact text, which fixes the field order and shows that the bucket is not sent as a
  // field of its own.
  EXPECT_EQ(req.body, R"({"method":"GET","path":"/b/k","contentType":"","contentMd5":"","listPrefix":""})");
  EXPECT_EQ(req.Header("X-Machine-ID"), "hw-1");
  EXPECT_FALSE(req.Cookie("token").empty());
  h = auth.Authorization({"b", "PUT", "/b/k", "text/plain", "abc", ""});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 4u);
}

TEST_F(VendorTest, NamesThatLeaveThePrefixAreRefused) {
  auto s = Open({"ucloud", "b1", "p/7"});
  ASSERT_TRUE(s);
  // The first two would climb out of p/7, the empty key and "." name no object, and "a//b" has an
  // empty part in the middle.
  for (const char* key : {"../index", "a/../../index", "", ".", "a//b"}) {
    auto r = s->Set(ctx_, key, "x", {true});
    EXPECT_FALSE(r) << key;
    EXPECT_FALSE(s->Get(ctx_, key));
  }
  EXPECT_TRUE(sync_->UCloudObjects("b1").empty());
  EXPECT_FALSE(storage::ValidObjectName(".."));
  // This check is for a single name, so a slash is refused even where it would not climb; spaces
  // and inner dots are allowed.
  EXPECT_FALSE(storage::ValidObjectName("a/b"));
  EXPECT_TRUE(storage::ValidObjectName("wallpaper 1.jpg"));
}

TEST_F(VendorTest, ABadVersionAnswerWritesNothing) {
  auto s = Open({"ucloud", "b1", "p"});
  ASSERT_TRUE(s);
  // In turn: an empty version, one that is too short, a well-formed one under status 500, and a
  // body that is not JSON. The third shows that the status counts even when the body reads well.
  const devcloud::Reply answers[] = {devcloud::Reply::Json(R"({"timeVersion":""})"),
                                     devcloud::Reply::Json(R"({"timeVersion":"123"})"),
                                     devcloud::Reply::Json(R"({"timeVersion":"17000000000000"})", 500),
                                     devcloud::Reply::Json("not json")};
  for (const auto& a : answers) {
    cloud_.Respond("GET", "/timeVersion", a);
    auto r = s->Set(ctx_, "network", "secret wifi", {true});
    ASSERT_FALSE(r) << a.body;
    EXPECT_EQ(r.error().Text().rfind("NewVersion: ", 0), 0u) << r.error().Text();
  }
  // The version is fetched before the upload starts, so a failure there leaves the bucket empty.
  EXPECT_TRUE(sync_->UCloudObjects("b1").empty());
}

TEST_F(VendorTest, StallDropAndGarbageEndWithinTheDeadline) {
  auto s = Open({"upyun", "ub", "p"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Set(ctx_, "dock", "x"));
  cloud_.InjectFault("GET", "/ub/p/dock", devcloud::Fault::Stall());
  // A context of its own ends the stalled read after half a second and leaves the shared deadline
  // for the later steps.
  auto r = s->Get(Context::WithTimeout(std::chrono::milliseconds(500)), "dock");
  ASSERT_FALSE(r);
  cloud_.ReleaseStalls();
  cloud_.ClearFaults();
  cloud_.InjectFault("GET", "/ub/p/dock", devcloud::Fault::Drop(), 1);
  EXPECT_FALSE(s->Get(ctx_, "dock"));
  // A listing line with only two tab-separated columns is an error, not an entry to be skipped.
  cloud_.InjectFault("GET", "/ub/p/", devcloud::Fault::Garbage("a\tb\n"), 1);
  auto l = s->Latest(ctx_, "dock");
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Text().find("Parse List: bad result"), std::string::npos) << l.error().Text();
  // The caller's deadline also covers the version request that comes before the upload.
  cloud_.InjectFault("GET", "/timeVersion", devcloud::Fault::Stall());
  auto v = s->Set(Context::WithTimeout(std::chrono::milliseconds(500)), "dock", "y", {true});
  ASSERT_FALSE(v);
  cloud_.ReleaseStalls();
}

TEST_F(VendorTest, CloudStoreIsRebuiltForAnotherAccountOrExpiredCredentials) {
  // Time moves only through Advance, so expiry can be reached without waiting.
  auto clock = std::make_shared<talvex::infrastructure::base::FakeClock>();
  storage::CloudConnector connector(clock);
  sync_->SetS3({"http://127.0.0.1:1", "bucket"});
  sync_->SetCredentialLifetime(std::chrono::hours(1));
  sync_->SetBackend("43", {"ucloud", "b1", "p/43"});
  auto a = connector.Connect(tokens_, "hw-1");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->core().prefix(), "42");
  // The machine id is not part of what decides reuse: another id still gets the same store.
  auto again = connector.Connect(tokens_, "hw-other");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), a->get()) << "same account, valid credentials: the same store";
  EXPECT_EQ(sync_->CredentialsIssued(), 1);

  // Two minutes of the one-hour lifetime are left, and the store is replaced already, so
  // credentials are renewed ahead of their expiry.
  clock->Advance(std::chrono::minutes(58));
  auto renewed = connector.Connect(tokens_, "hw-1");
  ASSERT_TRUE(renewed);
  // The variable a still holds the old store, so the new one cannot have been given the same
  // address by chance.
  EXPECT_NE(renewed->get(), a->get());
  EXPECT_EQ(sync_->CredentialsIssued(), 2);

  SignIn("43");
  auto b = connector.Connect(tokens_, "hw-1");
  ASSERT_TRUE(b) << b.error().Text();
  // The back end set for account 43 is UCloud, so the prefix comes from its configuration; account
  // 42 had its own id as prefix.
  EXPECT_EQ((*b)->core().prefix(), "p/43");

  // Credentials that are not a complete answer are no store.
  SignIn("42");
  cloud_.Respond("GET", "/minio/auth", devcloud::Reply::Json(R"({"access_key_id":"k","bucket":""})"));
  auto bad = connector.Connect(tokens_, "hw-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "minio service token errors");
  // Valid JSON, but with no fields at all, which must fail like the incomplete answer above.
  cloud_.Respond("GET", "/minio/auth", devcloud::Reply::Json("null"));
  EXPECT_FALSE(connector.Connect(tokens_, "hw-1"));
  EXPECT_FALSE(connector.Connect(nullptr, "hw-1"));
}

}  // namespace
