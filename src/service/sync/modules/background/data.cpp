/*
 * Reads and writes the record as JSON, compares two records and merges local changes into the
 * cloud's. Parse turns plain URIs into file references with a cloud name and digest, Equal and
 * Merge work largely on those references, and GenCache turns them back into URIs. A record that
 * carries only URIs therefore needs Parse before its workspaces can be compared. Decode fills the
 * set of files known to be in the cloud and Parse empties it, so calling Parse on a decoded cloud
 * record loses that knowledge.
 */
#include "service/sync/modules/background/data.h"

#include "infrastructure/base/json_wire.h"
#include "infrastructure/helper/helper.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"
#include "service/sync/modules/fields/fields.h"

namespace talvex::service::sync::modules::background {

namespace {

using fields::Json;

constexpr size_t kMaxParsedWorkspaces = 4;

// Null leaves f as it was, so a null element read into a new File becomes an empty reference.
base::Status ReadFile(const Json& v, File& f) {
  if (v.is_null()) return {};
  fields::Reader r(v);
  r.Read("uri", f.URI).Read("cloud_name", f.CloudName).Read("md5", f.Md5);
  return r.Status();
}

base::Error WrongType(std::string_view key, std::string_view want, const Json& got) {
  return base::Error("field " + base::json::Quote(key) + ": cannot decode " + std::string(got.type_name()) + " into " +
                     std::string(want));
}

base::Status ReadWorkspace(const Json& record, std::optional<FileList>& out) {
  const Json* v = base::json::FindKey(record, "workspace");
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_array()) return base::Fail(WrongType("workspace", "a list of files", *v));
  // Filled apart and moved into out at the end, so a bad element leaves the former list whole.
  FileList list;
  for (const auto& e : *v) {
    File f;
    if (auto st = ReadFile(e, f); !st) return base::Fail(st.error().Wrap("workspace"));
    list.push_back(std::move(f));
  }
  out = std::move(list);
  return {};
}

base::Status ReadGreeter(const Json& record, std::optional<File>& out) {
  const Json* v = base::json::FindKey(record, "greeter");
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_object()) return base::Fail(WrongType("greeter", "a file", *v));
  if (!out) out.emplace();
  if (auto st = ReadFile(*v, *out); !st) return base::Fail(st.error().Wrap("greeter"));
  return {};
}

base::Status ReadWallpapers(const Json& record, std::optional<std::map<std::string, File>>& out) {
  const Json* v = base::json::FindKey(record, "wallpaper");
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_object()) return base::Fail(WrongType("wallpaper", "a map of files", *v));
  std::map<std::string, File> map;
  for (const auto& [name, e] : v->items()) {
    if (!e.is_null() && !e.is_object()) return base::Fail(WrongType("wallpaper", "a map of files", *v));
    // map[name] creates the entry before reading, so a null value keeps its name with an empty
    // reference.
    if (auto st = ReadFile(e, map[name]); !st) return base::Fail(st.error().Wrap("wallpaper"));
  }
  out = std::move(map);
  return {};
}

std::string FileText(const File& f) {
  base::json::ObjectWriter w;
  w.Field("uri", f.URI).Field("cloud_name", f.CloudName).Field("md5", f.Md5);
  return std::move(w).Finish();
}

// Two string maps with the same pairs; an absent map has none.
bool SamePairs(const std::optional<std::map<std::string, std::string>>& a,
               const std::optional<std::map<std::string, std::string>>& b) {
  static const std::map<std::string, std::string> kNone;
  return (a ? *a : kNone) == (b ? *b : kNone);
}

// An absent greeter reads as a reference to nothing.
const File& GreeterOf(const Data& d) {
  static const File kNone;
  return d.Greeter ? *d.Greeter : kNone;
}

const FileList& WorkspaceOf(const Data& d) {
  static const FileList kNone;
  return d.Workspace ? *d.Workspace : kNone;
}

// The file's digest, or the URI's last path element when it cannot be read (only regular files are
// read: a pipe or a device would never end).
std::string DigestOf(const std::string& uri) {
  const std::string path = URIPath(uri);
  std::error_code ec;
  if (!path.empty() && std::filesystem::is_regular_file(path, ec)) {
    if (auto sum = infrastructure::helper::SumFileMd5(path)) return *sum;
  }
  const auto slash = uri.rfind('/');
  return slash == std::string::npos ? uri : uri.substr(slash + 1);
}

File Reference(const std::string& uri, std::string cloud_name) { return File{uri, std::move(cloud_name), DigestOf(uri)}; }

}  // namespace

std::string URIPath(std::string_view uri) {
  if (uri.empty()) return "";
  if (uri.front() == '/') return std::string(uri);
  // Anything shorter than the scheme names no file.
  if (uri.size() < 7) return "";
  return std::string(uri.substr(7));
}

