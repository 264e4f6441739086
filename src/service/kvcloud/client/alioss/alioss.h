#pragma once
// Object-store access through pre-signed addresses (storage type 4): a PUT of a local file with its
// Content-MD5, and a GET of an object into a local file. Both stream: neither holds the file in
// memory.
//
//   auto bucket = alioss::GetBucket(sign_url);
//   alioss::PutObject(*bucket, sign_url, "/home/u/notes.txt", md5_hex);
//   alioss::GetObject(*bucket, sign_url, cache_path);
#include <chrono>
#include <string>

#include "infrastructure/base/error.h"

namespace talvex::service::kvcloud::client::alioss {

namespace base = infrastructure::base;

// A client bound to one pre-signed address (no credentials, no bucket name of its own).
struct Bucket {
  std::string endpoint;
  std::chrono::seconds stall_limit{60};            // no byte moved for this long: abort
  std::chrono::milliseconds connect_timeout{5000};
};

// 7507 "oss opt error" when the address is not usable.
base::Result<Bucket> GetBucket(const std::string& address);

// PUT the file's bytes with "Content-MD5" = Base64 of the digest. A missing local file gives 7509,
// any other failure (also a non-2xx answer) 7507.
base::Status PutObject(const Bucket& bucket, const std::string& address, const std::string& local_path,
                       const std::string& md5_hex);

// GET the object into local_path (written through a temporary name beside it, renamed when whole).
// The file is placed only when the received length equals the announced one, and the digest equals
// the store's Content-MD5 when it sends one. 404 gives 7504 "record not exist"; another status is a
// plain error naming it; a local file error containing "no such file or directory" gives 7509.
base::Status GetObject(const Bucket& bucket, const std::string& address, const std::string& local_path);

}  // namespace talvex::service::kvcloud::client::alioss
