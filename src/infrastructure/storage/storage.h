#pragma once
// Versioned cloud storage: every synchronised object of a user is a series of immutable versions
// in one object-store bucket. Key K at version V is stored as "<prefix>/K.V"; the newest version is
// found by listing.
//
//   auto cs = storage::CloudConnect(tokens, hw.ID);          // the process-wide store
//   auto v = (*cs)->Set("appearance", data, {.NewVersion = true});
//   auto got = (*cs)->GetLatest("appearance");
//   if (!got && storage::IsNotFound(got.error())) ...        // no object of the key yet
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud-blob/bucket.h"
#include "infrastructure/base/context.h"
#include "infrastructure/base/error.h"

namespace talvex::infrastructure::storage {

using base::Context;

// The session's token (and the user it belongs to). A token source that yields an empty token
// without an error counts as a failure for every request that needs it.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<std::string> Token() = 0;
  // The signed-in user's id ("" when nobody is signed in); the cloud store is rebuilt when it changes.
  virtual std::string UserID() = 0;
};

// The shared not-found error "key or version does not Found" and the test for it (the error itself
// or any error that wraps it).
base::Error ErrNotFound();
bool IsNotFound(const base::Error& err);

struct GetOptions {
  std::string Version;  // "", "latest" or one version
};
struct SetOptions {
  bool NewVersion = false;
};
struct DeleteOptions {
  std::string Version;  // "": every version of the key
};
struct ListOptions {
  std::string Prefix;
};
struct GetResult {
  std::string Version;
  std::string Content;
};
struct ListObject {
  std::string Key;
  std::string Version;
  int64_t Size = 0;
};

// Length of a version string.
inline constexpr size_t kVersionLength = 14;

// True for a name a record may carry as one object-name element: not "", ".", ".." and no "/".
bool ValidObjectName(std::string_view name);

class ListIterator {
 public:
  ListIterator(std::string prefix, cloud_blob::ListIterator it) : prefix_(std::move(prefix)), it_(std::move(it)) {}
  // The next object; nullopt at the end of the listing.
  base::Result<std::optional<ListObject>> Next();

 private:
  std::string prefix_;
  cloud_blob::ListIterator it_;
};

class Storage {
 public:
  Storage(std::string token, std::string prefix, std::shared_ptr<cloud_blob::Bucket> bucket)
      : token_(std::move(token)), prefix_(std::move(prefix)), Bucket(std::move(bucket)) {}

  // The stored name of key at version ("" = unversioned).
  std::string ToPath(std::string_view key, std::string_view version) const;
  // A fresh version from the sync server's "/timeVersion".
  base::Result<std::string> NewVersion(const Context& ctx) const;
  base::Result<std::string> Set(const Context& ctx, const std::string& key, std::string_view content,
                                const SetOptions& options = {}) const;
  base::Result<GetResult> Get(const Context& ctx, const std::string& key, const GetOptions& options = {}) const;
  base::Result<std::string> Latest(const Context& ctx, const std::string& key) const;
  base::Status Remove(const Context& ctx, const std::string& key, const DeleteOptions& options = {}) const;
  ListIterator List(const Context& ctx, const ListOptions& options = {}) const;

  const std::string& prefix() const { return prefix_; }
  // End of validity of the store's credentials (S3 temporary credentials), if any.
  std::optional<std::chrono::system_clock::time_point> expiry;

 private:
  base::Status checkKey(std::string_view key) const;

  std::string token_;
  std::string prefix_;

 public:
  std::shared_ptr<cloud_blob::Bucket> Bucket;
};

// The process-wide handle: each call runs under a fresh 300-second deadline.
class CloudStorage {
 public:
  static constexpr std::chrono::seconds kDeadline{300};

  CloudStorage(std::shared_ptr<Storage> core, std::shared_ptr<TokenSource> token, std::string hw_id)
      : core_(std::move(core)), token_(std::move(token)), hwID_(std::move(hw_id)) {}

  base::Result<GetResult> Get(const std::string& key, const GetOptions& options = {}) const;
  base::Result<std::string> Set(const std::string& key, std::string_view content, const SetOptions& options = {}) const;
  base::Result<GetResult> GetLatest(const std::string& key) const;

  const Storage& core() const { return *core_; }
  const std::string& hwID() const { return hwID_; }

 private:
  std::shared_ptr<Storage> core_;
  std::shared_ptr<TokenSource> token_;
  std::string hwID_;
};

}  // namespace talvex::infrastructure::storage
