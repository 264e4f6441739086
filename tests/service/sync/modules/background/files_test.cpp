// Wallpaper files through versioned storage on s3rver (devcloud hands out the store and versions).
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "infrastructure/helper/helper.h"
#include "infrastructure/storage/fixture.h"
#include "service/sync/modules/background/data.h"
#include "support/s3rver.h"
#include "support/temp_dir.h"

namespace bg = talvex::service::sync::modules::background;
namespace storage = talvex::infrastructure::storage;
namespace fs = std::filesystem;
using talvex::infrastructure::base::Context;
using talvex::test::Slurp;

namespace {

class WallpaperFilesTest : public talvex::test::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    s3_ = std::make_unique<talvex::test::S3rver>("sync-bucket");
    sync_->SetS3({s3_->URL(), "sync-bucket"});
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    auto core = storage::NewStorage(Context::WithTimeout(std::chrono::seconds(30)), tokens_, "hw-1");
    ASSERT_TRUE(core) << core.error().Text();
    cs_ = std::make_unique<storage::CloudStorage>(*core, tokens_, "hw-1");
    UseHome("a");
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    StorageTest::TearDown();
  }

  // The machine of the moment: its home directory below the test's tree.
  fs::path UseHome(const std::string& machine) {
    const fs::path home = tree_.path() / machine;
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    return home;
  }
  fs::path Custom() const { return bg::CustomWallpaperDir(); }

  // Object names below the user's prefix that start with key.
  std::vector<std::string> Versions(const std::string& key) {
    std::vector<std::string> out;
    auto it = cs_->core().Bucket->List(ctx_, "42/" + key + ".");
    while (true) {
      auto n = it.Next();
      EXPECT_TRUE(n) << n.error().Text();
      if (!n || !*n) break;
      out.push_back((*n)->Key);
    }
    return out;
  }

  bg::Data LocalRecord(const std::string& json) {
    bg::Data d;
    auto st = d.Decode(json);
    EXPECT_TRUE(st) << st.error().Text();
    d.Parse();
    return d;
  }
  bg::Data CloudRecord(const std::string& json) {
    bg::Data d;
    auto st = d.Decode(json);
    EXPECT_TRUE(st) << st.error().Text();
    return d;
  }

  talvex::test::TempDir tree_;
  Context ctx_ = Context::WithTimeout(std::chrono::seconds(60));
  std::unique_ptr<talvex::test::S3rver> s3_;
  std::unique_ptr<storage::CloudStorage> cs_;
  std::optional<std::string> old_home_;
};

