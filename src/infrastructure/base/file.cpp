/*
 * Reads whole files and replaces files in one step, reporting system failures as Error values that
 * keep the errno. A write fills a freshly named sibling file, flushes it and only then renames it
 * over the target, so the order of these calls carries the guarantee. Descriptors are held by a
 * small owner that closes them on each return path.
 */
#include "infrastructure/base/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace talvex::infrastructure::base {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the destructor then sees -1 and does not close the number a second time.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string RandomSuffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  auto v = gen();
  for (int i = 0; i < 12; ++i, v >>= 4) s += kHex[v & 0xf];
  return s;
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno("open " + path.string(), errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal cut the call short before data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const auto tmp = dir / ("." + path.filename().string() + ".tmp-" + RandomSuffix());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(Error::FromErrno("create " + tmp.string(), errno));
  auto fail = [&](const char* what) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(std::string(what) + " " + tmp.string(), err));
  };
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // open reduces mode by the umask; this sets the exact bits.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  if (::fsync(fd.get()) != 0) return fail("fsync");
  if (::close(fd.release()) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. Its result is ignored, since the new content is already in
  // place.
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

}  // namespace talvex::infrastructure::base
