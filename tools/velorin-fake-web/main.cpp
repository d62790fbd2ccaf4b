// velorin-fake-web: the fake web services (routers, geocoders, IP location, weather) as
// a program, for the page tests and for trying Velorin without the internet. It prints
// Velorin's "services" configuration for itself as one line, "services {...}", and
// serves on 127.0.0.1 until interrupted.

#include "fakes/fake_web/fake_web.h"

#include <signal.h>

#include <cstring>
#include <exception>
#include <iostream>

namespace {

const char kUsage[] = R"(Usage: velorin-fake-web

Starts the fake web services on an ephemeral port of 127.0.0.1 and prints one line,
"services " followed by the JSON object to put under "services" in Velorin's
config.json, then serves until interrupted.
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
    (help ? std::cout : std::cerr) << kUsage;
    return help ? 0 : 2;
  }

  // Signals are taken by sigwait() below, never by the server's threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    fake_web::FakeWebServer server;
    std::cout << "services " << server.services().dump() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& error) {
    std::cerr << "velorin-fake-web: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