// Machine A uploads its files; machine B, which has none of them, gets them into its
// custom-wallpaper directory and its record names them there.
TEST_F(WallpaperFilesTest, UploadOnOneMachineDownloadOnAnother) {
  const fs::path pics = tree_.path() / "a/pics";
  const auto w0 = tree_.Write("a/pics/0.jpg", "workspace zero");
  const auto w1 = tree_.Write("a/pics/1.jpg", "workspace one");
  const auto g = tree_.Write("a/pics/g.png", "greeter image");
  const auto sea = tree_.Write("a/pics/sea.png", "the sea");
  auto a = LocalRecord(R"({"version":"1.0","background_uris":["file://)" + w0.string() + R"(","file://)" + w1.string() +
                       R"("],"greeter_background":")" + g.string() + R"(","wallpaper_uris":{"sea":"file://)" + sea.string() + R"("}})");
  ASSERT_TRUE(a.Upload(*cs_));
  for (const char* key : {"background/files/workspace0", "background/files/workspace1", "background/files/greeter",
                          "background/files/sea"}) {
    EXPECT_EQ(Versions(key).size(), 1u) << key;
  }
  const std::string uploaded = a.Encode();
  fs::remove_all(pics);

  UseHome("b");
  auto b = CloudRecord(uploaded);
  ASSERT_TRUE(b.Download(*cs_));
  EXPECT_EQ(Slurp(Custom() / "0.jpg"), "workspace zero");
  EXPECT_EQ(Slurp(Custom() / "1.jpg"), "workspace one");
  EXPECT_EQ(Slurp(Custom() / "g.png"), "greeter image");
  EXPECT_EQ(Slurp(Custom() / "sea.png"), "the sea");
  ASSERT_TRUE(b.BackgroundURIs);
  EXPECT_EQ(*b.BackgroundURIs, (std::vector<std::string>{"file://" + (Custom() / "0.jpg").string(),
                                                          "file://" + (Custom() / "1.jpg").string()}));
  EXPECT_EQ(b.GreeterBackground, "file://" + (Custom() / "g.png").string());
  EXPECT_EQ(b.WallpaperUris->at("sea"), "file://" + (Custom() / "sea.png").string());
  EXPECT_FALSE(fs::exists(pics));  // nothing is written at the other machine's paths
  struct stat st {};
  ASSERT_EQ(::stat((Custom() / "0.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file is left behind.
  size_t entries = std::distance(fs::directory_iterator(Custom()), fs::directory_iterator());
  EXPECT_EQ(entries, 4u);
}

// A cloud record names where the bytes go only by the last element of its URI.
TEST_F(WallpaperFilesTest, DownloadsStayInTheCustomWallpaperDirectory) {
  ASSERT_TRUE(cs_->Set("background/files/workspace0", "[Desktop Entry]", {.NewVersion = true}));
  const fs::path home = UseHome("b");
  const fs::path autostart = home / ".config/autostart/evil.desktop";
  auto rec = CloudRecord(R"({"workspace":[{"uri":"file://)" + autostart.string() +
                         R"(","cloud_name":"workspace0","md5":"0123456789abcdef0123456789abcdef"}]})");
  ASSERT_TRUE(rec.Download(*cs_));
  EXPECT_FALSE(fs::exists(autostart.parent_path()));
  EXPECT_EQ(Slurp(Custom() / "evil.desktop"), "[Desktop Entry]");
  EXPECT_EQ((*rec.Workspace)[0].URI, "file://" + (Custom() / "evil.desktop").string());

  // URIs without a usable file name are refused, nothing is written and the record is unchanged.
  for (const std::string uri : {"file:///x/", "file:///x/..", "/x/.", "", "abc"}) {
    auto bad = CloudRecord(R"({"workspace":[{"uri":")" + uri + R"(","cloud_name":"workspace0","md5":"m"}]})");
    auto st = bad.Download(*cs_);
    EXPECT_FALSE(st) << uri;
    if (!st) {
      EXPECT_NE(st.error().Text().find("no file name"), std::string::npos) << st.error().Text();
    }
    EXPECT_EQ((*bad.Workspace)[0].URI, uri);
  }
  EXPECT_FALSE(fs::exists(Custom().parent_path() / "x"));
}

