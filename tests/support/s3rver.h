#pragma once
// s3rver (npm, installed below the clone's .deps by scripts/install-deps): a real S3-compatible
// server for the storage tests, one per fixture, on an ephemeral port, stopped by its pid.
// It does not check signatures nor Content-MD5 (see the botocore check of the storage tests).
#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace talvex::test {

class S3rver {
 public:
  // Starts s3rver with one bucket; throws std::runtime_error when it does not come up.
  explicit S3rver(const std::string& bucket);
  ~S3rver();

  // "http://127.0.0.1:PORT"
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  const std::string& Bucket() const { return bucket_; }
  // Its output: one "-->" line per answered request (the benchmarks count them).
  std::filesystem::path LogFile() const { return dir_.path() / "s3rver.log"; }

 private:
  TempDir dir_;
  std::string bucket_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace talvex::test
