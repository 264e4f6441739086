#pragma once
// What the module manager knows of a settings module's record. Every module has one record type;
// the manager keeps one empty prototype per module and makes the records of a run with Model.
//
//   auto local = ifc::DecodeRecord(prototype, bytes_from_settings_service);   // Model + Decode
//   if (!(*local)->Equal(*cached)) cloud->Merge(**local, *cached);
//   std::string upload = cloud->Encode();
//   std::string apply = cloud->GenCache(**local).Encode();
//
// A record of another module handed to Equal, GenCache or Merge is a programming error: the manager
// never mixes modules.
#include <memory>
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::storage {
class CloudStorage;
}

namespace talvex::service::sync::modules::ifc {

class DataIFC {
 public:
  virtual ~DataIFC() = default;

  // The module name: "appearance", "background", "dock", ...
  virtual std::string Name() const = 0;
  // A new record of this module: every field at its zero value, every optional group absent.
  virtual std::unique_ptr<DataIFC> Model() const = 0;
  // Reads JSON into this record: unknown keys are dropped, missing keys leave the field as it is;
  // text that is not JSON, or a field of the wrong type, is an error.
  virtual infrastructure::base::Status Decode(std::string_view json) = 0;
  // The record as JSON, keys in the declared field order.
  virtual std::string Encode() const = 0;
  // This (local) record compared with the cached one.
  virtual bool Equal(const DataIFC& cache) const = 0;
  // The record to hand to the settings service and to cache, made from this (cloud) record and the
  // local one. For most modules it is this record itself, unchanged.
  virtual DataIFC& GenCache(const DataIFC& local) = 0;
  // Three-way merge into this (cloud) record of what changed on this machine: local against cache.
  virtual void Merge(const DataIFC& local, const DataIFC& cache) = 0;
};

// A record whose settings name files that travel as cloud objects of their own (the wallpapers).
class FileRecord {
 public:
  virtual ~FileRecord() = default;
  // On a record read from the settings service: fills the file references from the URI fields when
  // they are missing.
  virtual void Parse() = 0;
  // True when a slide show is set; then no files travel.
  virtual bool SlideShowSet() const = 0;
  virtual infrastructure::base::Status Upload(const infrastructure::storage::CloudStorage& cs) = 0;
  // Afterwards the record's URIs name local files.
  virtual infrastructure::base::Status Download(const infrastructure::storage::CloudStorage& cs) = 0;
};

// A record holding a list of connections identified by (type, file name) (the network settings).
class ConnectionRecord {
 public:
  virtual ~ConnectionRecord() = default;
  // First sync of this machine: when this record's list is empty it takes local's whole list,
  // otherwise every connection of local missing here is appended in local's order. True when at
  // least one connection was added.
  virtual bool AddMissingConnections(const DataIFC& local) = 0;
};

// Model, then Decode.
inline infrastructure::base::Result<std::unique_ptr<DataIFC>> DecodeRecord(const DataIFC& prototype,
                                                                           std::string_view json) {
  auto record = prototype.Model();
  if (auto st = record->Decode(json); !st) return tl::unexpected(st.error());
  return record;
}

}  // namespace talvex::service::sync::modules::ifc
