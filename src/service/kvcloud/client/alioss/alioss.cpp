/*
 * Copies whole files between the local disk and an HTTP(S) address through libcurl, with MD5 as
 * the check on content. PutObject turns the caller's hexadecimal digest into a header and lets
 * curl pull the file through OnRead. GetObject lets curl push the answer through OnHeader and
 * OnWrite, which share one Sink on its stack, and judges the result only after the transfer has
 * ended. The bytes land in a temporary file that takes the final name as the last step, so a
 * failed download leaves an existing local file as it was.
 */
#include "service/kvcloud/client/alioss/alioss.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "infrastructure/utils/curl_lib.h"

namespace talvex::service::kvcloud::client::alioss {
namespace {

namespace errno_ = infrastructure::errno_;
namespace utils = infrastructure::utils;

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Takes a copy because it lowercases in place. PutObject and GetObject choose ErrNoSuchFile by
// this text alone, so the system's wording for ENOENT has to survive in the messages they build.
bool ContainsNoSuchFile(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("no such file or directory") != std::string::npos;
}

// Content-MD5 carries the Base64 of the 16 raw bytes, not of the hexadecimal text, hence the
// decoding first. Two digits make one byte: "a7" gives 10 << 4 | 7 = 167. A wrong length or a
// character outside 0-9, a-f and A-F gives nullopt.
std::optional<std::string> HexToBase64(const std::string& hex) {
  if (hex.size() != 32) return std::nullopt;
  unsigned char raw[16];
  for (size_t i = 0; i < 16; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // 16 bytes encode to 24 characters plus a terminating NUL, which fits in 32. The returned n is
  // 24, without the NUL.
  unsigned char out[32] = {};
  int n = EVP_EncodeBlock(out, raw, 16);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string Base64(const unsigned char* raw, unsigned int len) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL. For a
  // 16-byte digest that is 4 * (18 / 3) + 1 = 25, and the resize below drops the NUL to leave 24.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Sets the options every transfer shares.
void CommonOptions(const utils::CurlLib& curl, CURL* h, const Bucket& bucket, const std::string& address,
                   char* errbuf) {
  curl.easy_setopt(h, CURLOPT_URL, address.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(bucket.connect_timeout.count()));
  // Together with the next option this aborts a transfer that stays below 1 byte per second for
  // stall_limit seconds. No limit is set on the total time, so a large file on a slow line may
  // take as long as it needs.
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(bucket.stall_limit.count()));
  // A redirect therefore shows up as its own 3xx status, which both callers treat as a failure.
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
}

// Callers zero errbuf before the transfer, so an empty buffer means that curl left no detail and
// the general text for rc is used.
std::string CurlText(const utils::CurlLib& curl, CURLcode rc, const char* errbuf) {
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl.easy_strerror(rc));
}

// What a GET writes: the bytes into the file and the digest, the head's Content-MD5.
struct Sink {
  std::FILE* file = nullptr;
  EVP_MD_CTX* md = nullptr;
  // 0 means not asked yet; OnWrite fills it when the first piece of the body arrives.
  long status = 0;
  bool write_failed = false;
  // Saved at the moment of the failure, since curl's own calls may change errno before GetObject
  // reads it.
  int write_errno = 0;
  std::string content_md5;
  // Counts only bytes of a 200 answer that fwrite accepted; GetObject compares it with the
  // announced length.
  uint64_t received = 0;
  CURL* handle = nullptr;
  const utils::CurlLib* curl = nullptr;
};

// curl passes one header line at a time, without a terminating NUL but with its line ending.
// "Content-MD5: abc=\r\n" leaves "abc=" in the sink. Any return value other than size * n would
// make curl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string line(data, size * n);
  const std::string name = "content-md5:";
  if (line.size() > name.size() && utils::EqualFold(std::string_view(line).substr(0, name.size()), name)) {
    std::string value = line.substr(name.size());
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    value.erase(value.begin(), std::find_if(value.begin(), value.end(), not_space));
    value.erase(std::find_if(value.rbegin(), value.rend(), not_space).base(), value.end());
    sink->content_md5 = value;
  }
  return size * n;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // The body follows the head, so the status is already known at the first piece. It is needed
  // here, before the transfer ends, to decide whether the bytes belong in the file.
  if (sink->status == 0) sink->curl->easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &sink->status);
  const size_t len = size * n;
  // Claiming the bytes as consumed lets the transfer finish normally, so GetObject can report the
  // status instead of a curl write error.
  if (sink->status != 200) return len;  // an error body is not the object
  if (std::fwrite(data, 1, len, sink->file) != len) {
    sink->write_failed = true;
    sink->write_errno = errno;
    // A count different from len makes curl stop with an error.
    return 0;
  }
  EVP_DigestUpdate(sink->md, data, len);
  sink->received += len;
  return len;
}

