/*
 * Runs an s3rver under node for the lifetime of one object. The constructor prepares a data
 * directory and a log inside the temp directory, launches the server on port 0 and polls the log
 * until the bound port shows up there; the destructor stops the process.
 */
#include "support/s3rver.h"

#include <filesystem>
#include <regex>
#include <stdexcept>

namespace talvex::test {

S3rver::S3rver(const std::string& bucket) : bucket_(bucket) {
  const std::filesystem::path script =
      std::filesystem::path(TALVEX_SOURCE_DIR) / ".deps/node_modules/s3rver/bin/s3rver.js";
  if (!std::filesystem::exists(script)) {
    throw std::runtime_error("s3rver is not installed (" + script.string() + "): run scripts/install-deps");
  }
  std::filesystem::create_directories(dir_.path() / "data");
  const auto log = dir_.path() / "s3rver.log";
  ChildProcess::Options o;
  // --silent would also hide the "listening" line the port is read from.
  o.argv = {"node", "--openssl-legacy-provider", script.string(), "-d", (dir_.path() / "data").string(),
            "-a", "127.0.0.1", "-p", "0", "--configure-bucket", bucket};
  o.output = log;
  process_ = std::make_unique<ChildProcess>(o);
  const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
  bool up = WaitFor(
      [&] {
        std::smatch m;
        std::string text = Slurp(log);
        if (!std::regex_search(text, m, listening)) return false;
        port_ = std::stoi(m[1].str());
        return true;
      },
      std::chrono::seconds(30));
  if (!up) throw std::runtime_error("s3rver did not start: " + Slurp(log));
}

S3rver::~S3rver() {
  if (process_) process_->Stop();
}

}  // namespace talvex::test
