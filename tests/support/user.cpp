/*
 * Picks the unprivileged account that tests use, hands files to it and probes what it can execute.
 * SessionUser resolves the account through the passwd database; the resulting TestUser carries the
 * uid and gid that Own and CanExecute apply.
 */
#include "support/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace talvex::test {
namespace {

std::optional<TestUser> Lookup(bool by_name, const std::string& name, uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = by_name ? ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)
                   : ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  // An unknown account leaves rc 0 with found null, while a lookup error sets rc; both become
  // nullopt.
  if (rc != 0 || found == nullptr) return std::nullopt;
  return TestUser{found->pw_name, {found->pw_uid, found->pw_gid}};
}

void Chown(const std::filesystem::path& path, const Credentials& ids) {
  // lchown changes a symlink itself, not its target, so the walk in Own stays inside the tree.
  if (::lchown(path.c_str(), ids.uid, ids.gid) != 0) {
    throw std::system_error(errno, std::generic_category(), "chown " + path.string());
  }
}

}  // namespace

std::string SessionUserName() {
  const char* name = std::getenv("TALVEX_TEST_USER");
  return name != nullptr && *name != '\0' ? name : kTestAccount;
}

std::optional<TestUser> SessionUser() {
  if (::geteuid() != 0) return Lookup(false, "", ::geteuid());
  auto user = Lookup(true, SessionUserName(), 0);
  if (user && user->ids.uid == 0) return std::nullopt;  // not an ordinary account
  return user;
}

void TestUser::Own(const std::filesystem::path& path) const {
  if (::geteuid() != 0) return;  // already the user's
  Chown(path, ids);
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) Chown(entry.path(), ids);
}

bool TestUser::CanExecute(const std::filesystem::path& path) const {
  // The shell receives path as $0, so spaces or quotes in it need no escaping.
  return RunAs(ids, {"/bin/sh", "-c", "test -x \"$0\"", path.string()}).status == 0;
}

}  // namespace talvex::test
