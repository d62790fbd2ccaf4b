// Run-time control of a fake iPhone: one-line commands (plug a device in and out, lock,
// unlock, trust, reboot, drop its tunnel, slow or refuse its services), each answered
// with one line, "ok: ..." or "error: ...". velorin-fake-iphone takes them on a
// control socket beside its usbmuxd socket and on standard input; tests may call
// Control::run() directly. Thread-safe.
#pragma once

#include "fakes/fake_iphone/fake_iphone.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace fake_iphone {

namespace ios17 {
class Ios17Support;
}

// The commands, one per line, for --help and the "help" command.
extern const char kControlCommands[];

class Control {
 public:
  // `ios17` (optional) serves drop-tunnel.
  explicit Control(FakeIphone& fake, ios17::Ios17Support* ios17 = nullptr);

  // Runs one command line; the answer, one line without its newline.
  std::string run(const std::string& line);

 private:
  FakeIphone& fake_;
  ios17::Ios17Support* ios17_;
};

// A UNIX socket taking commands: each line a client writes is answered with one line.
class ControlServer {
 public:
  // Listens on `path` (a stale socket file there is replaced); throws std::runtime_error.
  ControlServer(Control& control, std::string path);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  void stop();  // and removes the socket file
  const std::string& path() const { return path_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string path_;
};

// Commands read from a file descriptor (standard input) until it ends or stop(); each
// answer goes to `answer`.
class ControlReader {
 public:
  ControlReader(Control& control, int fd, std::function<void(const std::string&)> answer);
  ~ControlReader();
  ControlReader(const ControlReader&) = delete;
  ControlReader& operator=(const ControlReader&) = delete;
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The client side: sends one command to the control socket at `path` and returns the
// answer line, or nullopt with `error` set when the socket does not answer in time.
std::optional<std::string> send_control_command(const std::string& path, const std::string& command,
                                                std::chrono::milliseconds timeout, std::string* error);

}  // namespace fake_iphone