std::filesystem::path CustomWallpaperDir() {
  // getenv returns null when HOME is unset; the path is then relative to the working directory.
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / ".config/talvex/tlx-daemon/appearance/custom-wallpapers";
}

base::Status Data::Decode(std::string_view json) {
  auto value = fields::ParseRecord(Name(), json);
  if (!value) return tl::unexpected(value.error());
  fields::Reader r(*value);
  r.Read("version", Version)
      .Read("greeter_background", GreeterBackground)
      .Read("background_uris", BackgroundURIs)
      .Read("slide_show", SlideShow)
      .Read("slide_show_config", SlideShowV2)
      .Read("wallpaper_uris", WallpaperUris);
  if (auto st = r.Status(); !st) return st;
  if (value->is_null()) return {};
  if (auto st = ReadWorkspace(*value, Workspace); !st) return st;
  if (auto st = ReadGreeter(*value, Greeter); !st) return st;
  if (auto st = ReadWallpapers(*value, Wallpapers); !st) return st;
  // Cleared only once every part has been read, so a failed or null decode leaves the former set
  // in place.
  inCloud_.clear();
  auto remember = [this](const File& f) {
    if (!f.Empty()) inCloud_.emplace(f.CloudName, f.Md5);
  };
  for (const auto& f : WorkspaceOf(*this)) remember(f);
  if (Greeter) remember(*Greeter);
  if (Wallpapers) {
    for (const auto& [name, f] : *Wallpapers) remember(f);
  }
  return {};
}

std::string Data::Encode() const {
  // Absent and empty stay distinct: an absent list is written as null, which Decode turns back
  // into absent, while a present empty one becomes [].
  std::string workspace = "null";
  if (Workspace) {
    workspace = "[";
    for (size_t i = 0; i < Workspace->size(); ++i) {
      if (i > 0) workspace += ',';
      workspace += FileText((*Workspace)[i]);
    }
    workspace += ']';
  }
  std::string wallpapers = "null";
  if (Wallpapers) {
    base::json::ObjectWriter w;
    for (const auto& [name, f] : *Wallpapers) w.FieldRaw(name, FileText(f));
    wallpapers = std::move(w).Finish();
  }
  base::json::ObjectWriter w;
  w.Field("version", Version)
      .Field("greeter_background", GreeterBackground)
      .FieldRaw("background_uris", fields::ListText(BackgroundURIs))
      .Field("slide_show", SlideShow)
      .FieldRaw("slide_show_config", fields::StringMapText(SlideShowV2))
      .FieldRaw("wallpaper_uris", fields::StringMapText(WallpaperUris))
      .FieldRaw("workspace", workspace)
      .FieldRaw("greeter", Greeter ? FileText(*Greeter) : "null")
      .FieldRaw("wallpaper", wallpapers);
  return std::move(w).Finish();
}

bool Data::Equal(const ifc::DataIFC& cache) const {
  const auto* k = fields::As<Data>(cache);
  if (k == nullptr || Version != k->Version) return false;
  if (Version == "2.0") {
    // The URI maps must match pair for pair. File references are then compared under the names
    // both records hold, so an image replaced at the same path still shows up by its digest.
    if (!SamePairs(SlideShowV2, k->SlideShowV2) || !SamePairs(WallpaperUris, k->WallpaperUris)) return false;
    if (Wallpapers && k->Wallpapers) {
      for (const auto& [name, f] : *Wallpapers) {
        auto other = k->Wallpapers->find(name);
        if (other != k->Wallpapers->end() && !f.SameFile(other->second)) return false;
      }
    }
  }
  if (Version == "1.0") {
    // In this layout a slide show on either side decides alone: workspaces and greeter are not
    // looked at.
    if (!SlideShow.empty() || !k->SlideShow.empty()) return SlideShow == k->SlideShow;
    const FileList& mine = WorkspaceOf(*this);
    const FileList& theirs = WorkspaceOf(*k);
    if (mine.size() != theirs.size()) return false;
    for (size_t i = 0; i < mine.size(); ++i) {
      if (!mine[i].SameFile(theirs[i])) return false;
    }
  }
  // A record without a greeter compares as a reference to nothing.
  return GreeterOf(*this).SameFile(GreeterOf(*k));
}

// An absent or empty group of references leaves its URI field as it was. Otherwise emplace drops
// the former content, so names no longer in Wallpapers vanish from WallpaperUris.
ifc::DataIFC& Data::GenCache(const ifc::DataIFC& local) {
  if (const auto* l = fields::As<Data>(local)) Version = l->Version;
  if (Greeter) GreeterBackground = Greeter->URI;
  if (Workspace && !Workspace->empty()) {
    BackgroundURIs.emplace();
    for (const auto& f : *Workspace) BackgroundURIs->push_back(f.URI);
  }
  if (Wallpapers && !Wallpapers->empty()) {
    WallpaperUris.emplace();
    for (const auto& [name, f] : *Wallpapers) (*WallpaperUris)[name] = f.URI;
  }
  return *this;
}

