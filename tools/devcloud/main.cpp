// devcloud as a program: serves every emulated vendor service on 127.0.0.1, prints its base
// address on standard output and runs until SIGTERM or SIGINT.
//   devcloud [--port N]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "devcloud/devcloud.h"
#include "devcloud/services.h"

int main(int argc, char** argv) {
  using talvex::tools::devcloud::DevCloud;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: devcloud [--port N]\n");
      return 2;
    }
  }
  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    DevCloud cloud(port);
    talvex::tools::devcloud::InstallServices(cloud);
    std::printf("%s\n", cloud.BaseURL().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    cloud.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devcloud: %s\n", e.what());
    return 1;
  }
  return 0;
}
