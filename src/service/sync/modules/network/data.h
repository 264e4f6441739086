#pragma once
// The network module's record, "network": the connection settings files, each identified by
// (type, file name).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/sync/modules/ifc/data_ifc.h"

namespace talvex::service::sync::modules::network {

struct Connection {
  std::string Type;
  std::string Filename;
  std::optional<std::string> Contents;  // the settings file's bytes; base64 text in JSON, null when absent

  bool SameID(const Connection& other) const { return Type == other.Type && Filename == other.Filename; }
  // Same identity and byte-identical contents (absent contents are empty).
  bool SameAs(const Connection& other) const { return SameID(other) && Bytes() == other.Bytes(); }
  std::string_view Bytes() const { return Contents ? std::string_view(*Contents) : std::string_view(); }
};

struct ConnectionList {
  std::vector<Connection> items;

  // The first connection with this identity, or nullptr.
  const Connection* Get(std::string_view type, std::string_view filename) const;
  Connection* Get(std::string_view type, std::string_view filename);
  // A new list without every connection of this identity, in the same order.
  ConnectionList Delete(std::string_view type, std::string_view filename) const;
  // This (local) list against other (the cached one): the same length, and for every connection of
  // other one here with its identity and contents. The first that fails is named on standard error
  // ("[Network] not equal: <type> <file name>").
  bool Equal(const ConnectionList& other) const;
};

class Data final : public ifc::DataIFC, public ifc::ConnectionRecord {
 public:
  std::string Version;
  std::optional<ConnectionList> Connections;  // null when absent

  std::string Name() const override { return "network"; }
  std::unique_ptr<ifc::DataIFC> Model() const override { return std::make_unique<Data>(); }
  infrastructure::base::Status Decode(std::string_view json) override;
  std::string Encode() const override;
  // The connection lists (ConnectionList::Equal); the version label is not compared.
  bool Equal(const ifc::DataIFC& cache) const override;
  DataIFC& GenCache(const ifc::DataIFC&) override { return *this; }
  // Connection by connection: added or changed on this machine -> into the cloud list (replacing
  // the contents of the same identity, or appended); deleted on this machine -> removed from it;
  // what only the cloud holds stays.
  void Merge(const ifc::DataIFC& local, const ifc::DataIFC& cache) override;
  bool AddMissingConnections(const ifc::DataIFC& local) override;

 private:
  ConnectionList& List();
};

}  // namespace talvex::service::sync::modules::network
