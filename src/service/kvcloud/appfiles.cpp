// Application files: Metadata, Upload, Download and Delete for allow-listed callers, with the
// grants (pre-signed addresses) from the cloud service and the transfers through them.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infrastructure/base/command.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "lib/crypto/digest.h"
#include "service/core/api.h"
#include "service/core/files.h"
#include "service/kvcloud/client/alioss/alioss.h"
#include "service/kvcloud/client/http.h"
#include "service/kvcloud/daemon.h"

namespace talvex::service::kvcloud {
namespace {

namespace errno_ = infrastructure::errno_;
namespace json = infrastructure::base::json;
namespace alioss = client::alioss;

// The one "uss" value in a grant with which Upload and Download go on; both refuse any other.
constexpr int kUssOSS = 4;
constexpr size_t kBlock = 4096;

// Whole seconds since 1970 from the system clock, posted with MsgSyncTime after a successful
// Upload or Delete.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// md5 stays empty when only the size was asked for.
struct SizeAndDigest {
  int64_t size = 0;
  std::string md5;
};

// The file's size from its status and, when asked, its MD5 read in 4096-byte blocks.
base::Result<SizeAndDigest> md5sumAndsize(const std::string& path, bool with_digest) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is refused below just like the directory
  // itself.
  if (::stat(path.c_str(), &st) != 0) {
    TLOG_ERROR("md5sumAndsize stat error:[{}]", base::Error::FromErrno("stat " + path, errno).Text());
    return base::Fail(errno_::ErrFileOpt);
  }
  if (S_ISDIR(st.st_mode)) return base::Fail(errno_::ErrPathShouldBeFile);
  SizeAndDigest out;
  out.size = st.st_size;
  // The size-only call never opens the file; one that cannot be read passes here and fails later,
  // when the digest is taken.
  if (!with_digest) return out;
  // The deleter closes the file on each return below, and does not run when fopen gave null.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    TLOG_ERROR("md5sumAndsize open error:[{}]", base::Error::FromErrno("open " + path, errno).Text());
    return base::Fail(errno_::ErrFileOpt);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return base::Fail(errno_::ErrFileOpt);
  char block[kBlock];
  for (;;) {
    const size_t n = std::fread(block, 1, sizeof block, file.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), block, n);
    // A short read means the end or an error, and ferror tells which. A file of 10000 bytes
    // arrives as 4096, 4096 and 1808; one of 8192 needs a third read that returns 0.
    if (n < sizeof block) {
      if (std::ferror(file.get())) return base::Fail(errno_::ErrFileOpt);
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return base::Fail(errno_::ErrFileOpt);
  // MD5 yields 16 bytes, so the text has 32 digits.
  out.md5 = lib::crypto::HexLower(digest, len);
  return out;
}

// The defaults count: an answer without "uss" leaves 0, which is not kUssOSS, so the callers
// refuse it.
struct ACLResponse {
  int64_t Uss = 0;
  std::string SignURL;
};

base::Result<json::Json> DataObject(const std::string& payload) {
  auto parsed = json::Parse(payload);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("the answer's data is not a JSON object");
  return *parsed;
}

// Asks the cloud service for a grant to move one object. Upload passes "put" with the file's MD5,
// Download passes "get" with an empty one. The token travels as a header, the rest in the query.
base::Result<ACLResponse> fetchACLFromSvc(const std::string& token, const std::string& bin_path,
                                          const std::string& key, const std::string& md5, const char* method) {
  client::StringMap headers{{"token", token}};
  nlohmann::json query = {{"bin_path", bin_path}, {"key", key}, {"method", method}, {"md5", md5}};
  auto fail = [](const base::Error& err) -> base::Result<ACLResponse> {
    TLOG_ERROR("get acl call error:[{}]", err.Text());
    return base::Fail(err);
  };
  auto data = client::HTTPCall("GET", core::KVCloudServerAPI() + "/app/acl", &headers, &query, nullptr);
  if (!data) return fail(data.error());
  auto obj = DataObject(*data);
  if (!obj) return fail(obj.error());
  ACLResponse acl;
  json::Json inner;
  json::ObjectReader r(*obj);
  r.Read("uss", acl.Uss).Read("acl", inner);
  if (!r.Status()) return fail(r.Status().error());
  // With "acl" absent or null the address stays empty and this function still succeeds; the
  // callers then hand the empty address to GetBucket.
  if (!inner.is_null()) {
    json::ObjectReader a(inner);
    a.Read("sign_url", acl.SignURL);
    if (!a.Status()) return fail(a.Status().error());
  }
  return acl;
}

// Wraps the data as {"version":"1.0","data":...} and returns the text as bytes. Metadata writes
// the same frame itself, from its ordered record.
std::vector<uint8_t> Envelope(const json::Json& data) {
  json::ObjectWriter w;
  w.Field("version", "1.0").Field("data", data);
  // Finish consumes the writer, hence the move.
  const std::string text = std::move(w).Finish();
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

// Turns the bus name of the caller into its entry on the allow list, then checks the switch for
// that entry. The methods below send the entry's Path as "bin_path", so a caller cannot name
// another program's path in its arguments.
base::Result<WhiteItem> Daemon::CheckApp(const dbus_conn::Sender& caller) {
  auto item = CheckDbusSender(caller.name, GetConn(), sess_);
  if (!item) return item;
  if (!switcher_.IsEnabled(item->Path)) return base::Fail(errno_::ErrSwitchOff);
  return item;
}

base::Status Daemon::CheckRegion(const char* /*method*/) {
  // A signed-out caller learns that first.
  auto token = sess_->Token();
  if (!token) return base::Fail(token.error());
  // Only the exact text "CN" passes; an empty region is refused as well.
  if (sess_->Read([](const SessionData& s) { return s.Region; }) != "CN") {
    TLOG_ERROR("地区不是国内，不允许次操作");
    return base::Fail(base::Error(errno_::ErrRegionNotCN));
  }
  return {};
}

// Fetches the metadata record of one key, checks the types of its fields and writes it out again
// in a fixed form. Unlike Upload and Download it does not check the region.
dbus_conn::Reply<std::vector<uint8_t>> Daemon::Metadata(dbus_conn::Sender caller, std::string key) {
  auto app = CheckApp(caller);
  if (!app) return dbus_conn::CodedError(app.error());
  auto fail = [](const base::Error& err) {
    TLOG_ERROR("metadata called error:[{}]", err.Text());
    return dbus_conn::CodedError(err);
  };
  auto token = sess_->Token();
  if (!token) return fail(token.error());
  client::StringMap headers{{"token", *token}};
  nlohmann::json query = {{"key", key}, {"bin_path", app->Path}};
  auto data = client::HTTPCall("GET", core::KVCloudServerAPI() + "/app/meta", &headers, &query, nullptr);
  if (!data) {
    TLOG_ERROR("get meta error:[{}]", data.error().Text());
    return fail(data.error());
  }
  auto obj = DataObject(*data);
  if (obj) {
    // The record's own types: a field of another type is a decoding error.
    std::string s;
    // This pass only checks types: several fields share one variable and the values are thrown
    // away. The record below is built from the parsed object itself.
    int64_t n = 0;
    bool b = false;
    json::ObjectReader r(*obj);
    r.Read("id", s).Read("appid", s).Read("key", s).Read("svc_addr", s).Read("bucket", s).Read("md5", s).Read(
        "size", n).Read("uss", n).Read("encrypted", b);
    // Putting the error into obj lets the next branch handle a bad payload and a bad field alike.
    if (!r.Status()) obj = base::Fail(r.Status().error());
  }
  if (!obj) {
    TLOG_ERROR("get meta type convert error:[{}]", obj.error().Text());
    return fail(obj.error());
  }
  // The ordered type keeps the order of insertion, so the members come out as listed in the loop;
  // a plain json object would sort them by name.
  nlohmann::ordered_json record;
  for (const char* k : {"id", "appid", "key", "svc_addr", "bucket", "md5", "size", "uss", "encrypted"}) {
    const auto* v = json::FindKey(*obj, k);
    // These four are left out when empty, the others are written with a zero value. From
    // {"id":"a","size":null,"bucket":""} comes id "a", appid "", md5 "", size 0 and uss 0.
    const bool omit_empty = std::string_view(k) == "key" || std::string_view(k) == "svc_addr" ||
                            std::string_view(k) == "bucket" || std::string_view(k) == "encrypted";
    if (v == nullptr || v->is_null()) {
      if (omit_empty) continue;
      if (std::string_view(k) == "size" || std::string_view(k) == "uss") record[k] = 0;
      else record[k] = "";
      continue;
    }
    // Empty means an empty string or false here; absent and null members were dealt with above.
    if (omit_empty && ((v->is_string() && v->get<std::string>().empty()) || (v->is_boolean() && !v->get<bool>()))) {
      continue;
    }
    record[k] = *v;
  }
  json::ObjectWriter w;
  w.Field("version", "1.0").Field("data", record);
  const std::string text = std::move(w).Finish();
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Checks region, caller, size and free space, then takes the digest, gets a grant, sends the file
// and notes its metadata. Each step depends on the ones before it, and a failure ends the call
// there.
dbus_conn::Reply<std::vector<uint8_t>> Daemon::Upload(dbus_conn::Sender caller, std::string path) {
  if (auto st = CheckRegion("Upload"); !st) {
    // Only the region error goes out through NewError with the method's name; others, such as a
    // missing token, use CodedError.
    if (errno_::IsCoded(st.error(), errno_::ErrRegionNotCN)) return NewError("Upload", st.error());
    return dbus_conn::CodedError(st.error());
  }
  auto app = CheckApp(caller);
  if (!app) return dbus_conn::CodedError(app.error());
  auto token = sess_->Token();
  if (!token) return dbus_conn::CodedError(token.error());
  const SessionData sess = sess_->Snapshot();

  // Size and space.
  auto size = md5sumAndsize(path, false);
  if (!size) return dbus_conn::CodedError(size.error());
  if (size->size == 0 || size->size > sess.FileSzMax) return dbus_conn::CodedError(errno_::ErrFileSize);
  {
    client::StringMap headers{{"token", *token}};
    auto data = client::HTTPCall("GET", core::KVCloudServerAPI() + "/user/space/usage", &headers, nullptr, nullptr);
    if (!data) {
      TLOG_ERROR("get space error:[{}]", data.error().Text());
      return dbus_conn::CodedError(data.error());
    }
    // The lambda gives each decoding error a plain return, so that one branch below logs them all.
    // The pair holds the total first, then the used bytes.
    auto usage = [&]() -> base::Result<std::pair<int64_t, int64_t>> {
      auto obj = DataObject(*data);
      if (!obj) return base::Fail(obj.error());
      int64_t total = 0;
      std::string userid;
      json::Json list;
      json::ObjectReader r(*obj);
      r.Read("userid", userid).Read("total_size", total).Read("use_list", list);
      if (!r.Status()) return base::Fail(r.Status().error());
      // A null or absent list means that nothing is used, and the loop runs zero times. Another
      // type has to be refused because iterating over an object would walk its values.
      if (!list.is_null() && !list.is_array()) return base::Fail("use_list is not a JSON array");
      int64_t used = 0;
      for (const auto& item : list) {
        int64_t n = 0;
        std::string bin;
        json::ObjectReader i(item);
        i.Read("bin_path", bin).Read("size", n);
        if (!i.Status()) return base::Fail(i.Status().error());
        // The builtin returns true on overflow, where a plain signed addition would be undefined
        // behaviour.
        if (__builtin_add_overflow(used, n, &used)) return base::Fail("use_list sizes overflow");
      }
      return std::pair{total, used};
    }();
    if (!usage) {
      TLOG_ERROR("get space unmarshal error:[{}]", usage.error().Text());
      return dbus_conn::CodedError(usage.error());
    }
    // total - size - used >= 0, without overflow on hostile numbers.
    __int128 left = static_cast<__int128>(usage->first) - size->size - usage->second;
    if (left < 0) return dbus_conn::CodedError(errno_::ErrNoSpace);
  }

  // DoUpload.
  auto upload_fail = [](const base::Error& err) {
    TLOG_ERROR("upload called error:[{}]", err.Text());
    return dbus_conn::CodedError(err);
  };
  if (sess_->IsExpired()) return upload_fail(errno_::ErrLoginExpired);
  // Reads the whole file, now that the cheaper checks have passed. The same digest goes into the
  // grant request and into PutObject.
  auto digest = md5sumAndsize(path, true);
  if (!digest) {
    TLOG_ERROR("md5sumAndsize error:[{}]", digest.error().Text());
    return upload_fail(digest.error());
  }
  auto acl = fetchACLFromSvc(*token, app->Path, path, digest->md5, "put");
  if (!acl) {
    TLOG_ERROR("upload get acl error:[{}]", acl.error().Text());
    return upload_fail(acl.error());
  }
  if (acl->Uss != kUssOSS) return upload_fail(base::Error(fmt::format("not supported storage type:[{}]", acl->Uss)));
  auto bucket = alioss::GetBucket(acl->SignURL);
  if (!bucket) return upload_fail(bucket.error());
  if (auto st = alioss::PutObject(*bucket, acl->SignURL, path, digest->md5); !st) return upload_fail(st.error());

  // NoteMetaData.
  client::StringMap headers{{"token", *token}};
  nlohmann::json body = {{"bin_path", app->Path}, {"key", path}};
  auto noted = client::HTTPCall("PUT", core::KVCloudServerAPI() + "/app/meta", &headers, nullptr, &body);
  // A failed request and an answer that is not an object both end up as an error in obj.
  base::Result<json::Json> obj = noted ? DataObject(*noted) : base::Result<json::Json>(base::Fail(noted.error()));
  if (!obj) {
    TLOG_ERROR("upload note metadata error:[{}]", obj.error().Text());
    return dbus_conn::CodedError(obj.error());
  }
  core::PostMsg({core::MsgSyncTime, UnixNow()});
  return Envelope(*obj);
}

// Fetches an object into the cache and then tries to move it to target. The returned path tells
// where the file really is, either target or the temporary place, so the caller must use it.
dbus_conn::Reply<std::string> Daemon::Download(dbus_conn::Sender caller, std::string key, std::string target) {
  if (auto st = CheckRegion("Download"); !st) {
    if (errno_::IsCoded(st.error(), errno_::ErrRegionNotCN)) return NewError("Download", st.error());
    return dbus_conn::CodedError(st.error());
  }
  auto app = CheckApp(caller);
  if (!app) return dbus_conn::CodedError(app.error());
  auto fail = [](const base::Error& err) {
    TLOG_ERROR("download called error:[{}]", err.Text());
    return dbus_conn::CodedError(err);
  };
  if (sess_->IsExpired()) return fail(errno_::ErrLoginExpired);
  auto token = sess_->Token();
  if (!token) return fail(token.error());
  // The digest stays empty because the content is not known before the transfer.
  auto acl = fetchACLFromSvc(*token, app->Path, key, "", "get");
  if (!acl) {
    TLOG_ERROR("download get acl error:[{}]", acl.error().Text());
    return fail(acl.error());
  }
  if (acl->Uss != kUssOSS) return fail(base::Error(fmt::format("not supported storage type:[{}]", acl->Uss)));

  // genTempPath, inside the user's own cache directory.
  const std::string cache = core::KVCloudCacheDir();
  if (auto st = core::EnsureCacheDir(cache); !st) {
    TLOG_ERROR("cache directory refused: {}", st.error().Text());
    return fail(errno_::ErrFileOpt);
  }
  const std::string openid = sess_->Read([](const SessionData& s) { return s.OpenID; });
  // The account id comes from the server and names one directory below the cache: never a way out.
  if (openid == "." || openid == ".." || openid.find('/') != std::string::npos) {
    TLOG_ERROR("download refused: the account id is not a directory name");
    return fail(errno_::ErrFileOpt);
  }
  // Gives "app" for "/usr/bin/app" and the whole text when there is no slash. The result holds no
  // slash, so neither the program path nor the key can add a directory level to the temporary
  // path.
  auto last = [](const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  };
  // The digests cover the full path and the full key, so two programs with the same file name
  // still get separate directories.
  auto exe_md5 = lib::crypto::Md5Hex(app->Path);
  auto key_md5 = lib::crypto::Md5Hex(key);
  if (!exe_md5 || !key_md5) return fail(errno_::ErrFileOpt);
  // The time in nanoseconds keeps repeated downloads of one key from sharing a file name.
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string temp = fmt::format("{}/{}/{}_{}/{}_{}.{}", cache, openid, last(app->Path), *exe_md5, *key_md5,
                                       last(key), nanos);

  auto bucket = alioss::GetBucket(acl->SignURL);
  if (!bucket) return fail(bucket.error());
  // Checked before the transfer, so a place that is refused costs no download.
  if (auto st = core::CheckWriteFile(temp); !st) {
    TLOG_ERROR("check local path:[{}] error", temp);
    return fail(st.error());
  }
  if (auto st = alioss::GetObject(*bucket, acl->SignURL, temp); !st) {
    TLOG_ERROR("ali get object error:[{}]", st.error().Text());
    return fail(st.error());
  }

  // CheckMetadata: the final place.
  if (target.empty() || !core::CheckWriteFile(target)) return temp;
  // The "--" ends the options, so a path that starts with a dash is taken as a file name. mv also
  // works across file systems, where a plain rename would fail.
  auto moved = infrastructure::base::RunProgram({"/bin/mv", "--", temp, target});
  if (!moved.status) {
    TLOG_DEBUG("move file error:[{}].", moved.status.error().Text());
    return temp;
  }
  return target;
}

// Deletes one key of the calling program through the cloud service and returns the string it
// answers with. As in Metadata, the region is not checked.
dbus_conn::Reply<std::string> Daemon::Delete(dbus_conn::Sender caller, std::string key) {
  auto app = CheckApp(caller);
  if (!app) return dbus_conn::CodedError(app.error());
  auto token = sess_->Token();
  if (!token) return dbus_conn::CodedError(token.error());
  client::StringMap headers{{"token", *token}};
  nlohmann::json body = {{"bin_path", app->Path}, {"key", key}};
  auto data = client::HTTPCall("DELETE", core::KVCloudServerAPI() + "/app/meta", &headers, nullptr, &body);
  if (!data) {
    TLOG_ERROR("delete meta error:[{}]", data.error().Text());
    return dbus_conn::CodedError(data.error());
  }
  auto parsed = json::Parse(*data);
  // The answer here is a bare JSON string, not an object, so DataObject does not fit.
  if (!parsed || !parsed->is_string()) {
    base::Error err = parsed ? base::Error("the answer's data is not a JSON string") : parsed.error();
    TLOG_ERROR("delete metas resp data unmarshal error:[{}]", err.Text());
    return dbus_conn::CodedError(err);
  }
  const std::string answer = parsed->get<std::string>();
  // Posted only once the answer has decoded, so a failed deletion posts nothing.
  core::PostMsg({core::MsgSyncTime, UnixNow()});
  TLOG_DEBUG("key:[{}], get key:[{}]", key, answer);
  return answer;
}

}  // namespace talvex::service::kvcloud
