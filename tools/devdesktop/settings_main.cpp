// devdesktop-settings: the simulated machine's settings services as a program, and the local edits
// of its settings for scripts and the demo.
//
//   devdesktop-settings serve [DIR] [--label LABEL]     eleven com.talvex.sync.Config services
//   devdesktop-settings get [DIR] MODULE                 prints the module's settings
//   devdesktop-settings set [DIR] MODULE JSON            replaces them (a JSON object)
//   devdesktop-settings wallpaper [DIR] INDEX IMAGE      makes IMAGE workspace INDEX's background
//
// DIR is the machine's directory; without it, $DEVDESKTOP_SETTINGS_DIR.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devdesktop/settings.h"

namespace {

using namespace talvex::tools::devdesktop;

int Usage() {
  std::fprintf(stderr,
               "usage: devdesktop-settings serve [DIR] [--label LABEL]\n"
               "       devdesktop-settings get [DIR] MODULE\n"
               "       devdesktop-settings set [DIR] MODULE JSON\n"
               "       devdesktop-settings wallpaper [DIR] INDEX IMAGE\n"
               "DIR defaults to $%s\n",
               kSettingsDirEnv);
  return 2;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "devdesktop-settings: %s\n", text.c_str());
  return 1;
}

int Serve(const std::string& dir, const std::string& label) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto conn = talvex::infrastructure::dbus_conn::SessionBus();
  if (!conn) return Fail("session bus: " + conn.error().Text());
  SettingsServices services({.dir = dir, .label = label, .modules = {}});
  if (auto st = services.Start(*conn); !st) return Fail(st.error().Text());
  std::printf("devdesktop-settings: serving %s\n", dir.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string command = args[0];
  args.erase(args.begin());
  std::string label;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--label" && i + 1 < args.size()) {
      label = args[i + 1];
      args.erase(args.begin() + i, args.begin() + i + 2);
      break;
    }
  }
  const size_t wanted = command == "serve" ? 0 : command == "get" ? 1 : (command == "set" || command == "wallpaper") ? 2 : 99;
  if (wanted == 99) return Usage();
  std::string dir;
  if (args.size() == wanted + 1) {
    dir = args[0];
    args.erase(args.begin());
  } else if (args.size() == wanted) {
    const char* env = std::getenv(kSettingsDirEnv);
    if (env == nullptr || *env == '\0') return Usage();
    dir = env;
  } else {
    return Usage();
  }

  if (command == "serve") return Serve(dir, label);
  if (command == "get") {
    auto text = ReadModule(dir, args[0]);
    if (!text) return Fail(text.error().Text());
    std::printf("%s\n", text->c_str());
    return 0;
  }
  if (command == "set") {
    if (auto st = WriteModule(dir, args[0], args[1]); !st) return Fail(st.error().Text());
    return 0;
  }
  char* end = nullptr;
  const unsigned long index = std::strtoul(args[0].c_str(), &end, 10);
  if (args[0].empty() || *end != '\0' || index > 64) return Fail("workspace index must be a number from 0 to 64");
  auto uri = SetWallpaper(dir, index, args[1]);
  if (!uri) return Fail(uri.error().Text());
  std::printf("%s\n", uri->c_str());
  return 0;
}
