// Application files: upload, metadata, download and delete against devcloud's grants and object
// endpoint, the checks before them, and the cache of downloads.
#include <sys/stat.h>

#include <fstream>

#include "apps_fixture.h"
#include "infrastructure/errno/coded_error.h"
#include "service/core/files.h"

namespace talvex::service::kvcloud {
namespace {

using nlohmann::json;
using tools::devcloud::Fault;
using tools::devcloud::Reply;

// Runs the file calls of the daemon from end to end: a FilesTest case signs in, sends Upload,
// Download, Metadata or Delete over the session bus, and compares the reply with the stored
// objects, the requests devcloud recorded and the files on disk. An uploaded file's own path
// serves as its key, so the same string links the calls of a test. Order matters: an object must
// be uploaded before it can be downloaded, and recorded requests and injected faults stay on the
// shared cloud_ until cleared. The tests after FilesTest call core functions directly on a
// temporary directory or the environment, with no daemon.
class FilesTest : public AppsTest {
 protected:
  // Writes size bytes of fill below files/ and returns the path, which callers also use as the
  // object's key. The stream is a temporary, so it is closed and its data written out before the
  // return; size 0 still creates the file.
  std::string MakeFile(const std::string& name, size_t size, char fill = 'x') {
    const auto path = dir_.path() / "files" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return path.string();
  }
  // Goes through client_, so a refusal comes back as a D-Bus error, which CodedBody or RemoteName
  // then takes apart.
  base::Result<std::vector<dc::Variant>> Upload(const std::string& path) {
    return Call("Upload", {dc::MakeString(path)});
  }
  // An empty target asks for the cached copy; otherwise the reply names the target, unless it
  // could not be written.
  base::Result<std::vector<dc::Variant>> Download(const std::string& key, const std::string& target) {
    return Call("Download", {dc::MakeString(key), dc::MakeString(target)});
  }
  std::filesystem::path Cache() const { return core::KVCloudCacheDir(); }
};

// One object's whole life, in an order the calls depend on: Metadata and both downloads need the
// upload, and Delete comes last so that the final Metadata can show the record is gone.
TEST_F(FilesTest, UploadMetadataDownloadAndDeleteAFile) {
  SignInAsApp();
  const std::string content = "line one\nline two\n";
  const auto path = dir_.path() / "files" / "notes.txt";
  dir_.Write("files/notes.txt", content);

  auto up = Upload(path.string());
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  auto envelope = json::parse(Text(up->at(0)));
  EXPECT_EQ(envelope["version"], "1.0");
  EXPECT_EQ(envelope["data"]["key"], path.string());
  // The size counts bytes, newlines included: two lines of 9 make 18.
  EXPECT_EQ(envelope["data"]["size"], content.size());
  EXPECT_EQ(apps_->StoredObject(kUID, SelfExe(), path.string()), content);
  // The grant was asked with the file's digest, for this program's path.
  auto acl = cloud_.RequestsTo("/api/v0/app/acl");
  // Must stop the test on failure, because acl[0] is read next. Exactly one grant request is
  // expected per upload.
  ASSERT_EQ(acl.size(), 1u);
  EXPECT_EQ(acl[0].Query("bin_path"), SelfExe());
  EXPECT_EQ(acl[0].Query("method"), "put");
  EXPECT_EQ(acl[0].Query("md5"), tools::devcloud::Md5Hex(content));
  EXPECT_EQ(acl[0].Header("token"), Sess().KVCloudToken);

  auto meta = Call("Metadata", {dc::MakeString(path.string())});
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  auto m = json::parse(Text(meta->at(0)));
  EXPECT_EQ(m["version"], "1.0");
  EXPECT_EQ(m["data"]["md5"], tools::devcloud::Md5Hex(content));
  EXPECT_EQ(m["data"]["uss"], 4);

  // No target: the file stays in the cache under a name ending in the download time.
  auto cached = Download(path.string(), "");
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();
  const std::string at = dc::ReadString(cached->at(0)).value_or("");
  // rfind with position 0 can match at the start alone, so a result of 0 means "begins with". The
  // cached copy lies in a directory named after the account's OpenID.
  EXPECT_EQ(at.rfind(Cache().string() + "/" + Sess().OpenID + "/", 0), 0u) << at;
  // Takes what follows the last dot: a name ending in "k_a.1000" gives "1000". With no dot, npos +
  // 1 wraps to 0 and the whole path is taken, which then fails the digit check on its slashes.
  const std::string stamp = at.substr(at.rfind('.') + 1);
  // Needed beside the digit check, which an empty string would pass.
  EXPECT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(test::Slurp(at), content);
  struct stat st {};
  // lstat does not follow a symbolic link, so the mode read is that of the entry itself. The mask
  // below drops the file type bits and leaves the permissions, which must admit the owner alone.
  ASSERT_EQ(::lstat(Cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A target in a directory that does not exist yet.
  const auto target = dir_.path() / "out" / "new" / "notes.txt";
  auto placed = Download(path.string(), target.string());
  ASSERT_TRUE(placed.has_value()) << placed.error().Text();
  EXPECT_EQ(dc::ReadString(placed->at(0)), target.string());
  EXPECT_EQ(test::Slurp(target), content);

  // The pre-signed address is a credential: its signature, like the token, is not in the log.
  auto puts = cloud_.RequestsTo(tools::devcloud::AppCloud::ObjectPath(kUID, SelfExe(), path.string()));
  ASSERT_FALSE(puts.empty());
  // The object path also sees the two downloads; the upload came first, so entry 0 is its request.
  const std::string signature = puts[0].Query("Signature");
  // An empty signature would be "found" at position 0 of the log, and the check below would then
  // fail for the wrong reason.
  ASSERT_FALSE(signature.empty());
  // Log() flushes before it reads, so lines still buffered are searched too.
  EXPECT_EQ(Log().find(signature), std::string::npos);
  EXPECT_EQ(Log().find(Sess().KVCloudToken), std::string::npos);

  auto del = Call("Delete", {dc::MakeString(path.string())});
  ASSERT_TRUE(del.has_value()) << del.error().Text();
  EXPECT_EQ(dc::ReadString(del->at(0)), path.string());
  auto gone = Call("Metadata", {dc::MakeString(path.string())});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(CodedBody(gone.error())["code"], 7504);
}

// Covers both sides of each limit. The loop leaves one stored object of 1000 bytes, and the space
// figures further down count on it.
TEST_F(FilesTest, UploadChecksTheFileAndTheSpace) {
  accounts_->SetFileSizeMax(1000);
  SignInAsApp();
  std::filesystem::create_directories(dir_.path() / "files" / "dir");
  struct Case {
    std::string name;
    std::string path;
    int want;  // 0 = uploaded
  };
  // With the limit at 1000, a size of 1000 passes, while 0 and 1001 both give 7510. A directory
  // and a missing file have codes of their own.
  const Case cases[] = {
      {"directory", (dir_.path() / "files" / "dir").string(), 7512},
      {"missing file", (dir_.path() / "files" / "missing").string(), 7505},
      {"empty file", MakeFile("empty", 0), 7510},
      {"exactly the limit", MakeFile("max", 1000), 0},
      {"one byte more", MakeFile("over", 1001), 7510},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the grant request of the accepted "max" upload would still be on record when
    // "over" checks that none was made.
    cloud_.ClearRequests();
    auto r = Upload(c.path);
    if (c.want == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodedBody(r.error())["code"], c.want) << r.error().Text();
    // The refusal must come before a grant is asked for, not after.
    EXPECT_TRUE(cloud_.RequestsTo("/api/v0/app/acl").empty());
  }

  // The space: what is left must hold the file (used = the stored 1000 bytes + others).
  const std::string file = MakeFile("space", 500);
  apps_->SetOtherUsage(kUID, 100);
  // One byte short: 1599 in total less 1100 used leaves 499 for a file of 500.
  apps_->SetSpace(kUID, 1000 + 100 + 500 - 1);
  auto short_one = Upload(file);
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(CodedBody(short_one.error())["code"], 7508);
  EXPECT_FALSE(apps_->StoredObject(kUID, SelfExe(), file).has_value());
  // Now 1600 less 1100 leaves exactly 500, so a file that fills the space to the last byte is
  // accepted.
  apps_->SetSpace(kUID, 1000 + 100 + 500);
  auto exact = Upload(file);
  EXPECT_TRUE(exact.has_value()) << exact.error().Text();
}

TEST_F(FilesTest, OnlyStorageTypeFourIsSupported) {
  SignInAsApp();
  const std::string file = MakeFile("a", 10);
  // The stubbed grant differs from a usable one in its uss of 1, where the metadata of a normal
  // upload shows 4.
  cloud_.Respond("GET", "/api/v0/app/acl", Reply::Success(R"({"uss":1,"acl":{"sign_url":"http://127.0.0.1:1/x"}})"));
  // Both calls run, in this order, before the first pass of the loop body.
  for (auto r : {Upload(file), Download(file, "")}) {
    ASSERT_FALSE(r.has_value());
    // Comparing the whole body proves that the type check refused the call; a failed connection to
    // the grant's address would not give this message.
    EXPECT_EQ(CodedBody(r.error()), (json{{"code", 7500}, {"msg", "not supported storage type:[1]"}, {"data", nullptr}}));
  }
}

TEST_F(FilesTest, DownloadTargets) {
  SignInAsApp();
  const std::string file = MakeFile("doc.txt", 64, 'd');
  ASSERT_TRUE(Upload(file).has_value());
  const auto out = dir_.path() / "out";
  // The directory has to exist beforehand: a target that does not exist is taken as the path of
  // the file to create.
  std::filesystem::create_directories(out);
  // A writable directory takes the file under the cached name; the directory is returned.
  auto into_dir = Download(file, out.string());
  ASSERT_TRUE(into_dir.has_value()) << into_dir.error().Text();
  EXPECT_EQ(dc::ReadString(into_dir->at(0)), out.string());
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    ++files;
    EXPECT_EQ(test::Slurp(e.path()), std::string(64, 'd'));
  }
  // Exactly one entry also rules out a temporary or second copy left beside the file.
  EXPECT_EQ(files, 1u);

  // An existing file that nobody may write: the cache path comes back and the file is untouched.
  const auto locked = out / "locked.txt";
  std::ofstream(locked) << "keep";
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read);
  auto refused = Download(file, locked.string());
  ASSERT_TRUE(refused.has_value()) << refused.error().Text();
  // A reply without a string becomes "", which cannot begin with the cache path, so that case
  // fails here as well.
  EXPECT_EQ(dc::ReadString(refused->at(0)).value_or("").rfind(Cache().string(), 0), 0u);
  EXPECT_EQ(test::Slurp(locked), "keep");

  // A target that looks like an option is a path.
  const auto dashed = out / "-n";
  auto dash = Download(file, dashed.string());
  ASSERT_TRUE(dash.has_value());
  EXPECT_EQ(test::Slurp(dashed), std::string(64, 'd'));
}

// A key the server has no record of gives the same 7504 that Metadata gives after a delete.
TEST_F(FilesTest, DownloadOfAMissingObjectIsRecordNotExist) {
  SignInAsApp();
  auto r = Download("/never/uploaded", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodedBody(r.error())["code"], 7504);
}

// The target may appear only once the whole object has arrived, so a reader never meets a partial
// file there.
TEST_F(FilesTest, AShortOrFailedDownloadIsNeverPlaced) {
  SignInAsApp();
  const std::string file = MakeFile("big.bin", 4096, 'b');
  ASSERT_TRUE(Upload(file).has_value());
  const std::string object = tools::devcloud::AppCloud::ObjectPath(kUID, SelfExe(), file);
  const auto target = dir_.path() / "out" / "big.bin";
  // Three ways to fail: a body cut short, a dropped connection and an error status whose text must
  // not be taken for content.
  const std::vector<Fault> faults = {Fault::Truncated(std::string(4096, 'b')), Fault::Drop(),
                                     Fault::WithStatus(500, "store failure")};
  for (const auto& f : faults) {
    // Removes the previous round's fault, so that each download meets just the one under test.
    cloud_.ClearFaults();
    cloud_.InjectFault("GET", object, f);
    auto r = Download(file, target.string());
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  // Nothing but directories was left in the cache.
  for (const auto& e : std::filesystem::recursive_directory_iterator(Cache())) {
    EXPECT_TRUE(e.is_directory()) << e.path();
  }
}

// The codes show the order of the checks: 7501 for no session, then 7503 for a caller off the
// list, then 7516 for the switch.
TEST_F(FilesTest, CallersOffTheListOrWithTheSwitchOffAreRefusedBeforeAnyRequest) {
  SetAllowList(json::array({Entry("/usr/bin/someone-else")}));
  StartDaemon();
  // Signed out: the token error first.
  auto out = Call("Metadata", {dc::MakeString("k")});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(CodedBody(out.error())["code"], 7501);

  SignIn();
  const std::string file = MakeFile("f", 10);
  // The sign-in makes requests of its own; they are dropped so that the loop below looks at what
  // follows it.
  cloud_.ClearRequests();
  for (auto r : {Call("Metadata", {dc::MakeString("k")}), Upload(file), Download("k", ""),
                 Call("Delete", {dc::MakeString("k")})}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodedBody(r.error())["code"], 7503) << r.error().Text();
  }
  // Other requests are tolerated; what must not appear is anything under the application endpoints
  // or the space query that belongs to an upload.
  for (const auto& req : cloud_.Requests()) {
    EXPECT_EQ(req.path.rfind("/api/v0/app", 0), std::string::npos) << req.path;
    EXPECT_NE(req.path, "/api/v0/user/space/usage");
  }

  // On the list, switch off: 7516.
  SetAllowList(json::array({Entry(SelfExe())}));
  // Has the daemon take up the new list now instead of waiting for its cycle; the answer then
  // changes from 7503 to 7516.
  daemon_->AllowListTask();
  auto off = Call("Delete", {dc::MakeString("k")});
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(CodedBody(off.error()), (json{{"code", 7516}, {"msg", "the config switch is off"}, {"data", nullptr}}));
}

TEST_F(FilesTest, UploadAndDownloadOutsideCNAreRefusedByName) {
  // A copy is edited and handed back through UpdateAccount, before the sign-in, so the session
  // starts with the new region.
  auto account = *accounts_->FindAccount(kUID);
  account.region = "HK";
  accounts_->UpdateAccount(account);
  SignInAsApp();
  for (const std::string method : {"Upload", "Download"}) {
    std::vector<dc::Variant> args = {dc::MakeString("k")};
    if (method == "Download") args.push_back(dc::MakeString(""));
    auto r = Call(method, args);
    ASSERT_FALSE(r.has_value());
    // The region refusal is told apart by an error name that ends in the method, with 7517
    // somewhere in the text, so CodedBody is not used here.
    EXPECT_EQ(RemoteName(r.error()), "com.talvex.kvcloud.Daemon." + method);
    EXPECT_NE(r.error().Text().find("7517"), std::string::npos);
  }
}

TEST_F(FilesTest, AHostileServerGivesErrorsNotCrashes) {
  SignInAsApp();
  const std::string file = MakeFile("h", 10);
  // Wrong types in each answer an upload relies on, plus an unsupported URL scheme and sizes too
  // big to add. Two sizes of 9223372036854775807 exceed a signed 64-bit sum; wrapped, they would
  // come to -2 and look like free space.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"/api/v0/user/space/usage", R"({"result":true,"data":{"total_size":"lots","use_list":[]}})"},
      {"/api/v0/user/space/usage", R"({"result":true,"data":{"total_size":10,"use_list":{"x":1}}})"},
      {"/api/v0/user/space/usage", R"({"result":true,"data":{"total_size":9223372036854775807,"use_list":[{"size":9223372036854775807},{"size":9223372036854775807}]}})"},
      {"/api/v0/app/acl", R"({"result":true,"data":{"uss":4,"acl":{"sign_url":7}}})"},
      {"/api/v0/app/acl", R"({"result":true,"data":{"uss":4,"acl":{"sign_url":"ftp://x"}}})"},
      {"/api/v0/app/acl", R"({"result":true,"data":[1]})"},
      {"/api/v0/app/meta", R"({"result":true,"data":"not an object"})"},
  };
  for (const auto& [path, body] : answers) {
    SCOPED_TRACE(body);
    cloud_.ClearFaults();
    cloud_.InjectFault("", path, Fault::WithStatus(200, body));
    // The same call serves for all rows, the one for the metadata endpoint included: an upload
    // whose metadata answer is malformed has to fail too.
    EXPECT_FALSE(Upload(file).has_value());
  }
  cloud_.ClearFaults();
  // Metadata and Delete share a path, so each fault names its HTTP method to hit the intended
  // call.
  cloud_.InjectFault("GET", "/api/v0/app/meta", Fault::WithStatus(200, R"({"result":true,"data":{"size":"big"}})"));
  EXPECT_FALSE(Call("Metadata", {dc::MakeString("k")}).has_value());
  cloud_.InjectFault("DELETE", "/api/v0/app/meta", Fault::WithStatus(200, R"({"result":true,"data":{"a":1}})"));
  EXPECT_FALSE(Call("Delete", {dc::MakeString("k")}).has_value());
  // The object still works afterwards.
  cloud_.ClearFaults();
  // The file that failed in each row now uploads, so the earlier errors left nothing behind that
  // blocks the session.
  EXPECT_TRUE(Upload(file).has_value());
}

// Age comes from the number at the end of the name, not from the file's own times: all these files
// are written moments before the clearing, yet two of them must go.
TEST(CacheClearing, RemovesOnlyOldDownloads) {
  test::TempDir dir;
  const auto cache = dir.path() / "cache-1000";
  // One instant is used for the names and passed to DoClear, so the ages are exact however slowly
  // the test runs.
  const auto now = std::chrono::system_clock::now();
  const int64_t fresh = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // 25 hours is just past the 24-hour limit given below; the name carries nanoseconds since the
  // epoch.
  const int64_t old =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - std::chrono::hours(25)).time_since_epoch()).count();
  ASSERT_TRUE(core::EnsureCacheDir(cache));
  // The suffix reads as 1000 nanoseconds after the epoch, far older than the limit.
  dir.Write("cache-1000/o/app_x/k_a.1000", "ancient");
  dir.Write("cache-1000/o/app_x/k_b." + std::to_string(old), "old");
  dir.Write("cache-1000/o/app_x/k_c." + std::to_string(fresh), "fresh");
  // A suffix that is not a number, or no suffix at all, gives no download time, so such files are
  // kept.
  dir.Write("cache-1000/o/app_x/photo.jpg", "photo");
  dir.Write("cache-1000/o/app_x/noext", "x");
  // A directory is kept even when its name ends in an old time.
  std::filesystem::create_directories(cache / "empty.1000");
  core::DoClear(cache, std::chrono::hours(24), now);
  EXPECT_FALSE(std::filesystem::exists(cache / "o/app_x/k_a.1000"));
  EXPECT_FALSE(std::filesystem::exists(cache / ("o/app_x/k_b." + std::to_string(old))));
  EXPECT_TRUE(std::filesystem::exists(cache / ("o/app_x/k_c." + std::to_string(fresh))));
  EXPECT_TRUE(std::filesystem::exists(cache / "o/app_x/photo.jpg"));
  EXPECT_TRUE(std::filesystem::exists(cache / "o/app_x/noext"));
  EXPECT_TRUE(std::filesystem::is_directory(cache / "empty.1000"));
}

TEST(CacheClearing, ARedirectedCacheDirectoryIsRefused) {
  test::TempDir dir;
  const auto elsewhere = dir.path() / "elsewhere";
  // By its name this file is old enough to be cleared, so it survives only if DoClear declines to
  // go through the link.
  dir.Write("elsewhere/k.1000", "victim");
  std::filesystem::create_directory_symlink(elsewhere, dir.path() / "cache-1000");
  EXPECT_FALSE(core::EnsureCacheDir(dir.path() / "cache-1000"));
  core::DoClear(dir.path() / "cache-1000", std::chrono::hours(24));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "k.1000"));
}