// This record is the cloud's and is changed in place. A difference between local and cache means a
// change made on this machine, and the local value replaces the cloud's; the version label is
// taken from local regardless.
void Data::Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) {
  const auto* l = fields::As<Data>(local);
  const auto* k = fields::As<Data>(cache);
  if (l == nullptr || k == nullptr) return;
  Version = l->Version;
  if (!SamePairs(l->SlideShowV2, k->SlideShowV2)) SlideShowV2 = l->SlideShowV2;
  // The references go along with the URIs, because GenCache writes WallpaperUris from Wallpapers
  // and would otherwise bring the cloud's paths back.
  if (!SamePairs(l->WallpaperUris, k->WallpaperUris)) {
    WallpaperUris = l->WallpaperUris;
    Wallpapers = l->Wallpapers;
  }
  if (l->SlideShow != k->SlideShow) SlideShow = l->SlideShow;

  // Sign-in screen background.
  if (l->Greeter) {
    if (k->Greeter && k->Greeter->SameFile(*l->Greeter)) {
      // Unchanged here: the cloud's greeter stays; it takes the local path only when it is still the
      // same image (one changed on another machine must be fetched, not replaced by the old local one).
      if (!Greeter) {
        Greeter = l->Greeter;
      } else if (Greeter->SameFile(*l->Greeter)) {
        Greeter->URI = l->Greeter->URI;
      }
    } else if (k->Greeter) {
      Greeter = l->Greeter;
    } else {
      Greeter = l->Greeter;
      GreeterBackground = l->Greeter->URI;
    }
  }

  // Workspaces, position by position.
  const FileList& lw = WorkspaceOf(*l);
  const FileList& kw = WorkspaceOf(*k);
  const bool had_workspace = Workspace.has_value();
  // Gives cw a list to refer to; it is removed again below if nothing was added, so absent stays
  // absent.
  if (!had_workspace) Workspace.emplace();
  FileList& cw = *Workspace;
  const size_t n = lw.size();
  const size_t m = kw.size();
  const size_t w = cw.size();
  size_t i = 0;
  for (; i < n && i < m && i < w; ++i) {
    if (!lw[i].SameFile(kw[i])) {
      cw[i] = lw[i];
    } else if (cw[i].SameFile(lw[i])) {
      // Unchanged here and the same image in the cloud: every cloud entry naming it takes the local path.
      const std::string cloud_uri = cw[i].URI;
      // cloud_uri is a copy because this loop rewrites cw[i].URI too; a reference would change
      // partway and later entries would no longer match.
      for (auto& f : cw) {
        if (f.URI == cloud_uri) f.URI = lw[i].URI;
      }
    }
    // Unchanged here but another image in the cloud: the cloud's entry stays and is fetched.
  }
  // Positions that the cache or the cloud lacks take the local entry. With 3 local, 1 cached and 2
  // cloud entries, the first loop handles index 0, then index 1 is overwritten and index 2
  // appended. Cloud entries beyond the local count stay.
  for (; i < n; ++i) {
    if (i < w) {
      cw[i] = lw[i];
    } else {
      cw.push_back(lw[i]);
    }
  }
  if (!had_workspace && cw.empty()) Workspace.reset();
  // An empty local list leaves the cloud's URIs as they are; otherwise they follow the merged
  // list, surplus cloud entries included.
  if (n > 0) {
    BackgroundURIs.emplace();
    for (const auto& f : cw) BackgroundURIs->push_back(f.URI);
  }
  TLOG_DEBUG("[background local change] merge end : {}", infrastructure::log::MaskWhole(Encode()));
}

void Data::Parse() {
  inCloud_.clear();
  const bool no_workspace = !Workspace || Workspace->empty();
  // Stops when workspaces have references already, unless a greeter URI still lacks one; going on
  // rebuilds all three groups, not just the missing one.
  if (!no_workspace && !(!GreeterBackground.empty() && !Greeter)) return;
  FileList workspace;
  if (BackgroundURIs) {
    // Cloud names go by position: six URIs give workspace0 to workspace3. A new image at a
    // position keeps its cloud name, so SameFile tells it by the digest alone.
    for (size_t i = 0; i < BackgroundURIs->size() && i < kMaxParsedWorkspaces; ++i) {
      workspace.push_back(Reference((*BackgroundURIs)[i], "workspace" + std::to_string(i)));
    }
  }
  Workspace = std::move(workspace);
  Wallpapers.emplace();
  if (WallpaperUris) {
    for (const auto& [name, uri] : *WallpaperUris) (*Wallpapers)[name] = Reference(uri, name);
  }
  // An empty URI gives a present but empty greeter, which Equal treats like an absent one through
  // GreeterOf.
  Greeter = GreeterBackground.empty() ? File{} : Reference(GreeterBackground, "greeter");
}

}  // namespace talvex::service::sync::modules::background
