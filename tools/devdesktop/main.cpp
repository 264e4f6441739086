// devdesktop: the desktop's sign-in client stand-in as a program, for the demo and for scripts.
//
//   devdesktop --devcloud http://127.0.0.1:PORT [--uid 10001] [--cancel | --refuse] [--delay-ms N]
//
// Serves com.talvex.talvexid.Client and the notification service com.talvex.tlx.osd on the session
// bus until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "devdesktop/notifications.h"
#include "devdesktop/sign_in_client.h"
#include "infrastructure/dbus_conn/connection.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: devdesktop --devcloud URL [--uid UID] [--cancel | --refuse] [--delay-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvex::tools::devdesktop;
  std::string devcloud;
  std::string uid = "10001";
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--devcloud") {
      const char* v = value();
      if (v == nullptr) return Usage();
      devcloud = v;
    } else if (arg == "--uid") {
      const char* v = value();
      if (v == nullptr) return Usage();
      uid = v;
    } else if (arg == "--cancel") {
      options.answer = Answer::Cancel;
    } else if (arg == "--refuse") {
      options.answer = Answer::Refuse;
    } else if (arg == "--delay-ms") {
      const char* v = value();
      if (v == nullptr) return Usage();
      options.delay = std::chrono::milliseconds(std::atol(v));
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else {
      return Usage();
    }
  }
  if (devcloud.empty() && options.answer == Answer::SignIn) return Usage();
  options.codes = DevCloudCodes(devcloud, uid);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto conn = talvex::infrastructure::dbus_conn::SessionBus();
  if (!conn) {
    std::fprintf(stderr, "devdesktop: session bus: %s\n", conn.error().Text().c_str());
    return 1;
  }
  SignInClient client(options);
  if (auto st = client.Start(*conn); !st) {
    std::fprintf(stderr, "devdesktop: %s\n", st.error().Text().c_str());
    return 1;
  }
  // The desktop's notification service as well (unless another one runs).
  Notifications notifications;
  if (auto st = notifications.Start(*conn); !st) {
    std::fprintf(stderr, "devdesktop: notifications: %s\n", st.error().Text().c_str());
  }
  std::printf("devdesktop: %s ready\n", kName);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
