/*
 * Makes and removes a private scratch directory for a test, and reads and writes whole files in
 * binary so bytes pass through unchanged.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace talvex::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/talvex-test-XXXXXX";
  // mkdtemp replaces the X's in templ itself, so path_ is taken from it after the call.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor; ec also
  // decides whether the second attempt runs.
  std::filesystem::remove_all(path_, ec);
  if (ec) {
    // Files marked immutable (chattr +i, as the helper does as root) refuse removal until cleared.
    std::string cmd = "chattr -R -i '" + path_.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) std::filesystem::remove_all(path_, ec);
  }
}

std::filesystem::path TempDir::Write(std::string_view relative, std::string_view content) const {
  auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace talvex::test
