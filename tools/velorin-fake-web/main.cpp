// velorin-fake-web: the fake web services (routers, geocoders, IP location, weather) as
// a program, for the page tests and for trying Velorin without the internet. It prints
// Velorin's "services" configuration for itself as one line, "services {...}", and
// serves on 127.0.0.1 until interrupted. Lines on standard input make services fail.

#include "fakes/fake_web/fake_web.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

const char kUsage[] = R"(Usage: velorin-fake-web

Starts the fake web services on an ephemeral port of 127.0.0.1 and prints one line,
"services " followed by the JSON object to put under "services" in Velorin's
config.json, then serves until interrupted.

Each line read on standard input changes the services and is answered "ok" or "error":
  fail SERVICE FAILURE   SERVICE: osrm, fossgis, valhalla, brouter, routers (all four),
                         nominatim_search, nominatim_reverse, open_meteo, ...;
                         FAILURE: none, status_500, not_json, missing_member,
                         single_point, no_route, slow, trickle
  reset                  every service answers again
)";

// Applies one line of standard input; false for a line it does not know.
bool apply_command(fake_web::FakeWebServer& server, const std::string& line) {
  std::istringstream words(line);
  std::string verb, service, failure;
  words >> verb >> service >> failure;
  if (verb == "reset" && service.empty()) {
    server.reset();
    return true;
  }
  std::optional<fake_web::Failure> how = fake_web::failure_named(failure);
  if (verb != "fail" || !how) return false;
  std::vector<fake_web::Service> services;
  if (service == "routers") {
    services = {fake_web::Service::osrm, fake_web::Service::fossgis, fake_web::Service::valhalla,
                fake_web::Service::brouter};
  } else if (std::optional<fake_web::Service> one = fake_web::service_named(service)) {
    services = {*one};
  } else {
    return false;
  }
  for (fake_web::Service s : services) server.fail(s, *how);
  return true;
}

// Applies the lines of standard input until it ends or `stopping` is set.
void read_commands(fake_web::FakeWebServer& server, const std::atomic<bool>& stopping) {
  std::string pending;
  char buffer[512];
  while (!stopping) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&in, 1, 200);
    if (ready <= 0) continue;
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return;  // no more commands
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::cout << (apply_command(server, pending.substr(0, end)) ? "ok" : "error") << std::endl;
    }
  }
}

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
    std::atomic<bool> stopping{false};
    std::thread control([&] { read_commands(server, stopping); });
    int received = 0;
    sigwait(&signals, &received);
    stopping = true;
    control.join();
  } catch (const std::exception& error) {
    std::cerr << "velorin-fake-web: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
