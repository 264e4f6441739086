#pragma once
// The wallpaper module's record, "background": workspace backgrounds, named wallpapers, slide shows
// and the sign-in screen background. Its settings name image files; each file travels as a cloud
// object of its own ("background/files/<cloud name>"), and files that arrive are written to the
// custom-wallpaper directory before the settings are applied.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/sync/modules/ifc/data_ifc.h"

namespace talvex::service::sync::modules::background {

namespace base = infrastructure::base;

// The largest file that is uploaded.
inline constexpr std::uintmax_t kMaxFileSize = 10485760;

struct File {
  std::string URI;        // "file://" URI or absolute path
  std::string CloudName;  // the file's name in the cloud
  std::string Md5;        // lower-case hex MD5 of the bytes (the URI's last path element when unreadable)

  // Two references name the same file when their cloud names and digests agree.
  bool SameFile(const File& other) const { return CloudName == other.CloudName && Md5 == other.Md5; }
  // A reference to nothing (all fields empty).
  bool Empty() const { return URI.empty() && CloudName.empty() && Md5.empty(); }
};
using FileList = std::vector<File>;

// The local path of a URI: an absolute path as it is, otherwise the URI without its seven-character
// "file://" scheme; "" for an empty or shorter URI.
std::string URIPath(std::string_view uri);
// $HOME/.config/talvex/tlx-daemon/appearance/custom-wallpapers
std::filesystem::path CustomWallpaperDir();

class Data final : public ifc::DataIFC, public ifc::FileRecord {
 public:
  std::string Version;  // "1.0" and "2.0" are different layouts
  std::string GreeterBackground;
  std::optional<std::vector<std::string>> BackgroundURIs;
  std::string SlideShow;
  std::optional<std::map<std::string, std::string>> SlideShowV2;
  std::optional<std::map<std::string, std::string>> WallpaperUris;
  std::optional<FileList> Workspace;
  std::optional<File> Greeter;
  std::optional<std::map<std::string, File>> Wallpapers;

  std::string Name() const override { return "background"; }
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<Data>(); }
  // Also remembers which files (cloud name and digest) the decoded record names: a record read from
  // the cloud names files that are in the cloud already.
  base::Status Decode(std::string_view json) override;
  std::string Encode() const override;
  bool Equal(const ifc::DataIFC& cache) const override;
  // The URI fields from the file references. The record handed to the settings service and cached
  // carries the local record's layout label, so that a machine whose service uses another label than
  // the cloud record's finds its settings equal to the cache on the next run.
  DataIFC& GenCache(const ifc::DataIFC& local) override;
  void Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) override;

  // A record read from the settings service: builds the file references when they are missing. It
  // also forgets what Decode remembered (such a record's files are not known to be in the cloud).
  void Parse() override;
  bool SlideShowSet() const override { return !SlideShow.empty(); }
  // Every wallpaper, workspace and greeter file; a file the cloud already holds with this digest (the
  // record was read from the cloud, or the file was uploaded before) is not uploaded again.
  base::Status Upload(const infrastructure::storage::CloudStorage& cs) override;
  // Makes every referenced file local: a copy with the record's digest at the URI's path or in the
  // custom-wallpaper directory is used as it is; otherwise the newest cloud version is written into
  // the custom-wallpaper directory. The URIs then name the local files.
  base::Status Download(const infrastructure::storage::CloudStorage& cs) override;

 private:
  base::Status UploadFile(const infrastructure::storage::CloudStorage& cs, const File& f);
  base::Status DownloadFile(const infrastructure::storage::CloudStorage& cs, File& f) const;

  std::set<std::pair<std::string, std::string>> inCloud_;  // (cloud name, digest)
};

}  // namespace talvex::service::sync::modules::background
