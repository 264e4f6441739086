// One synchronisation run: the index, then each registered and enabled module, then the new index.
//
// A module's local cache records the cloud version its settings correspond to. A cache naming a
// new version is saved only once the index naming that version is stored: a cache ahead of the
// index would make the next run see "unchanged locally, cloud older" and never upload the change.
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/log/log.h"
#include "service/sync/modules/manager.h"

namespace talvex::service::sync::modules {

namespace helper = infrastructure::helper;
namespace keyring = infrastructure::keyring;

namespace {

SyncError Err(StateType code, std::string module, const base::Error& err) {
  return SyncError{code, std::move(module), err.Text()};
}

// The index as stored now: empty when there is none yet.
tl::expected<ModuleIndex, SyncError> ReadIndex(const storage::CloudStorage& cs, bool log_first) {
  auto got = cs.Get(kIndexKey, {.Version = "latest"});
  if (!got) {
    if (storage::IsNotFound(got.error())) {
      if (log_first) TLOG_DEBUG("第一次同步没取到idxInfo...........");
      return ModuleIndex{};
    }
    return tl::unexpected(Err(kErrIndexRead, kIndexKey, got.error()));
  }
  auto idx = ModuleIndex::FromJSON(got->Content);
  if (!idx) return tl::unexpected(Err(kErrIndexDecode, kIndexKey, idx.error()));
  if (!got->Content.empty()) TLOG_DEBUG("idxInfo={}=======", idx->ToJSON());
  return *idx;
}

}  // namespace

SyncResult Manager::Sync() {
  TLOG_DEBUG("[Modules] start sync...");
  if (!IsEnabled(std::string(kMasterSwitch))) {
    TLOG_WARN("[Modules] sync has been disabled");
    return {false, std::nullopt};
  }
  auto cs = options_.connect();
  if (!cs) {
    TLOG_WARN("[Modules] Failed to connect cloud: {}", cs.error().Text());
    return {false, Err(kErrConnectCloud, "", cs.error())};
  }
  auto index = ReadIndex(**cs, true);
  if (!index) return {false, index.error()};

  std::vector<Record> snapshot;
  {
    std::shared_lock lock(itemsLocker_);
    snapshot = items_.Items();
  }
  const int64_t uid = options_.user_id();
  std::map<std::string, std::string> changed;
  std::vector<PendingCache> pending;
  for (const auto& item : snapshot) {
    const std::string name = item->Name();
    TLOG_DEBUG("同步item开始=========item.Name()={}", name);
    if (!IsEnabled(name)) {
      TLOG_DEBUG("The module({}) has been disabled", name);
      continue;
    }
    auto out = SyncModule(**cs, item, index->Get(name), uid);
    if (!out) {
      TLOG_ERROR("[Modules] [Sync] Failed: {} {}", name, out.error().ToJSON());
      continue;
    }
    if (!out->version.empty()) {
      TLOG_DEBUG("[Sync] module changed: {} {}", name, out->version);
      changed[name] = out->version;
    }
    if (out->pending) pending.push_back(std::move(*out->pending));
  }
  if (changed.empty()) {
    TLOG_DEBUG("[Modules] no changes");
    return {true, std::nullopt};
  }
  if (auto err = storeIndex(**cs, changed)) return {false, std::move(err)};
  for (const auto& p : pending) {
    if (auto st = saveCache(p.name, uid, p.cache); !st) {
      TLOG_ERROR("[Sync Module] save module cache failed. name:{},err={}", p.name, st.error().Text());
    }
  }
  return {true, std::nullopt};
}

// The index is read again just before it is written, so that a run never stores an index built
// from an older read; only the modules of this run change in it.
std::optional<SyncError> Manager::storeIndex(storage::CloudStorage& cs, const std::map<std::string, std::string>& changed) {
  auto index = ReadIndex(cs, false);
  if (!index) {
    SyncError err = index.error();
    err.Code = kErrIndexStore;
    TLOG_ERROR("cloudKeyIndex set fail err={}", err.Message);
    return err;
  }
  for (const auto& [name, version] : changed) index->Update(name, version);
  const std::string text = index->ToJSON();
  auto stored = cs.Set(kIndexKey, text, {.NewVersion = true});
  TLOG_DEBUG("==========[Modules] will update index to:{},err={}", text,
             stored ? std::string("<nil>") : stored.error().Text());
  if (!stored) {
    TLOG_ERROR("cloudKeyIndex set fail err={}", stored.error().Text());
    return Err(kErrIndexStore, kIndexKey, stored.error());
  }
  return std::nullopt;
}

tl::expected<Manager::CacheLookup, SyncError> Manager::loadCache(const ifc::DataIFC& proto, int64_t uid) {
  const std::string name = proto.Name();
  auto text = keyring::Get(helper::LocalCacheService(name), helper::LocalCacheUser(uid), options_.keyring_limit);
  if (!text) {
    // Only a missing entry means "no cache". A keyring that did not answer or refused must not look
    // like a first sync: the cloud copy would then overwrite local changes never uploaded.
    if (keyring::IsNotFound(text.error())) return CacheLookup{};
    return tl::unexpected(Err(kErrModuleApply, name, text.error().Wrap("load local cache")));
  }
  if (text->empty()) return CacheLookup{};
  auto cache = helper::LocalCache::FromJSON(*text);
  if (!cache || cache->Data.empty()) return CacheLookup{};
  std::string data(cache->Data.begin(), cache->Data.end());
  auto record = ifc::DecodeRecord(proto, data);
  if (!record) return CacheLookup{};
  return CacheLookup{Record(std::move(*record)), cache->Version, std::move(data)};
}

base::Status Manager::saveCache(const std::string& name, int64_t uid, const helper::LocalCache& cache) {
  return keyring::Set(helper::LocalCacheService(name), helper::LocalCacheUser(uid), cache.ToJSON(),
                      options_.keyring_limit);
}

tl::expected<std::optional<Manager::PendingCache>, SyncError> Manager::apply(const std::string& name,
                                                                             const std::string& bytes,
                                                                             const std::string& version, bool defer,
                                                                             int64_t uid) {
  if (name == kBackgroundModule) {
    // The settings bytes never reach the log.
    TLOG_DEBUG("set module:[{}] data:[<{} bytes>] version:[{}]", name, bytes.size(), version);
  }
  if (auto info = BusInfo(name)) {
    TLOG_DEBUG("[Modules] [Set] local data: {}", name);
    if (auto st = callSet(*info, bytes); !st) return tl::unexpected(Err(kErrModuleApply, name, st.error()));
  } else {
    TLOG_DEBUG("[Modules] the module no bus info register: {}", name);
  }
  PendingCache p{name, {version, std::vector<uint8_t>(bytes.begin(), bytes.end())}};
  if (defer) return p;
  if (auto st = saveCache(name, uid, p.cache); !st) return tl::unexpected(Err(kErrModuleApply, name, st.error()));
  return std::nullopt;
}

std::optional<SyncError> Manager::files(const std::string& name, ifc::DataIFC& record, bool up) {
  if (name != kBackgroundModule) return std::nullopt;
  auto* files = dynamic_cast<ifc::FileRecord*>(&record);
  if (files == nullptr || files->SlideShowSet()) return std::nullopt;
  auto cs = options_.connect();
  if (!cs) return Err(kErrModuleCloud, name, cs.error());
  if (auto st = files->Download(**cs); !st) return Err(kErrModuleCloud, name, st.error());
  if (up) {
    if (auto st = files->Upload(**cs); !st) return Err(kErrModuleCloud, name, st.error());
  }
  return std::nullopt;
}

std::optional<SyncError> Manager::upload(storage::CloudStorage& cs, const std::string& name, const std::string& bytes,
                                         std::string& version) {
  auto v = cs.Set(name, bytes, {.NewVersion = true});
  if (!v) {
    TLOG_ERROR("[Sync Module] upload module failed. name:{}, error:{}", name, v.error().Text());
    return Err(kErrModuleUpload, name, v.error());
  }
  version = *v;
  return std::nullopt;
}

tl::expected<Manager::ModuleOutcome, SyncError> Manager::SyncModule(storage::CloudStorage& cs, const Record& proto,
                                                                    const std::string& index_version, int64_t uid) {
  const std::string name = proto->Name();
  using Fail = tl::unexpected<SyncError>;

  // Step 1: the local settings.
  Record local;
  std::string local_bytes;
  if (!IsEnabled(name)) {
    TLOG_DEBUG("[Modules] the module has been disabled: {}", name);
  } else if (auto info = BusInfo(name); !info) {
    TLOG_DEBUG("[Modules] the module no bus info register: {}", name);
  } else {
    auto got = callGet(*info);
    if (!got) return Fail(Err(kErrModuleGet, name, got.error()));
    TLOG_DEBUG("[Module] Get data: {}", name);
    if (!got->empty()) {
      auto rec = ifc::DecodeRecord(*proto, *got);
      if (!rec) return Fail(Err(kErrModuleDecode, name, rec.error()));
      local = Record(std::move(*rec));
      if (auto* f = dynamic_cast<ifc::FileRecord*>(local.get())) f->Parse();
      local_bytes = std::move(*got);
    }
  }
  if (!local) {
    TLOG_DEBUG("not get current data: disabled or no register for {}", name);
    return ModuleOutcome{};
  }

  // Steps 2 and 3: the cloud copy and the cache. Cloud versions never change once written, so when
  // the cache holds the version the index names, the cache's data is the cloud data and need not be
  // read (not for the wallpapers, whose cache names local files).
  Record cloud;
  const std::string cloud_version = index_version;
  std::optional<CacheLookup> cache;
  if (!index_version.empty()) {
    if (name != kBackgroundModule) {
      auto k = loadCache(*proto, uid);
      if (!k) return Fail(k.error());
      cache = *k;
      if (cache->record && cache->version == index_version) {
        // A record of its own: the merge changes the cloud one.
        auto rec = ifc::DecodeRecord(*proto, cache->data);
        if (rec) cloud = Record(std::move(*rec));
      }
    }
    if (!cloud) {
      auto got = cs.Get(name, {.Version = index_version});
      if (!got && !storage::IsNotFound(got.error())) return Fail(Err(kErrModuleCloud, name, got.error()));
      if (got && !got->Content.empty()) {
        auto rec = ifc::DecodeRecord(*proto, got->Content);
        if (!rec) return Fail(Err(kErrModuleDecode, name, rec.error()));
        cloud = Record(std::move(*rec));
      }
    }
  }
  if (cloud && !cache) {
    auto k = loadCache(*proto, uid);
    if (!k) return Fail(k.error());
    cache = *k;
  }

  ModuleOutcome out;
  // Uploads bytes as a new version, then applies apply_bytes locally with it; the cache follows the
  // index (see the top of the file).
  auto upload_and_apply = [&](const std::string& bytes, const std::string& apply_bytes) -> std::optional<SyncError> {
    if (auto err = upload(cs, name, bytes, out.version)) return err;
    auto applied = apply(name, apply_bytes, out.version, true, uid);
    if (!applied) {
      TLOG_ERROR("[Sync Module] save module cache failed. name:{},err={}", name, applied.error().ToJSON());
    } else {
      out.pending = std::move(*applied);
    }
    return std::nullopt;
  };

  if (!cloud) {  // case 1
    if (auto err = files(name, *local, true)) return Fail(*err);
    const std::string bytes = name == kBackgroundModule ? local->Encode() : local_bytes;
    if (auto err = upload_and_apply(bytes, bytes)) return Fail(*err);
    return out;
  }
  const Record& cached = cache->record;
  if (cached && local->Equal(*cached)) {
    TLOG_DEBUG("[Sync Module] cur  equal cache:{}", name);
    if (cloud_version > cache->version) {  // case 2
      if (auto err = files(name, *cloud, false)) return Fail(*err);
      auto applied = apply(name, cloud->GenCache(*local).Encode(), cloud_version, false, uid);
      if (!applied) return Fail(applied.error());
      return out;
    }
    // case 3
    TLOG_DEBUG("[Sync Module] cloudVersion cache:{}, cacheVersion cache:{}，本地版本大于云端版本，不同步", cloud_version,
               cache->version);
    return out;
  }
  if (cached) {  // case 4
    cloud->Merge(*local, *cached);
    if (auto err = files(name, *cloud, true)) return Fail(*err);
    const std::string bytes = cloud->Encode();
    if (auto err = upload_and_apply(bytes, cloud->GenCache(*local).Encode())) return Fail(*err);
    return out;
  }
  auto* connections = name == kNetworkModule ? dynamic_cast<ifc::ConnectionRecord*>(cloud.get()) : nullptr;
  if (connections != nullptr && connections->AddMissingConnections(*local)) {  // case 6
    TLOG_DEBUG("network connections changed, upload and set");
    const std::string bytes = cloud->Encode();
    if (auto err = upload_and_apply(bytes, cloud->GenCache(*local).Encode())) return Fail(*err);
    return out;
  }
  // case 5
  if (auto err = files(name, *cloud, false)) return Fail(*err);
  auto applied = apply(name, cloud->GenCache(*local).Encode(), cloud_version, false, uid);
  if (!applied) return Fail(applied.error());
  return out;
}

}  // namespace talvex::service::sync::modules
