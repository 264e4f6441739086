#pragma once
// A fake machine for the hardware readers: a copy of a fixture's root tree (TALVEX_SYSROOT) and
// stand-in lsblk, lspci and lsusb scripts first on PATH that print the fixture's canned outputs.
// Each test case runs in its own process, so the environment may be changed freely.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace talvex::test::hw {

inline std::filesystem::path FixtureDir() {
  return std::filesystem::path(TALVEX_SOURCE_DIR) / "tests/hardware/fixtures/hwid";
}

inline std::vector<std::string> FixtureCases() {
  std::vector<std::string> cases;
  for (const auto& entry : std::filesystem::directory_iterator(FixtureDir())) {
    if (entry.is_directory()) cases.push_back(entry.path().filename().string());
  }
  std::sort(cases.begin(), cases.end());
  return cases;
}

class Machine {
 public:
  // An empty machine (no files, every command fails), or a copy of a fixture case.
  explicit Machine(const std::string& fixture_case = "") {
    namespace fs = std::filesystem;
    fs::create_directories(root());
    fs::create_directories(cmd());
    fs::create_directories(bin());
    if (!fixture_case.empty()) {
      const auto src = FixtureDir() / fixture_case;
      fs::copy(src / "root", root(), fs::copy_options::recursive);
      if (fs::exists(src / "cmd")) fs::copy(src / "cmd", cmd(), fs::copy_options::recursive);
    }
    // Each stand-in checks its arguments, prints the canned output, or fails like a missing device.
    Script("lsblk",
           "[ \"$*\" = \"-J -bno NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID\" ] || exit 2\n"
           "f=\"$HW_CMD_DIR/lsblk.json\"\n");
    Script("lspci", "[ \"$1 $2\" = \"-vmm -s\" ] && [ $# -eq 3 ] || exit 2\nf=\"$HW_CMD_DIR/lspci-$3.txt\"\n");
    Script("lsusb",
           "[ \"$1\" = \"-d\" ] && [ $# -eq 2 ] || exit 2\n"
           "f=\"$HW_CMD_DIR/lsusb-$(printf %s \"$2\" | tr : -).txt\"\n");
    setenv("TALVEX_SYSROOT", root().c_str(), 1);
    setenv("HW_CMD_DIR", cmd().c_str(), 1);
    const char* path = std::getenv("PATH");
    setenv("PATH", (bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  std::filesystem::path root() const { return dir_.path() / "root"; }
  std::filesystem::path cmd() const { return dir_.path() / "cmd"; }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }

  // Writes a file below the root tree ("/etc/hostname") or below cmd/ ("lsblk.json").
  void WriteRoot(const std::string& absolute, const std::string& content) const {
    dir_.Write("root" + absolute, content);
  }
  void WriteCmd(const std::string& name, const std::string& content) const { dir_.Write("cmd/" + name, content); }

  // Every argument list a stand-in was called with, one line per call ("lspci -vmm -s ...").
  std::string Calls() const { return Slurp(dir_.path() / "calls.log"); }

 private:
  void Script(const std::string& name, const std::string& body) const {
    const auto path = bin() / name;
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"" << name << " $*\" >> \"$HW_CMD_DIR/../calls.log\"\n"
        << body << "[ -f \"$f\" ] || { echo \"" << name << ": no such device\" >&2; exit 1; }\n"
        << "exec cat \"$f\"\n";
    out.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  TempDir dir_;
};

inline std::string ReadFixture(const std::string& fixture_case, const std::string& name) {
  return Slurp(FixtureDir() / fixture_case / name);
}

}  // namespace talvex::test::hw
