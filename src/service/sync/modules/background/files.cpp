// The wallpaper files: upload of the referenced images and download into the custom-wallpaper
// directory.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>


#include "infrastructure/base/file.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/helper/helper.h"
#include "infrastructure/storage/storage.h"
#include "lib/crypto/digest.h"
#include "service/sync/modules/background/data.h"

namespace talvex::service::sync::modules::background {

namespace {

namespace fs = std::filesystem;
namespace storage = infrastructure::storage;

std::string CloudKey(const std::string& cloud_name) { return "background/files/" + cloud_name; }

// The MD5 of bytes in lower-case hexadecimal ("" when the digest fails: matches no record).
std::string Md5Hex(std::string_view bytes) { return lib::crypto::Md5Hex(bytes).value_or(""); }

bool IsDigest(std::string_view md5) {
  return md5.size() == 32 && md5.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A copy of the image at path: a regular file no larger than any uploaded one, with the digest md5.
// (A cloud record names the path: a device or a pipe there is never read.)
bool HasCopy(const std::string& path, const std::string& md5) {
  if (path.empty() || !IsDigest(md5) || !infrastructure::helper::IsFileExist(path)) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) return false;
  auto sum = infrastructure::helper::SumFileMd5(path);
  return sum && *sum == md5;
}

// The last path element of a URI, the only part of a cloud record's URI that names a local file.
base::Result<std::string> FileName(const std::string& uri) {
  const std::string path = URIPath(uri);
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    return base::Fail("no file name in wallpaper uri " + base::json::Quote(uri));
  }
  return name;
}

// "sky.jpg" with digest d -> "sky-d.jpg": the name a second, different image of the same name gets.
std::string WithDigest(const std::string& name, const std::string& md5) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + "-" + md5;
  return name.substr(0, dot) + "-" + md5 + name.substr(dot);
}

base::Status MakeCustomDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Parents with 0755 as well (umask permitting).
  for (fs::path p; const auto& part : dir) {
    p /= part;
    if (p.empty() || fs::is_directory(p, ec)) continue;
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::Error::FromErrno("mkdir " + p.string(), errno));
    }
  }
  return {};
}

}  // namespace

base::Status Data::UploadFile(const storage::CloudStorage& cs, const File& f) {
  if (inCloud_.contains({f.CloudName, f.Md5})) return {};  // the cloud holds this very file
  const std::string path = URIPath(f.URI);
  struct stat st {};
  if (path.empty()) return base::Fail("stat " + base::json::Quote(f.URI) + ": empty path");
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("not a regular file: " + path);
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) return base::Fail("file is too large: " + path);
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(bytes.error());
  if (bytes->size() > kMaxFileSize) return base::Fail("file is too large: " + path);
  auto v = cs.Set(CloudKey(f.CloudName), *bytes, {.NewVersion = true});
  if (!v) return base::Fail(v.error().Wrap("upload " + f.CloudName));
  inCloud_.emplace(f.CloudName, Md5Hex(*bytes));
  return {};
}

base::Status Data::Upload(const storage::CloudStorage& cs) {
  if (Wallpapers) {
    for (const auto& [name, f] : *Wallpapers) {
      if (auto st = UploadFile(cs, f); !st) return st;
    }
  }
  if (Workspace) {
    for (const auto& f : *Workspace) {
      if (auto st = UploadFile(cs, f); !st) return st;
    }
  }
  // A greeter reference to nothing (a service without a sign-in background) has no file to send.
  if (Greeter && !Greeter->Empty()) {
    if (auto st = UploadFile(cs, *Greeter); !st) return st;
  }
  return {};
}

base::Status Data::DownloadFile(const storage::CloudStorage& cs, File& f) const {
  auto name = FileName(f.URI);
  const fs::path dir = CustomWallpaperDir();
  // A local copy with the record's digest: at the URI's own path, or in the custom-wallpaper directory.
  std::vector<std::string> candidates{URIPath(f.URI)};
  if (name) {
    candidates.push_back((dir / *name).string());
    if (IsDigest(f.Md5)) candidates.push_back((dir / WithDigest(*name, f.Md5)).string());
  }
  for (const auto& path : candidates) {
    if (HasCopy(path, f.Md5)) {
      f.URI = "file://" + path;
      return {};
    }
  }
  if (!name) return base::Fail(name.error());

  auto got = cs.GetLatest(CloudKey(f.CloudName));
  if (!got) return base::Fail(got.error().Wrap("download " + f.CloudName));
  if (auto st = MakeCustomDir(dir); !st) return st;
  // Only ever into the custom-wallpaper directory, under the URI's last path element; another image
  // already there under that name is kept, and this one gets a name carrying its digest.
  fs::path target = dir / *name;
  const std::string md5 = Md5Hex(got->Content);
  if (infrastructure::helper::IsFileExist(target.string()) && !HasCopy(target.string(), md5)) {
    target = dir / WithDigest(*name, md5);
  }
  if (auto st = base::WriteFileAtomic(target, got->Content, 0644); !st) return st;
  f.URI = "file://" + target.string();
  return {};
}

base::Status Data::Download(const storage::CloudStorage& cs) {
  if (Wallpapers) {
    for (auto& [name, f] : *Wallpapers) {
      if (auto st = DownloadFile(cs, f); !st) return st;
      if (!WallpaperUris) WallpaperUris.emplace();
      (*WallpaperUris)[name] = f.URI;
    }
  }
  if (Workspace && !Workspace->empty()) {
    for (auto& f : *Workspace) {
      if (auto st = DownloadFile(cs, f); !st) return st;
    }
    BackgroundURIs.emplace();
    for (const auto& f : *Workspace) BackgroundURIs->push_back(f.URI);
  }
  if (Greeter && !Greeter->Empty()) {
    if (auto st = DownloadFile(cs, *Greeter); !st) return st;
    GreeterBackground = Greeter->URI;
  }
  return {};
}

}  // namespace talvex::service::sync::modules::background