// To curl a return of 0 means the end of the data, so a read error needs the separate abort code
// to be told apart from it.
size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* file = static_cast<std::FILE*>(user);
  const size_t got = std::fread(buffer, 1, size * n, file);
  if (got == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
  return got;
}

}  // namespace

base::Result<Bucket> GetBucket(const std::string& address) {
  // rfind with position 0 tests only the start of the string. The comparison is case-sensitive and
  // nothing is contacted.
  if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) {
    TLOG_ERROR("oss create empty client error:[{}]", "the address is not an http(s) URL");
    return base::Fail(errno_::ErrOssOpt);
  }
  Bucket b;
  b.endpoint = address;
  return b;
}

base::Status PutObject(const Bucket& bucket, const std::string& address, const std::string& local_path,
                       const std::string& md5_hex) {
  auto fail = [](const std::string& why) -> base::Status {
    TLOG_ERROR("alioss put object error:[{}]", why);
    if (ContainsNoSuchFile(why)) return base::Fail(errno_::ErrNoSuchFile);
    return base::Fail(errno_::ErrOssOpt);
  };
  // Checked before the file is opened, so a malformed digest is reported even when the file is
  // missing too.
  auto content_md5 = HexToBase64(md5_hex);
  if (!content_md5) return fail("the digest is not 32 hexadecimal digits");
  FilePtr file(std::fopen(local_path.c_str(), "rb"));
  if (!file) return fail(base::Error::FromErrno("open " + local_path, errno).Text());
  // The size comes from the end position; the rewind then puts OnRead back at the first byte.
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return fail(base::Error::FromErrno("seek " + local_path, errno).Text());
  const long size = std::ftell(file.get());
  std::rewind(file.get());
  if (size < 0) return fail("cannot tell the size of " + local_path);

  auto curl = utils::Curl();
  if (!curl) return fail(curl.error().Text());
  const utils::CurlLib& c = **curl;
  utils::CurlEasyPtr h(c.easy_init(), utils::CurlEasyDeleter{&c});
  if (!h) return fail("cannot make a transfer handle");
  char errbuf[CURL_ERROR_SIZE] = {};
  CommonOptions(c, h.get(), bucket, address, errbuf);
  // curl keeps a pointer to this list rather than a copy, so it must live until easy_perform
  // returns.
  auto headers = utils::RequestHeaders(c, {{"Content-MD5", *content_md5}});
  c.easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  c.easy_setopt(h.get(), CURLOPT_UPLOAD, 1L);
  // With the size known, curl can announce the length up front. The option is read as a curl_off_t
  // through a variadic call, which is why the cast matters.
  c.easy_setopt(h.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  c.easy_setopt(h.get(), CURLOPT_READFUNCTION, &OnRead);
  c.easy_setopt(h.get(), CURLOPT_READDATA, file.get());
  CURLcode rc = c.easy_perform(h.get());
  // CURLE_OK says only that the exchange completed; a refusal by the store shows in the status
  // below.
  if (rc != CURLE_OK) return fail(CurlText(c, rc, errbuf));
  long status = 0;
  c.easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return fail("the store answered status " + std::to_string(status));
  return {};
}

base::Status GetObject(const Bucket& bucket, const std::string& address, const std::string& local_path) {
  auto other = [](const base::Error& err) -> base::Status {
    TLOG_ERROR("get object error:[{}]", err.Text());
    if (ContainsNoSuchFile(err.Text())) return base::Fail(errno_::ErrNoSuchFile);
    return base::Fail(err);
  };
  const std::string temp = local_path + ".part";
  // The "x" makes fopen fail if the temporary name already exists, so two downloads to one path
  // cannot write into the same file. That failure returns before cleanup exists, and so does not
  // delete the other download's file.
  FilePtr file(std::fopen(temp.c_str(), "wbx"));
  if (!file) return other(base::Error::FromErrno("open " + temp, errno));
  // Removes the temporary file on every return from here on, unless keep is set.
  struct Unlink {
    const std::string* path;
    bool keep = false;
    ~Unlink() {
      if (!keep) ::unlink(path->c_str());
    }
  } cleanup{&temp};

  auto curl = utils::Curl();
  if (!curl) return other(curl.error());
  const utils::CurlLib& c = **curl;
  utils::CurlEasyPtr h(c.easy_init(), utils::CurlEasyDeleter{&c});
  if (!h) return other(base::Error("cannot make a transfer handle"));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return other(base::Error("md5 digest failed"));
  char errbuf[CURL_ERROR_SIZE] = {};
  CommonOptions(c, h.get(), bucket, address, errbuf);
  auto headers = utils::RequestHeaders(c, {});
  c.easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  Sink sink;
  sink.file = file.get();
  sink.md = md.get();
  sink.handle = h.get();
  sink.curl = &c;
  c.easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &OnWrite);
  c.easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  c.easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &OnHeader);
  c.easy_setopt(h.get(), CURLOPT_HEADERDATA, &sink);
  CURLcode rc = c.easy_perform(h.get());
  long status = 0;
  c.easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // Tested before rc because curl would report only a general write error, while the saved errno
  // names the cause, such as a full disk.
  if (sink.write_failed) return other(base::Error::FromErrno("write " + temp, sink.write_errno));
  if (rc != CURLE_OK) return other(base::Error("download failed: " + CurlText(c, rc, errbuf)));
  if (status == 404) return base::Fail(errno_::ErrRecordNotExist);
  if (status != 200) return base::Fail("oss: the store answered status " + std::to_string(status));
  // A negative value means the store announced no length, and the check is skipped. With 1000
  // announced and 600 received the download is rejected.
  curl_off_t announced = -1;
  c.easy_getinfo(h.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && static_cast<uint64_t>(announced) != sink.received) {
    return other(base::Error("download ended early: " + std::to_string(sink.received) + " of " +
                             std::to_string(announced) + " bytes"));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return other(base::Error("md5 digest failed"));
  if (!sink.content_md5.empty() && sink.content_md5 != Base64(digest, len)) {
    return other(base::Error("download digest differs from the store's Content-MD5"));
  }
  // fflush hands the buffered bytes to the kernel and fsync pushes them to the disk. Both come
  // before the rename, so that a crash cannot leave the final name on incomplete data.
  if (std::fflush(file.get()) != 0 || ::fsync(fileno(file.get())) != 0) {
    return other(base::Error::FromErrno("write " + temp, errno));
  }
  file.reset();
  // The temporary name lies in the same directory, so rename replaces any old file in one step and
  // readers see either the old content or the new.
  if (::rename(temp.c_str(), local_path.c_str()) != 0) {
    return other(base::Error::FromErrno("rename " + temp, errno));
  }
  // The temporary name is free again after the rename; an unlink now could hit the file of a later
  // download.
  cleanup.keep = true;
  return {};
}

}  // namespace talvex::service::kvcloud::client::alioss