// A local copy counts only with the record's digest; a different image of the same name is kept.
TEST_F(WallpaperFilesTest, LocalCopiesAndNameCollisions) {
  ASSERT_TRUE(cs_->Set("background/files/workspace0", "new sky", {.NewVersion = true}));
  UseHome("b");
  // Already in the custom-wallpaper directory with the right digest: used, nothing fetched (the
  // cloud has no "greeter" object, so a fetch would fail).
  const auto have = tree_.Write("b/.config/talvex/tlx-daemon/appearance/custom-wallpapers/g.png", "greeter image");
  auto found = CloudRecord(R"({"greeter":{"uri":"file:///elsewhere/g.png","cloud_name":"greeter","md5":""}})");
  auto sum = talvex::infrastructure::helper::SumFileMd5(have.string());
  ASSERT_TRUE(sum);
  found.Greeter->Md5 = *sum;
  ASSERT_TRUE(found.Download(*cs_));
  EXPECT_EQ(found.GreeterBackground, "file://" + have.string());

  // At the URI's own path, but another image: fetched; the local file stays as it was.
  const auto old = tree_.Write("b/pics/sky.jpg", "old sky");
  auto changed = CloudRecord(R"({"workspace":[{"uri":"file://)" + old.string() + R"(","cloud_name":"workspace0","md5":"other"}]})");
  ASSERT_TRUE(changed.Download(*cs_));
  EXPECT_EQ(Slurp(old), "old sky");
  EXPECT_EQ(Slurp(Custom() / "sky.jpg"), "new sky");

  // The same name in the custom-wallpaper directory holds another image: this one gets a name with its digest.
  ASSERT_TRUE(cs_->Set("background/files/workspace0", "newer sky", {.NewVersion = true}));
  auto again = CloudRecord(R"({"workspace":[{"uri":"file:///a/sky.jpg","cloud_name":"workspace0","md5":"x"}]})");
  ASSERT_TRUE(again.Download(*cs_));
  EXPECT_EQ(Slurp(Custom() / "sky.jpg"), "new sky");
  const std::string uri = (*again.Workspace)[0].URI;
  ASSERT_EQ(uri.rfind("file://" + Custom().string() + "/sky-", 0), 0u) << uri;
  EXPECT_EQ(uri.substr(uri.size() - 4), ".jpg");
  EXPECT_EQ(Slurp(uri.substr(7)), "newer sky");

  // Neither local nor in the cloud: the failure is returned and the reference is unchanged.
  auto missing = CloudRecord(R"({"wallpaper":{"w":{"uri":"/none/w.png","cloud_name":"w","md5":"m"}}})");
  auto st = missing.Download(*cs_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(storage::IsNotFound(st.error())) << st.error().Text();
  EXPECT_EQ(missing.Wallpapers->at("w").URI, "/none/w.png");
}

// A pipe where a record's URI points is never read (it would never end): the image is fetched.
TEST_F(WallpaperFilesTest, PipesAreNotRead) {
  ASSERT_TRUE(cs_->Set("background/files/workspace0", "sky", {.NewVersion = true}));
  const fs::path home = UseHome("b");
  const fs::path fifo = home / "sky.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto rec = CloudRecord(R"({"workspace":[{"uri":")" + fifo.string() +
                         R"(","cloud_name":"workspace0","md5":"e0c8a9bc9c9ef7a12c1b8ed7a61e9ee4"}]})");
  ASSERT_TRUE(rec.Download(*cs_));
  EXPECT_EQ(Slurp(Custom() / "sky.jpg"), "sky");
  auto local = LocalRecord(R"({"background_uris":[")" + fifo.string() + R"("]})");
  auto st = local.Upload(*cs_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "not a regular file: " + fifo.string());
}

TEST_F(WallpaperFilesTest, SizeLimit) {
  const fs::path exact = tree_.path() / "exact.jpg";
  const fs::path over = tree_.path() / "over.jpg";
  std::ofstream(exact) << std::string(bg::kMaxFileSize, 'x');
  std::ofstream(over) << std::string(bg::kMaxFileSize + 1, 'x');
  auto ok = LocalRecord(R"({"background_uris":[")" + exact.string() + R"("]})");
  EXPECT_TRUE(ok.Upload(*cs_));
  EXPECT_EQ(Versions("background/files/workspace0").size(), 1u);
  auto big = LocalRecord(R"({"background_uris":[")" + over.string() + R"("]})");
  auto st = big.Upload(*cs_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "file is too large: " + over.string());
  // An empty URI cannot be uploaded.
  auto empty = LocalRecord(R"({"background_uris":[""]})");
  EXPECT_FALSE(empty.Upload(*cs_));
}

// A file the cloud already holds with the same digest is not uploaded again; a local record's files are.
TEST_F(WallpaperFilesTest, NoNewVersionOfAFileTheCloudHolds) {
  const auto w0 = tree_.Write("a/pics/0.jpg", "zero");
  auto local = LocalRecord(R"({"background_uris":[")" + w0.string() + R"("],"greeter_background":""})");
  ASSERT_TRUE(local.Upload(*cs_));
  ASSERT_TRUE(local.Upload(*cs_));  // uploaded once per record
  EXPECT_EQ(Versions("background/files/workspace0").size(), 1u);

  // The record as read back from the cloud: its files are there.
  auto cloud = CloudRecord(local.Encode());
  ASSERT_TRUE(cloud.Download(*cs_));
  ASSERT_TRUE(cloud.Upload(*cs_));
  EXPECT_EQ(Versions("background/files/workspace0").size(), 1u);

  // A new image at the same position after a merge is uploaded.
  const auto w0b = tree_.Write("a/pics/0b.jpg", "zero, changed");
  auto changed = LocalRecord(R"({"background_uris":[")" + w0b.string() + R"("]})");
  auto cache = CloudRecord(local.Encode());
  cloud.Merge(changed, cache);
  ASSERT_TRUE(cloud.Upload(*cs_));
  EXPECT_EQ(Versions("background/files/workspace0").size(), 2u);
  auto latest = cs_->GetLatest("background/files/workspace0");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Content, "zero, changed");
  // No greeter background: nothing to send for it.
  EXPECT_TRUE(Versions("background/files/greeter").empty());
}

}  // namespace
