// Peak memory while an application file of the largest allowed size (104857600 bytes) is
// uploaded and downloaded through pre-signed addresses: the transfers stream, so the peak RSS
// grows by buffers, not by the file. devcloud runs as a separate program (its copy of the object
// does not count here).
//   apps_upload_peak_rss_growth_kib: N
//   apps_download_peak_rss_growth_kib: N
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "service/kvcloud/client/alioss/alioss.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace alioss = talvex::service::kvcloud::client::alioss;
using nlohmann::json;

// Equals 100 * 1048576, so the 1 MiB blocks that main writes add up to it exactly. A size that is
// not a multiple of the block would be rounded down.
constexpr size_t kFileSize = 104857600;

// Reads VmHWM, the kernel's high-water mark of this process's resident memory, in KiB. std::stol
// skips the padding before the number and stops at the unit. Returns -1 if the line is absent.
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Clears the peak so that the next reading covers only what follows.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Hashes the file block by block, so that preparing the upload does not itself load the whole file
// into memory.
std::string Md5HexOfFile(const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  std::ifstream in(path, std::ios::binary);
  // A short last read sets the stream's fail state but leaves gcount() above zero, so the loop
  // condition still lets the tail be hashed. The read after it yields zero bytes and ends the
  // loop.
  char block[4096];
  while (in.read(block, sizeof block) || in.gcount() > 0) EVP_DigestUpdate(ctx.get(), block, in.gcount());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // Two hex digits and the terminating zero.
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

// Unwraps devcloud's answer and returns its "data" member. A failed transfer, a status other than
// 200, a body that is not a JSON object or a false "result" all give null, so callers need a
// single check.
json Data(const httplib::Result& res) {
  if (!res || res->status != 200) return nullptr;
  auto j = json::parse(res->body, nullptr, false);
  return j.is_object() && j.value("result", false) ? j["data"] : json(nullptr);
}

}  // namespace

int main() {
  talvex::test::TempDir dir;
  const auto out = dir.path() / "devcloud.out";
  talvex::test::ChildProcess devcloud({{DEVCLOUD_BINARY}, {}, {}, out});
  std::string base;
  // Each poll reopens the file and reads its first line again, because the child may not have
  // written it yet. That line becomes the base address of the client.
  if (!talvex::test::WaitFor([&] {
        std::ifstream in(out);
        return std::getline(in, base) && base.rfind("http://", 0) == 0;
      }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "bench_apps: devcloud did not start\n");
    return 1;
  }
  httplib::Client client(base);
  client.set_read_timeout(60);
  json code = Data(client.Post("/devcloud/accounts/code", json{{"uid", "10001"}, {"state", ""}}.dump(), "application/json"));
  httplib::Headers machine{{"X-Machine-ID", "bench-machine"}};
  // Logging in takes two steps: the code issued for the uid is exchanged for a token. If the first
  // step fails, login stays null and the check below covers both.
  json login = code.is_object() ? Data(client.Post("/api/v0/login", machine,
                                                   json{{"code", code["code"]}, {"state", ""}}.dump(), "application/json"))
                                : json(nullptr);
  if (!login.is_object() || !login["token"].is_string()) {
    std::fprintf(stderr, "bench_apps: no session from devcloud\n");
    return 1;
  }
  const std::string token = login["token"];

  const std::string file = (dir.path() / "big.bin").string();
  {
    // The inner scope closes the stream, which flushes it, before the file is hashed and uploaded.
    std::ofstream f(file, std::ios::binary);
    std::string block(1 << 20, 'a');
    for (size_t i = 0; i < kFileSize / block.size(); ++i) f << block;
  }
  const std::string md5 = Md5HexOfFile(file);
  // Asks for a pre-signed address for one method on the same key. Only "put" sends the MD5, and
  // the same digest is then passed to PutObject. Returns an empty string when Data gives null.
  auto grant = [&](const char* method) {
    httplib::Params q{{"bin_path", "/usr/bin/bench"}, {"key", file}, {"method", method}, {"md5", method[0] == 'p' ? md5 : ""}};
    json acl = Data(client.Get("/api/v0/app/acl", q, httplib::Headers{{"token", token}}));
    return acl.is_object() ? acl["acl"]["sign_url"].get<std::string>() : std::string();
  };

  const std::string put_url = grant("put");
  // Must come after hashing and the grant, whose memory use would otherwise be in the peak. The
  // baseline is read right after the reset: 9000 before and 9600 after print 600.
  ResetPeak();
  const long before_put = PeakRssKiB();
  auto put = alioss::PutObject(alioss::Bucket{put_url}, put_url, file, md5);
  const long after_put = PeakRssKiB();
  if (!put) std::fprintf(stderr, "bench_apps: upload failed: %s\n", put.error().Text().c_str());
  std::printf("apps_upload_peak_rss_growth_kib: %ld\n", after_put - before_put);

  const std::string get_url = grant("get");
  // A second reset keeps the upload's peak out of the download's figure.
  ResetPeak();
  const long before_get = PeakRssKiB();
  auto get = alioss::GetObject(alioss::Bucket{get_url}, get_url, (dir.path() / "back.bin").string());
  const long after_get = PeakRssKiB();
  if (!get) std::fprintf(stderr, "bench_apps: download failed: %s\n", get.error().Text().c_str());
  std::printf("apps_download_peak_rss_growth_kib: %ld\n", after_get - before_get);
  return 0;
}