// Checks the target rules without a download: an existing file or directory must be writable, and
// a new path gets its parent directories.
TEST(TargetCheck, WritableTargetsByPermissionBits) {
  test::TempDir dir;
  const auto file = dir.Write("f", "x");
  // permissions() replaces all the bits by default, so the next call with owner_read takes the
  // write bit away again.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(core::CheckWriteFile(file.string()));
  std::filesystem::permissions(file, std::filesystem::perms::owner_read);
  auto ro = core::CheckWriteFile(file.string());
  ASSERT_FALSE(ro);
  EXPECT_EQ(infrastructure::errno_::CodeOf(ro.error()), 7505);
  const auto sub = dir.path() / "d";
  std::filesystem::create_directory(sub);
  // Read and search are left, so the missing write bit is the sole reason for the refusal; a
  // directory gives 7512 where a file gives 7505.
  std::filesystem::permissions(sub, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto rodir = core::CheckWriteFile(sub.string());
  ASSERT_FALSE(rodir);
  EXPECT_EQ(infrastructure::errno_::CodeOf(rodir.error()), 7512);
  // The check has a side effect that a placed download relies on: it creates the missing
  // directories above the file.
  EXPECT_TRUE(core::CheckWriteFile((dir.path() / "new" / "deeper" / "f").string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "new" / "deeper"));
}

TEST(SysUID, TheUserIdOfTheLoginNameWithoutAShell) {
  setenv("USER", "root", 1);
  EXPECT_EQ(core::GetSysUID(), "0");
  // Command substitution as a user name: a shell would run it and create the file. The name
  // matches no account and has to come back unchanged.
  setenv("USER", "$(touch /tmp/apps-injected)", 1);
  EXPECT_EQ(core::GetSysUID(), "$(touch /tmp/apps-injected)");
  EXPECT_FALSE(std::filesystem::exists("/tmp/apps-injected"));
}

}  // namespace
}  // namespace talvex::service::kvcloud
